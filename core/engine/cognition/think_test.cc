// The think pass, personality, the write-debt ledger, the maintenance cycle
// and the session digest on small constructed stores.

#include "engine/cognition/think.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unix_time.h"
#include "engine/cognition/maintenance.h"
#include "engine/cognition/personality.h"
#include "engine/conflicts/conflict_test_support.h"
#include "engine/sessions/digest.h"

namespace korvane::cognition {
namespace {

using CognitionFixture = ConflictStoreFixture;

// gtest's ASSERT macros cannot be used in a function that returns a value, so a failed pass is
// recorded with EXPECT and the caller goes on with an empty ThinkResult instead of dereferencing
// an error.
ThinkResult run(KorvaneDB& db, const ThinkConfig& config = {}) {
  auto r = think(db, config);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : ThinkResult{};
}

// The -1 for a missing name lies below the 0 to 1 range that scores are clamped to, so an absent
// trait cannot pass for a real score.
double trait(const personality::PersonalityProfile& p, std::string_view name) {
  for (const auto& t : p.traits) {
    if (t.trait_name == name) return t.score;
  }
  return -1;
}

TEST_F(CognitionFixture, PersonalityDerivesFromAFreshStoreAndBlends) {
  // With nothing to learn from, the first derivation still yields four traits at fixed starting
  // scores and a confidence of 0.05.
  auto first = personality::derive_personality(*db_);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->traits.size(), 4u);
  EXPECT_EQ(first->traits[0].trait_name, "warmth");
  EXPECT_DOUBLE_EQ(trait(*first, "warmth"), 0.5);
  EXPECT_DOUBLE_EQ(trait(*first, "depth"), 0.1);
  EXPECT_DOUBLE_EQ(trait(*first, "energy"), 0.1);
  EXPECT_DOUBLE_EQ(trait(*first, "attentiveness"), 0.2);
  EXPECT_DOUBLE_EQ(first->traits[0].confidence, 0.05);

