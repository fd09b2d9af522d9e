// Substitution categories and conflict re-typing.
//
// A substitution category is a named set of interchangeable tokens (database
// products, cloud providers...) whose members exclude each other: two
// memories alike but for naming two members of one category state facts that
// cannot both hold. The eight built-in categories are seeded at every open
// (seed_categories.h); the host lists them and teaches members here, and
// re-typing a conflict (`reclassify_conflict`) learns from the user's
// correction: where the two memories differ by a swap of tokens it confirms
// known members, adds a newcomer to a known member's category, or, when the
// same unknown pair was re-typed before, creates a provisional category.
//
// Members carry a ranked source: "seed" 3, "user_confirmed" 2,
// "llm_suggested" 1, any other 2. An upsert replaces a member only with a
// strictly better-ranked source, so no suggestion overwrites a confirmation
// and nothing overwrites or removes a built-in member.
//
// Thread safety: every operation takes the engine's write connection per
// statement group (the upsert and the category creation hold it across
// their follow-up read) and releases it before logging; callers must not
// hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hlc.h"

#include "base/words.h"

namespace korvane {

class KorvaneDB;

struct SubstitutionCategory {
  std::string id;
  std::string name;
  std::string conflict_mode;
  std::string status;
  std::int64_t member_count = 0;  // active members only
};

struct SubstitutionMember {
  std::string id;
  std::string category_name;
  std::string token_normalized;
  std::string token_display;
  double confidence = 0.0;
  std::string source;
  std::string status;
};

// The stamp one learning step puts on every row it writes.
struct LearningStamp {
  double now = 0.0;
  HlcBytes hlc{};
  std::string actor;
};
// Takes the write connection itself.
Result<LearningStamp> learning_stamp(KorvaneDB& db);

// The rank of a member source, and the same rank of the stored source of a
// `substitution_members` row as SQL.
std::uint8_t source_rank(std::string_view source);
inline constexpr std::string_view kSourceRankSql =
    "CASE substitution_members.source WHEN 'seed' THEN 3 WHEN 'user_confirmed' THEN 2 WHEN "
    "'llm_suggested' THEN 1 ELSE 2 END";

Result<std::vector<SubstitutionCategory>> substitution_categories(KorvaneDB& db);
// Members of every status of the named category, highest confidence first,
// then by token; empty for an unknown name.
Result<std::vector<SubstitutionMember>> substitution_members(KorvaneDB& db,
                                                            std::string_view category_name);
// A category (id, name) with an active member of exactly this normalized
// token; none on no match or any failure.
std::optional<std::pair<std::string, std::string>> find_member_category(KorvaneDB& db,
                                                                        std::string_view token);
// (category id, created by this call). An existing category keeps its id and
// status.
Result<std::pair<std::string, bool>> ensure_substitution_category(KorvaneDB& db,
                                                                  std::string_view name,
                                                                  std::string_view status,
                                                                  const LearningStamp& stamp);
// Inserts or (for a strictly better-ranked source) updates one member; true
// when a new row was inserted.
Result<bool> add_member_to_category(KorvaneDB& db, std::string_view category_id,
                                    std::string_view token_normalized,
                                    std::string_view token_display, double confidence,
                                    std::string_view source, const LearningStamp& stamp);
// Creates the category when missing and upserts each (token, confidence);
// the number of members newly inserted.
Result<std::uint64_t> learn_category_members(
    KorvaneDB& db, std::string_view category_name,
    const std::vector<std::pair<std::string, double>>& members, std::string_view source);
// Removes every non-seed member of the category; the number removed.
// NotFound ("category: {name}") for an unknown name.
Result<std::uint64_t> reset_category_to_seed(KorvaneDB& db, std::string_view category_name);

// ------------------------------------------------------------ re-typing

struct LearnedMember {
  std::string token;
  std::string category_name;
  bool is_new = false;
};

struct ReclassifyResult {
  std::string conflict_id;
  std::string old_type;
  std::string new_type;
  std::vector<LearnedMember> learned_members;
  std::optional<std::string> category_created;
};

// The distinct tokens of a memory text: split at Unicode white space,
// trimmed of non-alphanumeric ends, fully lower-cased, empties dropped.
std::vector<std::string> word_set(std::string_view text);

// True for the common words that never become a learned member.
bool is_reclassify_stop_word(std::string_view token);

// Gives the conflict `new_type` (and that type's priority), learns
// substitution members from the two memories' differing words and logs
// "conflict_reclassify". NotFound ("conflict: {id}") for an unknown id.
Result<ReclassifyResult> reclassify_conflict(KorvaneDB& db, std::string_view conflict_id,
                                             std::string_view new_type);

// Earlier re-typings whose differing words hold both tokens (whole tokens,
// either side). Reads sealed entries too; an entry that does not open is
// skipped with a warning. Never fails: a failed read counts 0.
std::int64_t count_reclassify_pair_occurrences(KorvaneDB& db, std::string_view a,
                                               std::string_view b);

}  // namespace korvane
