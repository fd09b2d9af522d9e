/*
 * Moves a pack manifest between its JSON text, the PackManifest struct and the byte string that is
 * signed, and computes the digest of a pack's rows. Reading goes from the file's meta table
 * through a strict JSON parse to FieldReader, which remembers the first fault so that
 * parse_manifest can fill the struct straight through and test once per object. The signing
 * payload is built from the struct with explicit lengths, so JSON spacing and key order do not
 * affect a signature. Changing the payload or digest layout would invalidate packs already signed
 * or sealed.
 */
#include "engine/pack/manifest.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/hex.h"
#include "base/types.h"
#include "engine/pack/pack_errors.h"
#include "engine/pack/pack_file.h"

namespace korvane::pack {
namespace {

using Json = nlohmann::json;

// parse_json_strict reports through Error::serialization; the manifest error
// carries the reader's reason alone.
constexpr std::string_view kSerializationPrefix = "serialization error: ";

// A message without the prefix is passed on whole, so other wording there costs nothing but a
// longer text.
std::string reader_reason(const Error& e) {
  std::string_view m = e.message();
  if (m.starts_with(kSerializationPrefix)) m.remove_prefix(kSerializationPrefix.size());
  return std::string(m);
}

// Reads the fields of one JSON object, remembering the first fault.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  // The getters do not stop at a fault but return an empty or partial value, so what they returned
  // can be relied on only once this is found empty.
  const std::optional<std::string>& fault() const { return fault_; }