  // A manual score is the old score of the next blend.
  ASSERT_TRUE(*personality::set_personality_trait(*db_, "warmth", 1.0));
  auto second = personality::derive_personality(*db_);
  ASSERT_TRUE(second.ok());
  // The old score weighs 0.85 and the newly derived one 0.15. With 1.0 set by hand and 0.5 derived
  // from the still empty store, the blend is 0.85 + 0.075 = 0.925.
  EXPECT_DOUBLE_EQ(trait(*second, "warmth"), 0.85 * 1.0 + 0.15 * 0.5);
  // Two derivations give a count of 2, so setting the score by hand in between did not count as a
  // sample. Confidence went from 0.05 to 0.1 over the same two samples.
  EXPECT_EQ(second->traits[0].sample_count, 2);
  EXPECT_DOUBLE_EQ(second->traits[0].confidence, 0.1);
}

TEST_F(CognitionFixture, PersonalityInputsMoveTheNewValues) {
  const double now = now_secs();
  for (int i = 0; i < 70; ++i) {
    add_memory("m" + std::to_string(i), "t", now - 3600.0, "default", "active");
  }
  // Splitting the rows by rowid modulo 3 spreads the 70 memories over exactly three domains, which
  // the expected depth below depends on.
  exec("UPDATE memories SET valence = 1.0, domain = CASE WHEN rowid % 3 = 0 THEN 'a' WHEN "
       "rowid % 3 = 1 THEN 'b' ELSE 'c' END");
  auto p = personality::derive_personality(*db_);
  ASSERT_TRUE(p.ok());
  // The score reaches 1.0 in a single derivation, so a first sample is taken as it is and not
  // blended with the starting score.
  EXPECT_DOUBLE_EQ(trait(*p, "warmth"), 1.0);
  EXPECT_NEAR(trait(*p, "depth"), 0.55, 1e-12);  // three domains, no entities
  EXPECT_NEAR(trait(*p, "energy"), 0.9, 1e-12);
}

TEST_F(CognitionFixture, SetTraitClampsWithNanToTheLowerBoundAndRefusesUnknownNames) {
  struct Case {
    // NaN compares false with both bounds, so a plain clamp could let it through, and SQLite would
    // store it as NULL. The last case pins it to 0.0.
    double in, stored;
  } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(*personality::set_personality_trait(*db_, "depth", c.in));
    auto p = personality::get_personality(*db_);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(trait(*p, "depth"), c.stored) << c.in;
  }
  // An unknown name is an ok result holding false, not an error. The row count of 4 then shows
  // that no fifth trait was inserted.
  EXPECT_FALSE(*personality::set_personality_trait(*db_, "charm", 0.5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM personality_traits"), 4);
}

TEST_F(CognitionFixture, DerivationFailsAtADeletedTraitKeepingEarlierOnes) {
  // Traits are updated one after another, with depth ahead of energy and attentiveness behind it.
  // Removing the energy row therefore stops the run midway: depth keeps its new sample and
  // attentiveness stays at zero.
  exec("DELETE FROM personality_traits WHERE trait_name = 'energy'");
  EXPECT_FALSE(personality::derive_personality(*db_).ok());
  EXPECT_EQ(count("SELECT sample_count FROM personality_traits WHERE trait_name = 'depth'"), 1);
  EXPECT_EQ(count("SELECT sample_count FROM personality_traits WHERE trait_name = "
                  "'attentiveness'"),
            0);
}

TEST_F(CognitionFixture, LedgerCountsWritesAndThinkClearsItOnlyWithTheScan) {
  for (int i = 0; i < 3; ++i) record("memory " + std::to_string(i));
  EXPECT_EQ(maintenance_debt(*db_).writes_since_think, 3u);
  EXPECT_FALSE(maintenance_debt(*db_).last_think_at.has_value());
  run(*db_);
  EXPECT_EQ(maintenance_debt(*db_).writes_since_think, 0u);
  ASSERT_TRUE(maintenance_debt(*db_).last_think_at.has_value());

  record("one more");
  // Without the conflict scan the pass still stamps last_think_at, but the write counter stays at
  // 1, because those writes have not been scanned for conflicts yet.
  ThinkConfig no_scan;
  no_scan.run_conflict_scan = false;
  const double before = *maintenance_debt(*db_).last_think_at;
  run(*db_, no_scan);
  EXPECT_EQ(maintenance_debt(*db_).writes_since_think, 1u);
  EXPECT_GE(*maintenance_debt(*db_).last_think_at, before);

  // A counter that does not parse reads as 0, and the next write restarts it at 1 rather than
  // failing the write.
  exec("UPDATE meta SET value = 'abc' WHERE key = 'writes_since_think'");
  EXPECT_EQ(maintenance_debt(*db_).writes_since_think, 0u);
  record("after garbage");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'writes_since_think'"), "1");
}

TEST_F(CognitionFixture, ThinkReturnsAtMostMaxTriggersAndKeepsTheSurplusPending) {
  for (int i = 0; i < 4; ++i) add_memory("d" + std::to_string(i), "t", 1.0, "default", "active", 0.9);
  // A half-life of zero, on memories created at the very start of the epoch, makes them candidates
  // for a decay review. The session that ended five hours ago adds a candidate of another type.
  exec("UPDATE memories SET half_life = 0");
  exec("INSERT INTO sessions (session_id, client_id, status, started_at, ended_at, memory_count) "
       "VALUES ('s', 'c', 'ended', 0, " + std::to_string(now_secs() - 5 * 3600.0) + ", 1)");
  ThinkConfig config;
  config.max_triggers = 2;
  config.run_consolidation = false;
  ThinkResult r = run(*db_, config);
  ASSERT_EQ(r.triggers.size(), 2u);
  EXPECT_EQ(r.triggers[0].trigger_type, "decay_review");
  // Three rows are stored although two triggers were returned, so max_triggers limits what the
  // caller gets and not what is persisted. The op-log payload below counts the returned two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'think'"), 1);
  EXPECT_EQ(text("SELECT payload FROM oplog WHERE op_type = 'think'"),
            "{\"conflicts_found\":0,\"consolidation_count\":0,\"new_patterns\":0,"
            "\"triggers_count\":2}");
  // The same proposals are inside their cooldown on the next pass.
  EXPECT_TRUE(run(*db_, config).triggers.empty());
}

TEST_F(CognitionFixture, SessionAwarenessByGap) {
  struct Case {
    double hours;
    const char* summary;
    std::optional<std::string> reason;
    double urgency;
  } cases[] = {
      {3.9, nullptr, std::nullopt, 0},
      {5, nullptr, "Welcome back (5h gap). Last session: 12 memories about a, b, c.", 0.3},
      {30, nullptr, "It's been 30 hours since your last session. Last time: 12 memories stored.",
       0.5},
      {100, "planning", "It's been 100 hours since your last session. Last time: 12 memories "
                        "stored \u2014 planning.",
       0.7},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM sessions");
    // A pending trigger left by the previous case could hold the next one in its cooldown, so the
    // log is emptied along with the sessions.
    exec("DELETE FROM trigger_log");
    exec("INSERT INTO sessions (session_id, client_id, status, started_at, ended_at, summary, "
         "memory_count, topics) VALUES ('s', 'c', 'ended', 0, " +
         std::to_string(now_secs() - c.hours * 3600.0 + 60) + ", " +
         (c.summary ? "'" + std::string(c.summary) + "'" : std::string("NULL")) +
         ", 12, '[\"a\",\"b\",\"c\",\"d\"]')");
    ThinkResult r = run(*db_);
    if (!c.reason) {
      EXPECT_TRUE(r.triggers.empty()) << c.hours;
      continue;
    }
    ASSERT_EQ(r.triggers.size(), 1u) << c.hours;
    EXPECT_EQ(r.triggers[0].trigger_type, "session_awareness");
    EXPECT_EQ(r.triggers[0].reason, *c.reason);
    EXPECT_EQ(r.triggers[0].urgency, c.urgency);
  }
}

TEST_F(CognitionFixture, AFailingStepEndsThePassAfterExpiryWithoutPersisting) {
  add_memory("d", "t", 1.0, "default", "active", 0.9);
  exec("UPDATE memories SET half_life = 0");
  // This row expired at second 1 of the epoch. Finding it expired after the failed pass proves
  // that the expiry sweep runs before the step that breaks.
  exec("INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, "
       "created_at, expires_at, hlc, origin_actor) VALUES ('old', 'valence_trend', 0.1, 'r', "
       "'a', 0, 1, X'00', 'x')");
  exec("DROP VIEW IF EXISTS edges");
  // The replacement view has none of the columns that queries on edges expect, so the step that
  // reads it fails when its SQL is prepared.
  exec("CREATE VIEW edges AS SELECT 1 AS nope");
  EXPECT_FALSE(think(*db_, ThinkConfig{}).ok());
  EXPECT_EQ(text("SELECT status FROM trigger_log WHERE trigger_id = 'old'"), "expired");
  // The lone row is the old one: the decayed memory "d" left no trigger behind, because the pass
  // failed before persisting.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log"), 1);

  // The cycle reports the failure and goes on.
  MaintenanceCycleConfig cycle;
  MaintenanceCycleReport report = run_maintenance_cycle(*db_, cycle);
  ASSERT_FALSE(report.errors.empty());
  EXPECT_EQ(report.errors[0].rfind("think: ", 0), 0u);
  EXPECT_FALSE(report.think_consolidations.has_value());
  // Think has no result to report, yet the trigger prune does, which shows that a later step still
  // ran after the failure.
  EXPECT_TRUE(report.triggers.has_value());
  auto stored = last_maintenance_cycle(*db_);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored, report.to_json_text());
}

TEST_F(CognitionFixture, CycleWithEveryStepOffStillClearsTheLedgerAndStores) {
  record("x");
  MaintenanceCycleConfig off;
  // With every step switched off, what remains is the cycle's own work: resetting the write
  // counter and storing the report. Steps that did not run appear as null in the JSON, not as
  // zero.
  off.run_think = off.burn_down_conflicts = off.prune_triggers = off.recalibrate_importance =
      off.backfill_entities = off.auto_relate = false;
  MaintenanceCycleReport r = run_maintenance_cycle(*db_, off);
  EXPECT_TRUE(r.errors.empty());
  const nlohmann::json j = nlohmann::json::parse(r.to_json_text());
  for (const char* k : {"think_consolidations", "entities_linked", "relations_upserted",
                        "conflicts", "triggers", "importance", "split", "repair"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  EXPECT_EQ(maintenance_debt(*db_).writes_since_think, 0u);
  EXPECT_TRUE(last_maintenance_cycle(*db_)->has_value());
}

TEST_F(CognitionFixture, AReportThatCannotBeStoredIsReturnedAndLogged) {
  // This cycle runs before the refusing SQL trigger exists, so a good report is in place and the
  // check below can tell whether the failed store left it intact.
  ASSERT_TRUE(run_maintenance_cycle(*db_, MaintenanceCycleConfig{}).errors.empty());
  const std::string first = **last_maintenance_cycle(*db_);
  exec("CREATE TRIGGER refuse_report BEFORE INSERT ON meta WHEN NEW.key = "
       "'last_maintenance_cycle' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<std::string> warnings;
  set_log_sink(
      [&](const LogRecord& r) {
        if (r.level == LogLevel::kWarn) warnings.emplace_back(r.message);
      },
      LogLevel::kWarn);
  MaintenanceCycleReport r = run_maintenance_cycle(*db_, MaintenanceCycleConfig{});
  // The sink captures the local warnings vector by reference, so it has to be removed before the
  // test returns.
  clear_log_sink();
  EXPECT_TRUE(r.errors.empty());  // no line for the store step
  EXPECT_EQ(**last_maintenance_cycle(*db_), first);
  EXPECT_EQ(warnings, std::vector<std::string>{"maintenance report could not be stored"});
}

TEST_F(CognitionFixture, DigestListsDecisionsConflictsAndTriggersInScope) {
  // The last argument sits on either side of the cut: 0.7 is listed as a decision and 0.69 is left
  // out.
  add_memory("keep", "\u00e9t\u00e9 decision", 2.0, "work", "active", 0.7);
  add_memory("low", "minor", 3.0, "work", "active", 0.69);
  add_memory("other", "elsewhere", 4.0, "home", "active", 0.9);
  exec("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
       "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('c1', 'minor', "
       "'low', 'open', 'other', 'keep', 1, 'x', 'r', X'00', 'x')");
  SessionDigestConfig config;
  config.snippet_chars = 2;
  auto all = session_digest(*db_, config);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->top_decisions.size(), 2u);
  EXPECT_EQ(all->top_decisions[0].rid, "other");
  // The limit of 2 counts characters, not bytes: the accented letter takes two bytes in UTF-8, so
  // the expected snippet is three bytes long.
  EXPECT_EQ(all->top_decisions[1].snippet, "\u00e9t");
  // The memory is disputed because the open conflict names it, even though only as memory_b.
  EXPECT_TRUE(all->top_decisions[1].disputed);
  EXPECT_EQ(all->open_conflict_count, 1u);

  config.ns = "work";
  auto work = session_digest(*db_, config);
  ASSERT_TRUE(work.ok());
  ASSERT_EQ(work->top_decisions.size(), 1u);
  EXPECT_EQ(work->open_conflict_count, 0u);  // memory_a lies elsewhere
  EXPECT_TRUE(work->open_conflicts.empty());
  const nlohmann::json j = nlohmann::json::parse(work->to_json_text());
  EXPECT_TRUE(j["narrative_head"].is_null());
  // No maintenance cycle has run on this store, so the digest reports null here.
  EXPECT_TRUE(j["last_maintenance"].is_null());
}

}  // namespace
}  // namespace korvane::cognition
