// Trigger persistence, lifecycle and pruning, and every detector on small
// constructed stores.

#include "engine/cognition/triggers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/unix_time.h"
#include "base/vector_bytes.h"
#include "engine/conflicts/conflict_test_support.h"

namespace korvane::cognition {
namespace {

// Exercises trigger storage, the delivery lifecycle, pruning and the detectors on small stores,
// then checks both the returned values and the rows left in the tables. Triggers are stored
// through the public calls; columns such as status, expires_at or half_life are then rewritten
// with SQL, because the states wanted would otherwise need days to pass. The fixture adds memories
// with chosen vectors, minimal triggers and unwrapping of results to what it inherits. A second
// fixture, derived from it, supplies open conflicts for the pruning and escalation tests.
class TriggerFixture : public ConflictStoreFixture {
 protected:
  // A memory row with a raw vector and chosen attributes.
  void add_vector_memory(const std::string& rid, const std::string& body,
                         const std::vector<float>& v, double created_at) {
    // The guard ends with this helper. The engine calls a test makes next take the same
    // connection, whose mutex is not re-entrant.
    ConnGuard g = db_->conn();
    // One time fills created_at, updated_at and last_access through ?4. Importance 0.1 is far
    // under the 0.5 that tests pass as the decay threshold, so these rows serve the redundancy
    // tests without adding decay proposals.
    auto s = g->prepare(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
        "consolidation_status, storage_tier, importance) VALUES (?1, ?2, ?3, ?4, ?4, ?4, 'active', "
        "'hot', 0.1)");
    // A fatal assertion inside a helper returns from the helper only: the test is marked failed,
    // but its body goes on without the row.
    ASSERT_TRUE(s.ok());
    // Kept in a named local so the bytes live until the statement has run.
    const Bytes blob = serialize_f32(v);
    ASSERT_TRUE(s->bind_text(1, rid).ok());
    ASSERT_TRUE(s->bind_text(2, body).ok());
    ASSERT_TRUE(s->bind_blob(3, blob).ok());
    ASSERT_TRUE(s->bind_double(4, created_at).ok());
    ASSERT_TRUE(s->run().ok());
  }

  // A unit vector at cosine `sim` to the first axis.
  static std::vector<float> at_similarity(double sim) {
    // Needs sim within -1 to 1. For 0.80 the second component is sqrt(1 - 0.64) = 0.6, so the
    // length is 1 and the dot product with the first axis is 0.80.
    std::vector<float> v(kDim, 0.0f);
    v[0] = static_cast<float>(sim);
    v[1] = static_cast<float>(std::sqrt(1.0 - sim * sim));
    return v;
  }
  static std::vector<float> axis0() { return at_similarity(1.0); }

  // A suppressed trigger and an error both come back empty, but only the error records a failure,
  // so a test can read an empty result as suppression. The default time is taken afresh at each
  // call.
  std::optional<std::string> persist(const Trigger& t, double now = now_secs()) {
    auto id = persist_trigger(*db_, t, now);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : std::nullopt;
  }

  // The context stays an empty object. Without rids the cooldown key is the bare type name, so two
  // such triggers of one type suppress each other.
  static Trigger trigger(const std::string& type, std::vector<std::string> rids = {},
                         double urgency = 0.5) {
    Trigger t;
    t.trigger_type = type;
    t.reason = "r";
    t.urgency = urgency;
    t.source_rids = std::move(rids);
    t.suggested_action = "a";
    return t;
  }

