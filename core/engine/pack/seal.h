// Sealing: turns one namespace of a store (or all of them) into a pack file
// that other stores can mount.
//
// The source store is read once, by SQLite's VACUUM INTO under the write
// connection, and never changed; everything else happens on a private
// connection to the new file: the copy is reduced to the sealed rows,
// stripped of the store's private and per-user state, digested, given its
// manifest and vacuumed into one self-contained file.
//
// Memories the store's recall hides as superseded are not sealed (unless its
// read policy serves them): a pack serves no more than its publisher.
//
// Beyond the private tables, sealing removes whatever would let rows that
// are not in the pack be read back out of it: revisions, conflicts, patterns,
// triggers, links, link removals, synthesis dependencies, consolidation
// members and replication notes that cite a removed memory; the store's sync
// peers, trusted publishers and installed packs; the token-case lexicon of
// the other namespaces (a namespace pack's lexicon is recounted from its own
// rows); and, through an FTS merge before the final VACUUM, every index entry
// of a removed text. An encrypted store is refused:
// its pack could never be mounted.
//
// Thread safety: safe from any thread; holds the write connection only for
// the copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pack/manifest.h"

namespace korvane {
class KorvaneDB;
}

namespace korvane::pack {

// The constitution budget in estimated tokens, and the bytes per token of the
// estimate (each entry counts its length plus one).
inline constexpr std::uint64_t kConstitutionTokenBudget = 1500;
inline constexpr std::uint64_t kBytesPerToken = 4;

// The tokens `constitution` is estimated to cost.
std::uint64_t constitution_tokens(const std::vector<std::string>& constitution);

// Writes the pack at `dest` and returns the manifest written: the caller's,
// with content_digest, corpus_rows and namespace filled in. Refuses an
// existing `dest`, an over-budget constitution and an encrypted store before
// anything is written. A failure after the copy leaves the file as it got.
Result<PackManifest> seal_pack(KorvaneDB& db, const std::string& dest, PackManifest manifest,
                               const std::optional<std::string>& ns);

}  // namespace korvane::pack
