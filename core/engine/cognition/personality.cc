/*
 * Maintains personality trait scores that slowly follow what the memory store contains. A
 * derivation first gathers statistics on memories, entities, patterns and conflicts, turns them
 * into four fresh values, and then blends these into the rows of personality_traits under one
 * savepoint. The same rows can be read back as a profile, or a single score can be set by hand,
 * which the next derivation takes as its old value. Rows are only updated here and never inserted,
 * so the traits must already exist in the table. Scores are clamped to 0..1 before they are
 * written.
 */
#include "engine/cognition/personality.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"

namespace korvane::personality {
namespace {

constexpr double kBlendOld = 0.85;
constexpr double kBlendNew = 0.15;
constexpr double kConfidenceSamples = 20.0;
constexpr double kWeekSecs = 604800.0;

// The 100 newest active memories; the unary plus walks the created_at index
// from the newest row instead of sorting every active memory.
constexpr std::string_view kNewestActive =
    "(SELECT valence, domain FROM memories WHERE +consolidation_status = 'active' ORDER BY "
    "created_at DESC LIMIT 100)";

// One statement under its own hold of the write connection; its first
// column as a float (NULL reads as 0).
Result<double> stat(KorvaneDB& db, const std::string& sql, std::optional<double> arg = {}) {
  // The guard ends with each call, so the statistics of one derivation may be read at slightly
  // different moments with writes in between.
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(sql));
  if (arg) KV_TRY(s.bind_double(1, *arg));
  KV_TRY(s.step_row());
  return s.column_double(0);
}

// Blends each fresh value into its stored trait, in order, appending the
// results to `profile`; stops at the first trait that fails.
Status blend_traits(db::Connection& conn, std::span<const std::pair<const char*, double>> fresh,
                    double now, PersonalityProfile& profile) {
  for (const auto& [name, value] : fresh) {
    // Declared outside the block so that they outlive the SELECT, whose statement is finished
    // before the UPDATE of the same row is prepared.
    double old_score = 0;
    std::int64_t old_count = 0;
    {
      KV_ASSIGN_OR_RETURN(db::Statement s,
                          conn.prepare_cached("SELECT score, sample_count FROM "
                                              "personality_traits WHERE trait_name = ?1"));
      KV_TRY(s.bind_text(1, name));
      KV_TRY(s.step_row());
      KV_ASSIGN_OR_RETURN(old_score, db::strict_f64(s, 0));
      KV_ASSIGN_OR_RETURN(old_count, db::strict_int64(s, 1));
    }
    // With no samples yet the fresh value is taken whole, so the score the row started with
    // carries no weight.
    const double blended = old_count > 0 ? kBlendOld * old_score + kBlendNew * value : value;
    PersonalityTrait t;
    t.trait_name = name;
    t.score = clamp_unit(blended, 0.0, 1.0);
    t.sample_count = old_count + 1;
    // Confidence depends only on how many derivations have been blended in: the fifth gives 5 / 20
    // = 0.25, and from the twentieth on it stays at 1.0.
    t.confidence = std::min(static_cast<double>(t.sample_count) / kConfidenceSamples, 1.0);
    t.updated_at = now;
    KV_ASSIGN_OR_RETURN(db::Statement u,
                        conn.prepare_cached("UPDATE personality_traits SET score = ?1, "
                                            "confidence = ?2, sample_count = ?3, updated_at = "
                                            "?4 WHERE trait_name = ?5"));
    KV_TRY(u.bind_double(1, t.score));
    KV_TRY(u.bind_double(2, t.confidence));
    KV_TRY(u.bind_int64(3, t.sample_count));
    KV_TRY(u.bind_double(4, now));
    KV_TRY(u.bind_text(5, name));
    KV_TRY(u.run());
    profile.traits.push_back(std::move(t));
  }
  return ok_status();
}

}  // namespace