  // A failed result turns into an empty vector, so a test that expects no triggers relies on the
  // expectation here to notice the error.
  std::vector<Trigger> ok(Result<std::vector<Trigger>> r) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<Trigger>();
  }
};

TEST(TriggerRecords, CooldownKeySortsRidsKeepsDuplicatesAndKeysGossipPerCategory) {
  Trigger t;
  t.trigger_type = "redundancy";
  // Sorting makes the key independent of the order in which a detector lists its rids. Duplicates
  // stay, so {"a", "b"} would have a different key.
  t.source_rids = {"b", "a", "b"};
  EXPECT_EQ(build_cooldown_key(t), "redundancy:a,b,b");
  t.source_rids.clear();
  EXPECT_EQ(build_cooldown_key(t), "redundancy");
  t.trigger_type = "gossip_expand_category";
  // The category comes from the context, and the type name drops out of the key altogether.
  t.context = {{"category_name", "databases"}};
  EXPECT_EQ(build_cooldown_key(t), "gossip_databases");
}

TEST(TriggerRecords, CooldownAndExpiryByType) {
  constexpr double kDay = 86400;
  // Whole multiples of 86400 are exact as doubles, hence the plain equality below. A
  // temporal_drift row expires after 7 days, before its 14-day cooldown is over; once expired it
  // no longer suppresses, since only pending and delivered rows do.
  struct Case {
    const char* type;
    double cooldown, expiry;
  } cases[] = {{"potential_conflict", 3 * kDay, 7 * kDay},
               {"conflict_escalation", 2 * kDay, 14 * kDay},
               {"consolidation_ready", kDay, 3 * kDay},
               {"temporal_drift", 14 * kDay, 7 * kDay},
               {"pattern_discovered", 7 * kDay, 7 * kDay}};
  for (const Case& c : cases) {
    EXPECT_EQ(trigger_cooldown_secs(c.type), c.cooldown) << c.type;
    EXPECT_EQ(trigger_expiry_secs(c.type), c.expiry) << c.type;
  }
}

TEST(TriggerRecords, SnippetCutsAfter120Characters) {
  // Exactly 120 characters is the longest text that comes back unchanged.
  const std::string exact(120, 'x');
  EXPECT_EQ(snippet_for_trigger(exact), exact);
  // The 121st character is replaced by the ellipsis, not kept beside it.
  EXPECT_EQ(snippet_for_trigger(exact + "\u00e9"), exact + "\u2026");
}

TEST(TriggerRecords, UrgencySortIsStableAndLargestFirst) {
  std::vector<Trigger> v;
  for (double u : {0.2, 0.9, 0.2, 0.5}) {
    Trigger t;
    t.urgency = u;
    // The size before the push is the input index, which tells the two entries of urgency 0.2
    // apart after sorting: 1 (0.9), 3 (0.5), then 0 and 2 in input order.
    t.reason = std::to_string(v.size());
    v.push_back(t);
  }
  sort_by_urgency(v);
  EXPECT_EQ(v[0].reason, "1");
  EXPECT_EQ(v[1].reason, "3");
  EXPECT_EQ(v[2].reason, "0");
  EXPECT_EQ(v[3].reason, "2");
}

TEST_F(TriggerFixture, CooldownSuppressesOnlyPendingOrDeliveredYoungerRows) {
  const double now = std::floor(now_secs());  // exact in the SQL text below
  // All three triggers in this test share the key "redundancy:m1,m1,m2", whatever order their rids
  // are given in.
  ASSERT_TRUE(persist(trigger("redundancy", {"m2", "m1", "m1"}), now));
  EXPECT_FALSE(persist(trigger("redundancy", {"m1", "m2", "m1"}), now));  // same key
  // The side table holds one row per distinct rid, so three rids with one repeat give two rows,
  // while the JSON column keeps the list as proposed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_source_rids"), 2);
  EXPECT_EQ(text("SELECT source_rids FROM trigger_log"), "[\"m2\",\"m1\",\"m1\"]");
  // The suppressed call logs nothing, so peers do not replay a trigger that was never stored here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_fire'"), 1);

  // Exactly one cooldown old: no longer younger than the cooldown.
  exec("UPDATE trigger_log SET created_at = " + std::to_string(now - 86400.0));
  // This stores a second row dated `now`, which would suppress the next call if it stayed pending.
  EXPECT_TRUE(persist(trigger("redundancy", {"m1", "m2", "m1"}), now));
  // A closed row never suppresses, however recent.
  exec("UPDATE trigger_log SET status = 'acknowledged'");
  EXPECT_TRUE(persist(trigger("redundancy", {"m1", "m2", "m1"}), now));
}

TEST_F(TriggerFixture, BatchStoresTheFirstOfTwoEqualKeys) {
  // The second valence_trend meets the row the first has just written, so suppression works inside
  // one batch too: three go in, two are stored.
  auto stored = filter_and_persist_triggers(
      *db_, {trigger("valence_trend"), trigger("valence_trend"), trigger("entity_anomaly")},
      now_secs());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 2u);
}

