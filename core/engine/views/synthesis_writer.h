// The explicit synthesis write: a derived memory stored beside the memories
// it was made from (they stay live), with an axis, a granularity and a
// logical key, and with its evidence (direct sources and what synthesized
// sources inherit, each at its revision) named by a BLAKE3 digest. A retry
// over the same evidence and key returns the existing synthesis.
//
// This is the form the standing-instruction extraction needs: the host
// module function of the same name and the consolidation commit it shares
// belong to consolidation, which replaces this file with its own.
//
// Thread safety: takes the engine's connections itself; call it holding none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/types.h"

namespace korvane {
class KorvaneDB;
namespace consolidate {

// Domain tag of the evidence digest (32 bytes with its zero terminator).
inline constexpr std::string_view kEvidenceDigestTag = "korvanedb:synthesis-evidence:v1";

// The digest of a dependency list, as 64 lower-case hex characters:
// tag, 0, then per dependency its rid, 0, and its revision (8 bytes LE).
std::string evidence_version(const std::vector<SynthesisDependency>& deps);

// Writes a synthesis over `source_rids` (sorted, each once) and returns the
// commit report; its "consolidated_rid" is the synthesis. Without an
// embedding the engine embeds the text.
Result<nlohmann::json> record_synthesis(KorvaneDB& db, const std::vector<std::string>& source_rids,
                                        std::string_view text,
                                        const std::optional<std::vector<float>>& embedding,
                                        std::string_view axis, std::string_view granularity,
                                        const nlohmann::json& metadata,
                                        std::string_view idempotency_key);

}  // namespace consolidate
}  // namespace korvane