// fmax and fmin return the other operand when one is NaN, so a NaN input comes out as lo.
// std::clamp would hand the NaN on into the stored scores.
double clamp_unit(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

Result<PersonalityProfile> derive_personality(KorvaneDB& db) {
  const double now = now_secs();
  // Without active memories the average is 0, which the warmth formula maps to the neutral 0.5.
  KV_ASSIGN_OR_RETURN(double avg_valence,
                      stat(db, "SELECT COALESCE(AVG(valence), 0.0) FROM " + std::string(kNewestActive)));
  KV_ASSIGN_OR_RETURN(double domains,
                      stat(db, "SELECT COUNT(DISTINCT domain) FROM " + std::string(kNewestActive)));
  KV_ASSIGN_OR_RETURN(double entities, stat(db, "SELECT COUNT(*) FROM entities"));
  KV_ASSIGN_OR_RETURN(double recent,
                      stat(db,
                           "SELECT COUNT(*) FROM memories WHERE created_at > ?1 AND "
                           "consolidation_status = 'active'",
                           now_secs() - kWeekSecs));
  KV_ASSIGN_OR_RETURN(double patterns,
                      stat(db, "SELECT COUNT(*) FROM patterns WHERE status = 'active' AND "
                               "confidence > 0.5"));
  KV_ASSIGN_OR_RETURN(double total, stat(db, "SELECT COUNT(*) FROM conflicts"));
  KV_ASSIGN_OR_RETURN(double resolved,
                      stat(db, "SELECT COUNT(*) FROM conflicts WHERE status = 'resolved'"));

  // The part of all conflicts that is resolved, worth at most 0.2: 5 of 10 give 0.1. The test
  // avoids dividing by zero when there are none.
  const double share = total > 0 ? resolved / total * 0.2 : 0.0;
  // Warmth maps a valence of -1..1 to 0..1. Three domains and 25 entities give depth 0.55 + 0.15 =
  // 0.70; zero domains would fall to 0.025 and are lifted to 0.1. Energy counts memories per day,
  // so 35 in the week give 0.1 + 5 / 10 * 0.8 = 0.5. Two patterns give attentiveness 0.48, to
  // which a share of 0.1 adds up to 0.58.
  const std::pair<const char*, double> fresh[] = {
      {"warmth", (avg_valence + 1.0) * 0.5},
      {"depth", clamp_unit(clamp_unit(0.2 + (domains - 1) * 0.25 * 0.7, 0.1, 0.9) +
                               std::min(entities / 50.0 * 0.3, 0.3),
                           0.0, 1.0)},
      {"energy", clamp_unit(0.1 + (recent / 7.0) / 10.0 * 0.8, 0.1, 0.9)},
      {"attentiveness",
       clamp_unit(clamp_unit(0.2 + patterns / 5.0 * 0.7, 0.2, 0.9) + share, 0.0, 1.0)},
  };

  PersonalityProfile profile;
  profile.updated_at = now;
  // Taken only after the statistics, because stat takes the connection itself on each call.
  ConnGuard guard = db.conn();
  // One write transaction over the reads and updates: another process's
  // derivation would otherwise blend from the same old scores, and one of
  // the two samples would be lost. A trait that fails keeps the ones blended
  // before it.
  KV_ASSIGN_OR_RETURN(SavepointGuard blend, SavepointGuard::open(guard->raw(), "personality"));
  // The outcome is kept and checked only after the release. Returning it at once would skip the
  // release and with it the traits already blended. If both fail, the release error is the one
  // reported.
  Status blended = blend_traits(*guard, fresh, now, profile);
  KV_TRY(blend.release());
  KV_TRY(std::move(blended));
  return profile;
}

// Lists the traits by name, whereas a derived profile has them in the order of computation.
Result<PersonalityProfile> get_personality(KorvaneDB& db) {
  PersonalityProfile profile;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT trait_name, score, confidence, sample_count, "
                                            "updated_at FROM personality_traits ORDER BY "
                                            "trait_name"));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    PersonalityTrait t;
    KV_ASSIGN_OR_RETURN(t.trait_name, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(t.score, db::strict_f64(s, 1));
    KV_ASSIGN_OR_RETURN(t.confidence, db::strict_f64(s, 2));
    KV_ASSIGN_OR_RETURN(t.sample_count, db::strict_int64(s, 3));
    KV_ASSIGN_OR_RETURN(t.updated_at, db::strict_f64(s, 4));
    // The profile carries the time of its most recently changed trait.
    profile.updated_at = std::max(profile.updated_at, t.updated_at);
    profile.traits.push_back(std::move(t));
  }
  return profile;
}

// Changes the score but leaves sample_count and confidence alone. The next derivation keeps 85% of
// the set score if the trait has samples, and replaces it outright if it has none. A NaN score is
// stored as 0.
Result<bool> set_personality_trait(KorvaneDB& db, std::string_view name, double score) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("UPDATE personality_traits SET score = ?1, "
                                            "updated_at = ?2 WHERE trait_name = ?3"));
  KV_TRY(s.bind_double(1, clamp_unit(score, 0.0, 1.0)));
  KV_TRY(s.bind_double(2, now_secs()));
  KV_TRY(s.bind_text(3, name));
  KV_TRY(s.run());
  // changes() refers to the latest write on this connection, so it is read while the guard is
  // still held. False means that no trait has this name.
  return guard->changes() > 0;
}

}  // namespace korvane::personality