TEST_F(TriggerFixture, LifecycleMovesFollowTheStateTable) {
  using Move = Result<bool> (*)(KorvaneDB&, std::string_view);
  // For a refused move `to` repeats `from`, so one status check serves both outcomes.
  struct Case {
    const char* from;
    Move move;
    bool moves;
    const char* to;
  } cases[] = {
      {"pending", deliver_trigger, true, "delivered"},
      {"pending", acknowledge_trigger, false, "pending"},
      {"pending", act_on_trigger, false, "pending"},
      {"pending", dismiss_trigger, true, "dismissed"},
      {"delivered", deliver_trigger, false, "delivered"},
      {"delivered", acknowledge_trigger, true, "acknowledged"},
      {"delivered", act_on_trigger, true, "acted"},
      {"acknowledged", act_on_trigger, true, "acted"},
      {"acknowledged", dismiss_trigger, true, "dismissed"},
      {"acted", dismiss_trigger, false, "acted"},
      {"expired", deliver_trigger, false, "expired"},
  };
  for (const Case& c : cases) {
    // An empty log keeps the single-row queries below unambiguous and stops the previous round's
    // row from suppressing this one, which has the same type and key.
    exec("DELETE FROM trigger_log");
    auto id = persist(trigger("valence_trend"));
    ASSERT_TRUE(id);
    // Setting the status by SQL reaches any starting state without adding a log entry.
    exec("UPDATE trigger_log SET status = '" + std::string(c.from) + "'");
    // Taken after the store has logged its trigger_fire entry, so the difference measured later
    // belongs to the move alone.
    const std::int64_t logged = count("SELECT COUNT(*) FROM oplog");
    auto moved = c.move(*db_, *id);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(*moved, c.moves) << c.from << " -> " << c.to;
    EXPECT_EQ(text("SELECT status FROM trigger_log"), c.to);
    // An accepted move adds exactly one log entry and a refused one adds none; otherwise peers
    // would replay moves that never happened.
    EXPECT_EQ(count("SELECT COUNT(*) FROM oplog"), logged + (c.moves ? 1 : 0));
  }
  // An id that matches no row is an ordinary false, not an error.
  auto unknown = deliver_trigger(*db_, "no-such-id");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST_F(TriggerFixture, DismissStampsActedAtAndLogsDismissedAt) {
  auto id = persist(trigger("valence_trend"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(*dismiss_trigger(*db_, *id));
  // Dismissal has no column of its own here: the time goes into acted_at, so only the status tells
  // a dismissed row from an acted one.
  EXPECT_NE(text("SELECT acted_at FROM trigger_log"), "<none>");
  // No type given means the history of all types.
  auto history = get_trigger_history(*db_, std::nullopt, 10);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].status, "dismissed");
  EXPECT_TRUE((*history)[0].acted_at.has_value());
}

TEST_F(TriggerFixture, ReadersDegradeUnreadableJsonAndHonourLimits) {
  // The less urgent trigger is stored first, so the order expected below cannot come from
  // insertion order.
  ASSERT_TRUE(persist(trigger("valence_trend", {}, 0.2)));
  ASSERT_TRUE(persist(trigger("entity_anomaly", {}, 0.9)));
  // Breaks both JSON columns of one row and leaves the other row readable.
  exec("UPDATE trigger_log SET source_rids = 'nope', context = '{' WHERE trigger_type = "
       "'entity_anomaly'");
  auto pending = get_pending_triggers(*db_, 10);
  ASSERT_TRUE(pending.ok());
  // The damaged row is still returned, with an empty rid list and an object as context; one bad
  // row must not hide the rest or fail the read.
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].trigger_type, "entity_anomaly");
  EXPECT_TRUE((*pending)[0].source_rids.empty());
  EXPECT_TRUE((*pending)[0].context.is_object());
  // A limit of zero returns nothing, although two rows are pending.
  EXPECT_TRUE(get_pending_triggers(*db_, 0)->empty());
  EXPECT_TRUE(get_trigger_history(*db_, std::string("decay_review"), 10)->empty());
}