  std::string required_text(const char* key) {
    const Json* v = find(key);
    // Null counts as missing, while an empty string is accepted. The comma records the fault and
    // then returns the empty value in one statement.
    if (v == nullptr || v->is_null()) return missing(key), std::string();
    if (!v->is_string()) return wrong_type(key, "a string"), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong_type(key, "a string or null"), std::nullopt;
    return v->get<std::string>();
  }
  std::optional<std::uint64_t> optional_unsigned(const char* key, std::uint64_t max) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    // Negative numbers and floats are refused as well as values above max: -1 and 3.0 are both a
    // wrong type here.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
      return wrong_type(key, "an unsigned integer in range"), std::nullopt;
    }
    return v->get<std::uint64_t>();
  }
  std::uint64_t required_unsigned(const char* key) {
    // optional_unsigned passes over an absent or null value without a fault, so that case is
    // caught first. The zero from value_or then stands only for a wrong type, whose fault is
    // already recorded.
    if (find(key) == nullptr || find(key)->is_null()) return missing(key), 0;
    return optional_unsigned(key, std::numeric_limits<std::uint64_t>::max()).value_or(0);
  }
  std::optional<double> optional_number(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number()) return wrong_type(key, "a number or null"), std::nullopt;
    return v->get<double>();
  }
  std::vector<std::string> text_list(const char* key) {
    std::vector<std::string> out;
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return out;
    if (!v->is_array()) return wrong_type(key, "a list of strings"), out;
    for (const Json& item : *v) {
      if (!item.is_string()) return wrong_type(key, "a list of strings"), out;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  const Json* required_object(const char* key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return missing(key), nullptr;
    if (!v->is_object()) return wrong_type(key, "an object"), nullptr;
    return v;
  }

 private:
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  void missing(const char* key) {
    // The first fault wins, so the one reported follows the order in which the fields are asked
    // for, not their order in the JSON.
    if (!fault_) fault_ = std::string("missing field `") + key + "`";
  }
  void wrong_type(const char* key, const char* expected) {
    if (!fault_) fault_ = std::string("invalid type for `") + key + "`: expected " + expected;
  }

  // Borrowed, as is the pointer from required_object: the parsed document must outlive both.
  const Json& object_;
  std::optional<std::string> fault_;
};

// An absent value is written as null instead of leaving the key out; FieldReader's optional
// getters read both as absent.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The framing of the signing payload: u64 little-endian lengths and counts.
class PayloadWriter {
 public:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void u64(std::uint64_t v) {
    // Lowest byte first whatever the machine's byte order: 258 becomes 2, 1 and six zero bytes.
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The length in front keeps neighbours apart: "ab" then "c" gives other bytes than "a" then
  // "bc".
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }
  // An absent text is framed as an empty one: eight zero bytes of length and nothing after.
  void opt_text(const std::optional<std::string>& s) { text(s ? std::string_view(*s) : ""); }
  // A fixed-width value: its width (8), then the value.
  void sized_u64(std::uint64_t v) {
    u64(sizeof v);
    u64(v);
  }
  // A list holding just "bread" takes 29 bytes: the width 8, the count 1 and the length 5 at eight
  // bytes each, then the five letters.
  void list(const std::vector<std::string>& items) {
    sized_u64(items.size());
    for (const auto& item : items) text(item);
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace

std::string PackManifest::pack_id() const { return origin + "@" + version; }

Result<std::string> manifest_to_json(const PackManifest& m, std::string_view path) {
  // ordered_json keeps the order of assignment, where the plain type would sort the keys.
  nlohmann::ordered_json embedder;
  embedder["name"] = opt_json(m.embedder.name);
  embedder["digest"] = opt_json(m.embedder.digest);
  embedder["dim"] = m.embedder.dim;
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["version"] = m.version;
  j["origin"] = m.origin;
  j["description"] = opt_json(m.description);
  j["embedder"] = std::move(embedder);
  j["content_digest"] = opt_json(m.content_digest);
  j["corpus_rows"] = m.corpus_rows;
  j["namespace"] = opt_json(m.namespace_);
  j["publisher_pubkey"] = opt_json(m.publisher_pubkey);
  j["signature"] = opt_json(m.signature);
  j["reembedded_from"] = opt_json(m.reembedded_from);
  j["constitution"] = m.constitution;
  j["coverage"] = m.coverage;
  j["recommended_top_k"] = m.recommended_top_k ? Json(*m.recommended_top_k) : Json(nullptr);
  const auto& sim = m.recommended_min_similarity;
  // JSON cannot express infinity or NaN, so such a value is written as null, like an absent one.
  j["recommended_min_similarity"] = sim && std::isfinite(*sim) ? Json(*sim) : Json(nullptr);
  // dump throws on a string that is not valid UTF-8; the catch turns that into an error result,
  // since callers expect no exception.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::pack_manifest_malformed(path, e.what());
  }
}

Result<PackManifest> parse_manifest(std::string_view text, std::string_view path) {
  auto parsed = parse_json_strict(text);
  if (!parsed.ok()) return Error::pack_manifest_malformed(path, reader_reason(parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Error::pack_manifest_malformed(path, "the manifest is not an object");

  FieldReader r(j);
  PackManifest m;
  m.name = r.required_text("name");
  m.version = r.required_text("version");
  m.origin = r.required_text("origin");
  m.description = r.optional_text("description");
  if (const Json* e = r.required_object("embedder")) {
    // The embedder has a reader of its own, and its fault is returned at once, ahead of one the
    // outer reader may already hold. With both the pack's name and the embedder's dim missing, the
    // message speaks of dim.
    FieldReader er(*e);
    m.embedder.name = er.optional_text("name");
    m.embedder.digest = er.optional_text("digest");
    m.embedder.dim = er.required_unsigned("dim");
    if (er.fault()) return Error::pack_manifest_malformed(path, "embedder: " + *er.fault());
  }
  m.content_digest = r.optional_text("content_digest");
  // A manifest without this field reads as 0 rows and is not refused.
  m.corpus_rows = r.optional_unsigned("corpus_rows", std::numeric_limits<std::uint64_t>::max())
                      .value_or(0);
  m.namespace_ = r.optional_text("namespace");
  m.publisher_pubkey = r.optional_text("publisher_pubkey");
  m.signature = r.optional_text("signature");
  m.reembedded_from = r.optional_text("reembedded_from");
  m.constitution = r.text_list("constitution");
  m.coverage = r.text_list("coverage");
  // The limit makes the cast below lossless: 4294967295 is kept, and 4294967296 is a fault.
  if (auto k = r.optional_unsigned("recommended_top_k", std::numeric_limits<std::uint32_t>::max())) {
    m.recommended_top_k = static_cast<std::uint32_t>(*k);
  }
  m.recommended_min_similarity = r.optional_number("recommended_min_similarity");
  if (r.fault()) return Error::pack_manifest_malformed(path, *r.fault());
  return m;
}

// Signer and checker must produce identical bytes, so the order and framing here are a fixed
// format. The description, reembedded_from, the publisher key and the signature itself are left
// out.
Bytes signing_payload(const PackManifest& m) {
  static constexpr std::string_view kTopKLabel = "recommended_top_k";
  static constexpr std::string_view kMinSimilarityLabel = "recommended_min_similarity";
  PayloadWriter w;
  w.raw(kSigningTag);
  w.text(m.origin);  // origin before name, unlike the JSON
  w.text(m.name);
  w.text(m.version);
  w.opt_text(m.namespace_);
  w.opt_text(m.content_digest);
  w.opt_text(m.embedder.name);
  w.opt_text(m.embedder.digest);
  w.sized_u64(m.embedder.dim);
  w.sized_u64(m.corpus_rows);
  w.list(m.constitution);
  w.list(m.coverage);
  // The optional numbers are labelled, so a present value can never be
  // confused with an absent one followed by other bytes.
  if (m.recommended_top_k) {
    w.text(kTopKLabel);
    w.sized_u64(*m.recommended_top_k);
  }
  if (m.recommended_min_similarity) {
    w.text(kMinSimilarityLabel);
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof(double));
    // The exact bits of the double are signed, so the value must survive the trip through JSON
    // unchanged; the library writes enough digits for that.
    std::memcpy(&bits, &*m.recommended_min_similarity, sizeof bits);
    w.sized_u64(bits);
  }
  return w.take();
}

ContentDigest::ContentDigest() { hasher_.update(kContentDigestTag); }

// The lengths tie each byte to its part, so moving a character from rid to text changes the
// digest. Order counts too: the same rows added in another order hash differently.
void ContentDigest::add(std::string_view rid, std::string_view text) {
  hasher_.update_u64_le(rid.size()).update(rid).update_u64_le(text.size()).update(text);
  ++rows_;
}

// With no rows added this is the digest of the tag alone and a count of 0.
std::pair<std::string, std::uint64_t> ContentDigest::finish() const {
  return {std::string(kDigestPrefix) + hex_lower(hasher_.finalize()), rows_};
}

Result<std::pair<std::string, std::uint64_t>> compute_content_digest(db::Connection& conn) {
  // The primary-key index covers rid, so SQLite would take rid from the
  // index and only text from the row; a file whose row was edited beside an
  // untouched index would then hash as sealed. Sorting the rows themselves
  // by rid gives the index's order (same column, same collation), so an
  // unedited pack hashes to the same digest as before.
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT rid, text FROM memories NOT INDEXED "
                                   "WHERE consolidation_status != 'tombstoned' ORDER BY rid"));
  ContentDigest digest;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    // The views belong to the current row and end with the next step, so the row is hashed before
    // the loop goes on.
    digest.add(stmt.column_text_view(0), stmt.column_text_view(1));
  }
  return digest.finish();
}

Result<PackManifest> read_manifest(const std::string& path) {
  KV_ASSIGN_OR_RETURN(db::Connection conn, open_pack_file(path));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> text, pack_meta(conn, kManifestKey));
  // An absent manifest has its own error, distinct from one that is present but cannot be parsed.
  if (!text) return Error::pack_manifest_missing(path);
  return parse_manifest(*text, path);
}

}  // namespace korvane::pack
