// Pack conversion: a copy of a pack re-embedded into a catalogue model's
// space. Every row a mount of the source serves is written again into a new
// store with a vector from the target model; the rows themselves (rid and
// text) must come out unchanged, and the source must still match the digest
// its publisher sealed. Rows the source keeps but does not serve (retired
// syntheses, consolidated sources) are left behind, since the copy holds
// plain active memories; only then does its digest differ from the
// publisher's. The result is unsigned (its manifest changed) and records
// the space it came from.
//
// Thread safety: runs on the caller's thread; the temporary store's own
// background workers run beside it and are stopped and joined before the
// destination is finalised. Touches no lock of the calling store while
// converting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/pack/manifest.h"

namespace korvane {

class KorvaneDB;

namespace pack {

// The catalogue models a pack can be converted into, with their dimension.
std::optional<std::uint64_t> conversion_target_dim(std::string_view model);

// Writes the converted pack at `dest` and returns its manifest. Needs no
// open store. From the creation of the destination on, every failure removes
// it (with its -wal and -shm files) after its store was stopped and closed.
Result<PackManifest> convert_pack(const std::string& source, const std::string& dest,
                                  const std::string& model);

// Converts `source` into the store's space at `dest` when the pack's
// dimension differs and the store's recorded embedder is a catalogue model
// of the store's dimension; false (nothing written) otherwise.
Result<bool> convert_pack_into_host_space(KorvaneDB& db, const std::string& source,
                                          const std::string& dest, const PackManifest& manifest);

}  // namespace pack
}  // namespace korvane