TEST_F(TriggerFixture, ExpirySweepTakesOnlyOverduePending) {
  ASSERT_TRUE(persist(trigger("valence_trend")));
  ASSERT_TRUE(persist(trigger("entity_anomaly")));
  // One second after the epoch is overdue at any current time, for both rows.
  exec("UPDATE trigger_log SET expires_at = 1");
  // A delivered row has left the pending state, so the sweep must leave it alone even though its
  // expiry has passed just the same.
  exec("UPDATE trigger_log SET status = 'delivered' WHERE trigger_type = 'entity_anomaly'");
  auto expired = expire_triggers(*db_, now_secs());
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(*expired, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log WHERE status = 'delivered'"), 1);
}

// Adds conflicts by direct insert, with control over how many there are, their priority and their
// age, which is what the escalation rules look at.
class PruneFixture : public TriggerFixture {
 protected:
  // Ids are the priority followed by an index from 0, so a second call with the same priority
  // would repeat "low0" and so on; tests that add more conflicts pass another priority. A
  // detected_at of 0 stands for the current time.
  void open_conflicts(int n, const std::string& priority = "low", double detected_at = 0) {
    for (int i = 0; i < n; ++i) {
      const std::string id = priority + std::to_string(i);
      exec("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
           "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('" +
           id + "', 'minor', '" + priority + "', 'open', 'a" + id + "', 'b" + id + "', " +
           std::to_string(detected_at > 0 ? detected_at : now_secs()) +
           ", 'x', 'r', X'00', 'x')");
    }
  }
};

TEST_F(PruneFixture, EscalationIsStaleBelowSixOpenConflicts) {
  ASSERT_TRUE(persist(trigger("conflict_escalation")));
  // Five is one short of kEscalationOpenCount, and none of them is critical, so nothing justifies
  // the pending escalation.
  open_conflicts(5);
  // The cap of 64 is far above the single row, which keeps the surplus rule out of this test.
  auto dry = prune_triggers(*db_, true, 64);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->expired_stale, 1u);
  // A dry run counts the stale row but leaves it pending, so the same row can be judged again
  // after the sixth conflict arrives.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"), 1);
  open_conflicts(1, "medium");
  EXPECT_EQ(prune_triggers(*db_, true, 64)->expired_stale, 0u);
}

TEST_F(PruneFixture, AgingCriticalConflictJustifiesEscalation) {
  ASSERT_TRUE(persist(trigger("conflict_escalation")));
  // Four days is 345600 seconds, over the 259200 of kCriticalAgingSecs, so this one conflict is
  // enough without the count of six.
  open_conflicts(1, "critical", now_secs() - 4 * 86400.0);
  EXPECT_EQ(prune_triggers(*db_, false, 64)->expired_stale, 0u);
}

