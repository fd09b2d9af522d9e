// Helpers the conflict family shares: the stored form of a conflict's free
// texts (detection reason, resolution note), the opened form of sealed op-log
// payloads the scans read, and small value conversions.
//
// Reasons quote values from memories and notes are the host's free text, so
// on an encrypted store they are sealed like memory texts. A stored text that
// does not open (a row a peer delivered in the clear) is shown as stored.
//
// Thread safety: pure functions over the engine's immutable encryption
// provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

class KorvaneDB;

Result<std::string> seal_conflict_text(const KorvaneDB& db, std::string_view text);
std::string open_conflict_text(const KorvaneDB& db, std::string_view stored);

// The JSON object of an op-log payload as stored (sealed or not); none for a
// payload that does not open or parse, which the caller skips.
std::optional<nlohmann::json> open_oplog_object(const KorvaneDB& db, std::string_view stored);

// A nullable REAL column.
Result<std::optional<double>> opt_f64_column(const db::Statement& stmt, int col);
// A JSON string, or null for none.
nlohmann::json json_or_null(const std::optional<std::string>& value);

// Whether a subject can name an entity: a letter somewhere and not a name the
// entity extractor rejects.
bool plausible_subject(std::string_view subject);

}  // namespace korvane
