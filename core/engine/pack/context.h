// Pack context prose: the mounted packs' declared topics and rules rendered
// as one text for the host's model context. The declarations come from the
// packs' authors, so the text frames them as third-party material: every
// pack-supplied string is sanitised (no line structure, no invisible or
// bidirectional control characters, no leading markup), rules are labelled
// as requests of the pack's author, and a closing paragraph denies them any
// authority. The engine only produces the text; it never acts on it.
//
// Thread safety: works on a snapshot of the mounted packs, without locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/pack/mount.h"

namespace korvane {

class KorvaneDB;

namespace pack {

// The sanitiser applied to every pack-supplied string. Never fails.
std::string sanitize_pack_prose(std::string_view text);

// The prose for the given packs in the given order; absent when none of them
// declares coverage or a constitution.
std::optional<std::string> pack_context_from(const std::vector<PackHandle>& packs);
// Every mounted pack, in mount order.
std::optional<std::string> pack_context(const KorvaneDB& db);
// The listed mounted packs, in mount order; PackNotMounted for an id that is
// not mounted.
Result<std::optional<std::string>> pack_context_for(const KorvaneDB& db,
                                                    const std::vector<std::string>& ids);

}  // namespace pack
}  // namespace korvane