TEST_F(PruneFixture, SourcesNoLongerActiveMakeATriggerStaleAndOverdueCountsOnce) {
  add_memory("gone", "x", 1.0, "default", "forgotten");
  add_memory("live", "y");
  // One source is forgotten and the other has no memory row; with no active source left the
  // trigger is stale.
  ASSERT_TRUE(persist(trigger("redundancy", {"gone", "missing"})));
  // One source is still active, which is enough to keep the trigger.
  ASSERT_TRUE(persist(trigger("temporal_drift", {"gone", "live"})));
  // Made overdue below as well as having a dead source; it must be counted as overdue only.
  ASSERT_TRUE(persist(trigger("decay_review", {"gone"})));
  ASSERT_TRUE(persist(trigger("valence_trend")));  // no sources: never stale
  exec("UPDATE trigger_log SET expires_at = 1 WHERE trigger_type = 'decay_review'");
  // The dry run has to come first, because the real run changes the rows both of them count.
  auto dry = prune_triggers(*db_, true, 64);
  ASSERT_TRUE(dry.ok());
  auto real = prune_triggers(*db_, false, 64);
  ASSERT_TRUE(real.ok());
  // Both reports must agree: 4 pending, less 1 overdue and 1 stale, leaves 2, the drift and
  // valence triggers.
  for (const auto* r : {&*dry, &*real}) {
    EXPECT_EQ(r->pending_before, 4u);
    EXPECT_EQ(r->expired_overdue, 1u);
    EXPECT_EQ(r->expired_stale, 1u);
    EXPECT_EQ(r->expired_over_cap, 0u);
    EXPECT_EQ(r->pending_after, 2u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"), 2);
}

TEST_F(PruneFixture, CapExpiresLowestUrgencyFirst) {
  ASSERT_TRUE(persist(trigger("valence_trend", {}, 0.9)));
  ASSERT_TRUE(persist(trigger("entity_anomaly", {}, 0.1)));
  ASSERT_TRUE(persist(trigger("relationship_insight", {}, 0.5)));
  // A cap of 1 keeps the 0.9 trigger and expires those at 0.1 and 0.5.
  auto r = prune_triggers(*db_, false, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->expired_over_cap, 2u);
  EXPECT_EQ(text("SELECT trigger_type FROM trigger_log WHERE status = 'pending'"), "valence_trend");
  // A cap of zero means keep none, not unlimited: the last pending trigger goes too.
  EXPECT_EQ(prune_triggers(*db_, false, 0)->pending_after, 0u);
}

// ------------------------------------------------------------ detectors

TEST_F(TriggerFixture, DecayReviewReasonScoreAndUrgency) {
  const double now = now_secs();
  add_memory("m", "fading fact");
  // The update has no WHERE clause, so it must run before the second memory is added. Five
  // half-lives give 0.8 / 32 = 0.025, under the decay threshold of 0.1.
  exec("UPDATE memories SET importance = 0.8, half_life = 86400, type = 'episodic', "
       "last_access = " + std::to_string(now - 5 * 86400.0));
  // More important than the first memory, but last accessed a day in the future, so it has not
  // decayed and must not be reported.
  add_memory("future", "not yet", 1.0, "default", "active", 0.9);
  exec("UPDATE memories SET half_life = 86400, last_access = " + std::to_string(now + 86400.0) +
       " WHERE rid = 'future'");
  auto found = ok(check_decay_triggers(*db_, 0.5, 0.1, 10));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "Important memory (importance=0.8) has decayed to 0.025 after 5 days");
  // Urgency is importance less the decayed score, 0.8 - 0.025 = 0.775. The tolerance covers the
  // moment between the test's clock reading and the detector's.
  EXPECT_NEAR(found[0].urgency, 0.775, 1e-3);
  EXPECT_EQ(found[0].context["text"], "fading fact");
  EXPECT_TRUE(ok(check_decay_triggers(*db_, 0.5, 0.1, 0)).empty());
}

TEST_F(TriggerFixture, DecayReadsOnlyWhatItReturnsMostUrgentFirst) {
  for (int i = 0; i < 5; ++i) {
    // Importance rises with the index from 0.5 to 0.9, so the most urgent memories are the last
    // ones inserted.
    add_memory("m" + std::to_string(i), "t", 1.0, "default", "active", 0.5 + 0.1 * i);
  }
  exec("UPDATE memories SET half_life = 0");  // score 0: urgency equals importance
  auto found = ok(check_decay_triggers(*db_, 0.5, 0.1, 2));
  // The limit has to apply after ranking: cutting at two in insertion order would return m0 and
  // m1.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].source_rids[0], "m4");
  EXPECT_EQ(found[1].source_rids[0], "m3");
  EXPECT_EQ(found[0].context["current_score"], 0.0);
}

TEST_F(TriggerFixture, ConsolidationReadyCountsEpisodicMemories) {
  // With a minimum of 0 even an empty store yields a trigger, at urgency 0, so the minimum is the
  // only gate.
  auto empty = ok(check_consolidation_triggers(*db_, 0));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].urgency, 0.0);
  EXPECT_EQ(empty[0].reason, "0 active episodic memories are awaiting a bounded consolidation scan");
  for (int i = 0; i < 25; ++i) add_memory("e" + std::to_string(i), "t");
  exec("UPDATE memories SET type = 'episodic'");
  auto found = ok(check_consolidation_triggers(*db_, 10));
  ASSERT_EQ(found.size(), 1u);
  // Twenty-five waiting memories give 0.5; the minimum of 10 decides whether a trigger appears.
  EXPECT_DOUBLE_EQ(found[0].urgency, 0.5);
  EXPECT_TRUE(ok(check_consolidation_triggers(*db_, 26)).empty());
}

