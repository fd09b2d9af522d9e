/*
 * Converts conflict texts and op-log payloads between their stored and readable forms, and holds
 * the small value checks used around them. Sealing passes its failure to the caller, so a text is
 * not silently stored in the clear, while the two opening functions absorb failure: one returns
 * the stored text, the other none.
 */
#include "engine/conflicts/conflict_support.h"

#include "base/strict_columns.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "knowledge/char_class.h"
#include "knowledge/entity_text.h"

namespace korvane {

Result<std::string> seal_conflict_text(const KorvaneDB& db, std::string_view text) {
  return lifecycle::seal_text(db, text);
}

std::string open_conflict_text(const KorvaneDB& db, std::string_view stored) {
  auto opened = lifecycle::open_text(db, stored);
  return opened.ok() ? std::move(opened).value() : std::string(stored);
}

std::optional<nlohmann::json> open_oplog_object(const KorvaneDB& db, std::string_view stored) {
  auto text = db.decode_oplog_payload(stored);
  if (!text.ok()) return std::nullopt;
  // Without exceptions, malformed text yields a discarded value, which the object test below
  // rejects along with arrays and scalars.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

Result<std::optional<double>> opt_f64_column(const db::Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<double>();
  KV_ASSIGN_OR_RETURN(double v, db::strict_f64(stmt, col));
  return std::optional<double>(v);
}

nlohmann::json json_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

bool plausible_subject(std::string_view subject) {
  bool letter = false;
  // Stops at the first letter: "42nd" passes this part at "n", while "555-1234" runs to the end
  // and is refused, as is an empty subject.
  for (std::size_t pos = 0; pos < subject.size() && !letter;) {
    const CodePoint cp = decode_at(subject, pos);
    letter = graph::is_letter_cp(cp.value);
    pos = cp.end;
  }
  return letter && !graph::is_rejected_entity_name(subject);
}

}  // namespace korvane
