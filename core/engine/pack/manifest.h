// The knowledge-pack file format: the manifest a pack carries in its `meta`
// table, the pack id, the content digest that ties the manifest to the rows,
// and the canonical byte payload a publisher signs.
//
// A pack is an ordinary store file reduced to one namespace (seal.h) with one
// extra meta row, "pack_manifest", holding the manifest as compact JSON. Packs
// travel between stores and between versions of this library, so everything
// here is fixed format: the JSON keys and their order, the two domain tags
// and the byte framing of the digest and the payload. docs/pack_format.md has
// a worked description.
//
// Thread safety: plain values and free functions; `compute_content_digest`
// uses the connection it is given and needs the caller's exclusive use of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace korvane::pack {

// The meta key of the manifest.
inline constexpr std::string_view kManifestKey = "pack_manifest";
// Domain tags: the content digest's (25 bytes) and the signing payload's (21
// bytes). Fixed forever; changing either orphans every published pack.
inline constexpr std::string_view kContentDigestTag = "korvanedb.pack.content.v1";
inline constexpr std::string_view kSigningTag = "korvanedb.pack.sig.v1";
static_assert(kContentDigestTag.size() == 25 && kSigningTag.size() == 21);
// The prefix of a content digest text; 64 lower-case hex digits follow.
inline constexpr std::string_view kDigestPrefix = "blake3:";

// The embedding space of a pack's vectors.
struct PackEmbedder {
  std::optional<std::string> name;
  std::optional<std::string> digest;  // the store's "embedder_digest" form
  std::uint64_t dim = 0;

  bool operator==(const PackEmbedder&) const = default;
};

// The manifest, fields in serialisation order. An absent optional is written
// as JSON null; on read, null counts as absent.
struct PackManifest {
  std::string name;
  std::string version;
  std::string origin;
  std::optional<std::string> description;
  PackEmbedder embedder;
  std::optional<std::string> content_digest;
  std::uint64_t corpus_rows = 0;
  std::optional<std::string> namespace_;  // `namespace` is a keyword
  std::optional<std::string> publisher_pubkey;
  std::optional<std::string> signature;
  std::optional<std::string> reembedded_from;
  std::vector<std::string> constitution;
  std::vector<std::string> coverage;
  std::optional<std::uint32_t> recommended_top_k;
  std::optional<double> recommended_min_similarity;

  // origin + "@" + version; the name is not part of it.
  std::string pack_id() const;

  bool operator==(const PackManifest&) const = default;
};

// Compact JSON with all 15 keys in order; a non-finite similarity is null.
// Fails only for text that is not valid UTF-8: PackManifestMalformed naming
// `path`, the file being written.
Result<std::string> manifest_to_json(const PackManifest& manifest, std::string_view path);

// Parses manifest text: one JSON object, required keys present, no key twice,
// every value of its type; unknown keys are skipped (and so lost when the
// manifest is written again). PackManifestMalformed naming `path`.
Result<PackManifest> parse_manifest(std::string_view text, std::string_view path);

// The bytes a publisher signs. Covers every field except description,
// publisher_pubkey, signature and reembedded_from.
Bytes signing_payload(const PackManifest& manifest);

// BLAKE3 over the tag and the length-framed (rid, text) of every memory whose
// status is not tombstoned (nor NULL), in rid order: ("blake3:" + hex, rows).
// The rows are read from the table itself, never from an index: the reads
// that serve a pack take rid and text from the row, so that is what the
// digest must vouch for.
Result<std::pair<std::string, std::uint64_t>> compute_content_digest(db::Connection& conn);

// The same digest over rows handed in one by one, in rid order; conversion
// uses it for the rows it carries.
class ContentDigest {
 public:
  ContentDigest();
  void add(std::string_view rid, std::string_view text);
  // ("blake3:" + hex, rows added).
  std::pair<std::string, std::uint64_t> finish() const;

 private:
  Blake3Hasher hasher_;
  std::uint64_t rows_ = 0;
};

// Opens `path` read-only (never creating it) and parses its manifest.
// PackOpen, Database, PackManifestMissing or PackManifestMalformed.
Result<PackManifest> read_manifest(const std::string& path);

}  // namespace korvane::pack