TEST_F(TriggerFixture, TemporalDriftNeedsOldUnusedSemanticMemories) {
  const double now = now_secs();
  // A day short of 90 days, on the side that is not yet reported.
  add_memory("young", "t", now - 89 * 86400.0);
  add_memory("old", "old fact", now - 730 * 86400.0);
  // Both memories become semantic and long unused, so only their age tells them apart.
  exec("UPDATE memories SET type = 'semantic', last_access = 1");
  auto found = ok(check_temporal_drift(*db_));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_rids[0], "old");
  // The detector reads the clock later than the test, so the age is slightly over 730 days, yet
  // the urgency must be exactly 1.
  EXPECT_EQ(found[0].urgency, 1.0);
  EXPECT_EQ(found[0].reason, "Semantic memory is 730 days old and may be outdated");
}

TEST_F(PruneFixture, ConflictEscalationThresholds) {
  open_conflicts(5);
  EXPECT_TRUE(ok(check_conflict_escalation(*db_)).empty());
  // The other priority gives the sixth conflict an id of its own.
  open_conflicts(1, "high");
  auto six = ok(check_conflict_escalation(*db_));
  ASSERT_EQ(six.size(), 1u);
  EXPECT_DOUBLE_EQ(six[0].urgency, 0.6);
  EXPECT_EQ(six[0].reason, "6 open conflicts need attention");
  // Closes the first six, so the next call sees one open conflict and can fire on age alone.
  exec("UPDATE conflicts SET status = 'resolved'");
  open_conflicts(1, "critical", now_secs() - 4 * 86400.0);
  auto aging = ok(check_conflict_escalation(*db_));
  ASSERT_EQ(aging.size(), 1u);
  EXPECT_NEAR(aging[0].urgency, 0.4, 1e-12);
  EXPECT_EQ(aging[0].context["critical_aging"], true);
}

TEST_F(TriggerFixture, GraphDetectorsReadLiveClaims) {
  // Five distinct neighbours are enough for a hub; Quinn's four, and the three each of Bob and
  // Carol, are not.
  for (int i = 0; i < 5; ++i) {
    add_claim("h" + std::to_string(i), "Alice", "knows", "Person" + std::to_string(i), "");
  }
  for (int i = 0; i < 4; ++i) {
    add_claim("q" + std::to_string(i), "Quinn", "knows", "Other" + std::to_string(i), "");
  }
  // Bob and Carol have the same number of differing values; only the relation name differs, and
  // only 'spouse' is reported as an anomaly.
  for (int i = 0; i < 3; ++i) {
    add_claim("s" + std::to_string(i), "Bob", "spouse", "Partner" + std::to_string(i), "");
    add_claim("m" + std::to_string(i), "Carol", "married_to", "Mate" + std::to_string(i), "");
  }
  auto hubs = ok(check_relationship_insight(*db_));
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].reason, "Entity 'Alice' is a hub with 5 connections");
  EXPECT_DOUBLE_EQ(hubs[0].urgency, 0.25);
  auto anomalies = ok(check_entity_anomaly(*db_));
  ASSERT_EQ(anomalies.size(), 1u);
  EXPECT_EQ(anomalies[0].reason, "Entity 'Bob' has 3 different values for 'spouse'");
  EXPECT_DOUBLE_EQ(anomalies[0].urgency, 0.6);
}

TEST_F(TriggerFixture, ValenceTrendComparesTheWeekWithTheMonthBefore) {
  EXPECT_TRUE(check_valence_trend(*db_).empty());
  const double now = now_secs();
  // Three memories fall within the past week and three, 20 days old, in the month before it.
  for (int i = 0; i < 3; ++i) {
    add_memory("r" + std::to_string(i), "t", now - 86400.0);
    add_memory("b" + std::to_string(i), "t", now - 20 * 86400.0);
  }
  exec("UPDATE memories SET valence = 0.6 WHERE rid LIKE 'r%'");
  exec("UPDATE memories SET valence = 0.1 WHERE rid LIKE 'b%'");
  auto found = check_valence_trend(*db_);
  ASSERT_EQ(found.size(), 1u);
  // The shift is the recent average less the earlier one, 0.6 - 0.1.
  EXPECT_EQ(found[0].reason, "Emotional tone has shifted positive by 0.50 over the past week");
  EXPECT_NEAR(found[0].urgency, 0.5, 1e-12);
  // The recent side keeps its three memories, so it is the baseline that is now too small to
  // compare with.
  exec("DELETE FROM memories WHERE rid = 'b0'");
  EXPECT_TRUE(check_valence_trend(*db_).empty());  // two in the baseline
}

TEST_F(TriggerFixture, RedundancyKindsByPair) {
  // Identical vectors: near-identical, so a redundancy trigger despite a
  // shared entity.
  add_vector_memory("a1", "Lunch was pasta", axis0(), 10);
  // Created at 9 against 10, so a1 is the newer memory and comes first in the rids and the reason.
  add_vector_memory("a2", "Lunch was pasta again", axis0(), 9);
  exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('a1', 'Lunch'), "
       "('a2', 'Lunch')");
  // Filing is switched on throughout this test, so the final count of zero conflicts shows that
  // these kinds of pair are never filed.
  auto found = ok(check_redundancy(*db_, true));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].trigger_type, "redundancy");
  EXPECT_EQ(found[0].source_rids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(found[0].reason,
            "Two memories are 100% similar and may be redundant (rid_a=a1, rid_b=a2): 'Lunch was "
            "pasta' vs 'Lunch was pasta again'");

  // At 0.90 the shared entity makes it a potential conflict, no record.
  exec("DELETE FROM memories");
  add_vector_memory("b1", "Dana lives in Paris", axis0(), 10);
  add_vector_memory("b2", "Dana lives in Rome", at_similarity(0.90), 9);
  exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('b1', 'Dana'), "
       "('b2', 'Dana')");
  found = ok(check_redundancy(*db_, true));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].trigger_type, "potential_conflict");
  EXPECT_EQ(found[0].reason,
            "Two memories about 'Dana' are 90% similar but may contradict each other (rid_a=b1, "
            "rid_b=b2)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 0);
}

TEST_F(TriggerFixture, SubstitutionPairFilesOneConflictOnlyFromTheThinkSide) {
  add_vector_memory("c1", "We deploy everything on AWS, always", axis0(), 10);
  add_vector_memory("c2", "We deploy everything on azure always", at_similarity(0.80), 9);
  // The all-detector entry proposes but files nothing.
  auto proposed = ok(check_all_triggers(*db_, 0.5, 0.1, 10));
  // The redundancy proposal is the only one from all the standing detectors on this store.
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 0);

  auto found = ok(check_redundancy(*db_, true));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].trigger_type, "potential_conflict");
  // The tokens are compared in normalized form: "AWS," with its capitals and comma is reported as
  // 'aws'.
  EXPECT_EQ(found[0].reason,
            "cloud_providers substitution: 'aws' vs 'azure' (similarity=80%, rid_a=c1, rid_b=c2)");
  EXPECT_EQ(found[0].context["category"], "cloud_providers");
  EXPECT_EQ(text("SELECT conflict_type FROM conflicts"), "identity_fact");
  // A pair that already has a conflict still gets its trigger.
  EXPECT_EQ(ok(check_redundancy(*db_, true)).size(), 1u);
  // The second filing call found the conflict of the first and added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 1);
}

TEST_F(TriggerFixture, RedundancyKeepsTheFirstFive) {
  for (int i = 0; i < 4; ++i) {
    // Falling creation times fix the order, with d0 the newest. Four identical vectors give 4 * 3
    // / 2 = 6 pairs.
    add_vector_memory("d" + std::to_string(i), "same " + std::to_string(i), axis0(), 10 - i);
  }
  EXPECT_EQ(ok(check_redundancy(*db_, false)).size(), 5u);  // 6 pairs
}

TEST_F(TriggerFixture, GossipNeedsAUserConfirmedMemberAndHonoursTheCategoryKey) {
  EXPECT_TRUE(ok(check_gossip_triggers(*db_)).empty());  // seed members only
  // A new store already has seeded members; confirming one as the user's is what makes its
  // category eligible.
  exec("UPDATE substitution_members SET source = 'user_confirmed' WHERE token_normalized = "
       "'aws'");
  auto found = ok(check_gossip_triggers(*db_));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].context["category_name"], "cloud_providers");
  EXPECT_EQ(found[0].urgency, 0.3);
  // Persisted under the category's own key, it silences that category only.
  auto stored = filter_and_persist_triggers(*db_, found, now_secs());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(text("SELECT cooldown_key FROM trigger_log"), "gossip_cloud_providers");
  // The detector itself looks at what was proposed lately, so the category is silent before the
  // cooldown check is even reached.
  EXPECT_TRUE(ok(check_gossip_triggers(*db_)).empty());
  exec("UPDATE substitution_members SET source = 'user_confirmed' WHERE token_normalized = "
       "'mysql'");
  auto other = ok(check_gossip_triggers(*db_));
  ASSERT_EQ(other.size(), 1u);
  // The first category's trigger is still pending, but this one has another key and is stored.
  EXPECT_EQ(filter_and_persist_triggers(*db_, other, now_secs())->size(), 1u);
}

TEST_F(TriggerFixture, EncryptedStoreKeepsMemoryTextOutOfTheTriggerLog) {
  MasterKey key{};
  key.fill(7);
  open(key);
  // Recorded through the engine, because a row inserted by SQL, as add_vector_memory does, would
  // hold its text just as given.
  const std::string rid = record("a secret only the owner may read");
  exec("UPDATE memories SET half_life = 0, importance = 0.9");
  auto found = ok(check_decay_triggers(*db_, 0.5, 0.1, 10));
  ASSERT_EQ(found.size(), 1u);
  // The proposal in memory still quotes the text; it is storing that leaves the quote out.
  EXPECT_EQ(found[0].context["text"], "a secret only the owner may read");
  ASSERT_TRUE(filter_and_persist_triggers(*db_, found, now_secs()).ok());
  // The context must lack the memory text, and the sealed reason must not show even its fixed
  // opening words.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trigger_log WHERE context LIKE '%secret%' OR reason "
                  "LIKE '%Important%'"),
            0);
  auto pending = get_pending_triggers(*db_, 5);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  // Reading opens the sealed reason again; rfind at position 0 tests for a prefix.
  EXPECT_EQ((*pending)[0].reason.rfind("Important memory", 0), 0u);
  EXPECT_EQ((*pending)[0].source_rids[0], rid);
}

}  // namespace
}  // namespace korvane::cognition
