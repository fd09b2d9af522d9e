// The lifecycle's pure rules (listing statements, metadata merge, decay,
// replicated payload reading, label-request order, task namespaces), then
// replicated corrections and the correction counter on an in-memory store.
#include "engine/lifecycle/lifecycle.h"
#include "engine/lifecycle/lifecycle_fixture_test.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/vector_bytes.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/learning/ranking_labels.h"
#include "engine/write/record.h"
#include "engine/index/search_state.h"
#include "engine/sessions/tasks.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

using nlohmann::json;

// The match ignores case but takes the whole word: a prefix ("des"), a longer word ("descending")
// and a leading space are each refused, so the input is not trimmed.
TEST(LifecycleOrder, OnlyTheFourLetterWordDescIsDescending) {
  for (const char* word : {"desc", "DESC", "Desc", "dEsC"}) EXPECT_TRUE(is_descending_order(word));
  for (const char* word : {"asc", "", "descending", "des", "dsc", " desc"}) {
    EXPECT_FALSE(is_descending_order(word)) << word;
  }
}

// Placeholders are numbered by position among the filters that are present, and LIMIT takes the
// next number: ?7 after six values, ?3 after two, ?1 after none. A filter added to the builder
// must keep its text and its number in step.
TEST(LifecycleListing, StatementNumbersOnlyThePresentValues) {
  ListRecordsQuery all;
  all.kind = "k";
  all.drive_id = "d";
  all.namespace_ = "n";
  all.memory_type = "t";
  all.domain = "m";
  all.since_rid = "r";
  all.order = "asc";
  const BuiltListing built = build_list_records(all);
  // In SQLite the unary plus keeps `consolidation_status` from being matched to an index, which
  // leaves the planner free to walk `rid` in order. The query-plan test below relies on that.
  EXPECT_NE(built.sql.find(" FROM memories WHERE +consolidation_status = 'active' AND "
                           "kind = ?1 AND drive_id = ?2 AND namespace = ?3 AND type = ?4 AND "
                           "domain = ?5 AND rid > ?6 ORDER BY rid ASC LIMIT ?7"),
            std::string::npos)
      << built.sql;
  // Six texts stand against seven placeholders: the limit is not among them and has to be bound
  // separately, after them.
  EXPECT_EQ(built.texts, (std::vector<std::string>{"k", "d", "n", "t", "m", "r"}));

  ListRecordsQuery none;
  none.order = "DESC";
  const BuiltListing bare = build_list_records(none);
  EXPECT_NE(bare.sql.find("WHERE +consolidation_status = 'active' ORDER BY rid DESC LIMIT ?1"),
            std::string::npos);
  EXPECT_TRUE(bare.texts.empty());

  // The cursor comparison turns with the order: `rid >` when ascending, `rid <` when descending.
  // With the wrong sign, a page would go back over rows already listed.
  ListRecordsQuery cursor;
  cursor.domain = "m";
  cursor.since_rid = "r";
  cursor.order = "desc";
  EXPECT_NE(build_list_records(cursor).sql.find("domain = ?1 AND rid < ?2 ORDER BY rid DESC LIMIT ?3"),
            std::string::npos);
}

TEST_F(LifecycleEngineTest, AnUnfilteredListingPageWalksThePrimaryKey) {
  // Sorting every active row for each page made paging through a store
  // quadratic in its size.
  for (const char* order : {"asc", "desc"}) {
    ListRecordsQuery q;
    q.order = order;
    q.since_rid = "m";
    // EXPLAIN QUERY PLAN describes the statement without running it, so the placeholders can stay
    // unbound and the store can be empty.
    auto plan = db_->conn()->prepare("EXPLAIN QUERY PLAN " + build_list_records(q).sql);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    std::string steps;
    while (true) {
      auto row = plan->step();
      ASSERT_TRUE(row.ok());
      if (!*row) break;
      // Column 3 of SQLite's query plan output is the readable detail of a step; the columns
      // before it are numbers.
      steps += plan->column_text(3) + "; ";
    }
    // SQLite reports a separate sort as "USE TEMP B-TREE FOR ORDER BY". Its absence shows that the
    // rows already come out in `rid` order.
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << order << ": " << steps;
    // SQLite gives this name to the index it creates for a table's first UNIQUE or PRIMARY KEY
    // constraint, so a schema change to `memories` can break this check without slowing the
    // listing.
    EXPECT_NE(steps.find("sqlite_autoindex_memories_1"), std::string::npos) << steps;
  }
}

// Unlike the direction word, the sort word is case-sensitive. An unknown or empty word falls back
// to newest first instead of failing.
TEST(LifecycleListing, SortWordsAreExact) {
  EXPECT_EQ(list_memories_order("importance"), "importance DESC");
  EXPECT_EQ(list_memories_order("last_access"), "last_access DESC");
  EXPECT_EQ(list_memories_order("Importance"), "created_at DESC");
  EXPECT_EQ(list_memories_order(""), "created_at DESC");
}

TEST(LifecycleMerge, ShallowOverObjectsReplaceOtherwise) {
  const json stored = {{"a", 1}, {"b", {{"c", 1}}}};
  EXPECT_EQ(merge_metadata(stored, std::nullopt), stored);
  EXPECT_EQ(merge_metadata(stored, json{{"a", 2}}), (json{{"a", 2}, {"b", {{"c", 1}}}}));
  // The merge stops at the top level: the patch's `b` replaces the stored `b` whole, so the inner
  // key `c` is lost.
  EXPECT_EQ(merge_metadata(stored, json{{"b", {{"d", 1}}}}), (json{{"a", 1}, {"b", {{"d", 1}}}}));
  // A patch that is not an object cannot be merged key by key, so it replaces the stored metadata
  // entirely.
  EXPECT_EQ(merge_metadata(stored, json::array({1})), json::array({1}));
  EXPECT_EQ(merge_metadata(stored, json("x")), json("x"));
  EXPECT_EQ(merge_metadata(json(), json{{"a", 1}}), (json{{"a", 1}}));
  EXPECT_TRUE(merge_metadata(json(), std::nullopt).is_null());
}

TEST(LifecycleMerge, TextDatesFollowTheNewTextUnlessTheCallerGaveSome) {
  const json stale = {{"event_dates", {"2020-01-01"}}, {"event_time_min", 1.0},
                      {"event_time_max", 2.0}, {"k", "v"}};
  const json none = metadata_with_text_dates(stale, std::nullopt, "no dates in here");
  EXPECT_EQ(none, (json{{"k", "v"}}));
  const json fresh = metadata_with_text_dates(stale, std::nullopt, "see you on 2024-03-05");
  EXPECT_TRUE(fresh.contains("event_dates"));
  EXPECT_NE(fresh["event_time_min"], json(1.0));
  // One date key from the caller is enough to switch the derivation off. The old `event_dates` and
  // the maximum of 2.0 stay beside the new minimum of 100, although the text names another day.
  const json caller = merge_metadata(stale, json{{"event_time_min", 100.0}});
  EXPECT_EQ(metadata_with_text_dates(caller, json{{"event_time_min", 100.0}}, "on 2024-03-05"),
            caller);
}

TEST(LifecycleDecay, ScoreHalvesPerHalfLifeAndClampsTheFuture) {
  // Three half-lives of one day each: 0.8 / 2^3 = 0.1.
  EXPECT_NEAR(decayed_score(0.8, 86400.0, 3 * 86400.0), 0.1, 1e-12);
  // A negative age, as when a stamp lies ahead of the local clock, counts as zero; otherwise the
  // score would grow above its starting value.
  EXPECT_EQ(decayed_score(0.8, 86400.0, -500.0), 0.8);
  // A half-life that is zero, negative or NaN gives a score of 0, so no NaN or infinity comes out
  // of the formula.
  EXPECT_EQ(decayed_score(0.9, 0.0, 10.0), 0.0);
  EXPECT_EQ(decayed_score(0.9, -1.0, 10.0), 0.0);
  EXPECT_EQ(decayed_score(0.9, std::nan(""), 10.0), 0.0);
}

TEST(LifecycleReplicated, PayloadDefaults) {
  const double now = 123.5;
  // A missing, empty or non-string `rid` is reported as absent, not as an error; `apply_correct`
  // then returns success without touching the store.
  EXPECT_FALSE(parse_replicated_correction(json{{"rid", ""}}, now).rid);
  EXPECT_FALSE(parse_replicated_correction(json{{"rid", 5}}, now).rid);
  EXPECT_FALSE(parse_replicated_correction(json::array(), now).rid);

  const ReplicatedCorrection bare = parse_replicated_correction(json{{"rid", "r"}}, now);
  EXPECT_EQ(*bare.rid, "r");
  EXPECT_FALSE(bare.reembedded);
  EXPECT_EQ(bare.revision_num, 1);
  EXPECT_EQ(bare.reason, "");
  EXPECT_EQ(bare.applied_at, now);
  EXPECT_FALSE(bare.metadata_merge);

  struct Case {
    json value;
    std::int64_t expected;
  };
  // A fraction, a string and 2^63 (one more than a signed 64-bit integer holds) fall back to
  // revision 1. A negative integer is carried as it stands.
  for (const Case& c : {Case{json(2.5), 1}, Case{json(-3), -3}, Case{json(7u), 7},
                        Case{json(std::uint64_t{1} << 63), 1}, Case{json("2"), 1}}) {
    EXPECT_EQ(parse_replicated_correction(json{{"rid", "r"}, {"revision_num", c.value}}, now)
                  .revision_num,
              c.expected)
        << c.value.dump();
  }
  // Whole numbers are accepted for the floating-point fields, and an explicit null for
  // `metadata_merge` reads as absent, so the stored metadata is kept.
  const ReplicatedCorrection full = parse_replicated_correction(
      json{{"rid", "r"}, {"reembedded", true}, {"applied_at", 5}, {"metadata_merge", nullptr},
           {"new_importance", 1}, {"new_text", "t"}, {"embedding_model", "m"}},
      now);
  EXPECT_TRUE(full.reembedded);
  EXPECT_EQ(full.applied_at, 5.0);
  EXPECT_FALSE(full.metadata_merge);
  EXPECT_EQ(full.new_importance, 1.0);
  EXPECT_EQ(full.new_text, "t");
  EXPECT_EQ(full.embedding_model, "m");
}

TEST(RankingLabels, RequestOrderIsDistanceFromGateThenRid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the gate at 0.25, `a` and `b` both lie 0.125 away and `c` lies 0.625 away. These
  // fractions are exact in binary, so the tie is real and `rid` decides it.
  EXPECT_EQ(label_request_order({{"c", 0.875}, {"b", 0.375}, {"a", 0.125}}, 0.25),
            (std::vector<std::string>{"a", "b", "c"}));
  // NaN compares false with everything, so it needs a place of its own in the order: after every
  // real score.
  EXPECT_EQ(label_request_order({{"n", nan}, {"z", 0.3}, {"y", 0.3}}, 0.25),
            (std::vector<std::string>{"y", "z", "n"}));
}

TEST(Tasks, BlankNamespaceMeansDefault) {
  EXPECT_EQ(effective_task_namespace(""), "default");
  // U+3000, the ideographic space, counts as blank too. A name with any other character is
  // returned untrimmed, so " ops " and "ops" are different namespaces.
  EXPECT_EQ(effective_task_namespace(" \t\u3000"), "default");
  EXPECT_EQ(effective_task_namespace(" ops "), " ops ");
}

// ------------------------------------------------------------ on a store

TEST_F(LifecycleEngineTest, ReplicatedMergeAppliesOnceAndIsIdempotent) {
  const std::string rid = record("kept text", json{{"a", 0}, {"b", 2}});
  const json payload = {{"rid", rid}, {"reason", "peer"}, {"applied_at", 1000.0},
                        {"metadata_merge", {{"a", 1}}}};
  // The second round runs the whole transaction again. Its revision has a fresh id but the same
  // `rid` and number, so INSERT OR IGNORE drops it and the ledger keeps the values from before the
  // first round, not the already merged ones.
  for (int round = 0; round < 2; ++round) {
    Status st = db_->apply_replicated_correct(payload, std::nullopt, "peer-actor");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  auto m = db_->get_untracked(rid);
  ASSERT_TRUE(m.ok() && *m);
  EXPECT_EQ((*m)->metadata, (json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ((*m)->text, "kept text");
  EXPECT_EQ((*m)->last_access, 1000.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM replication_apply_log"), 1);
  // The payload names no revision, so the number defaults to 1. The empty `hlc` marks a revision
  // that came from a peer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions WHERE length(hlc) = 0 AND "
                   "origin_actor = 'peer-actor' AND revision_num = 1 AND "
                   "prior_embedding_hash IS NOT NULL"),
            1);
  EXPECT_EQ(db_->counters().correction_epoch.load() % 2, 0u);
}

TEST_F(LifecycleEngineTest, ReplicatedEntriesWithoutAnActiveMemoryAreSkipped) {
  const std::string rid = record("soon gone");
  ASSERT_TRUE(db_->forget(rid).ok());
  const std::uint64_t epoch = db_->counters().correction_epoch.load();
  // The first three entries have no usable `rid` and end before `CorrectionHold`. The last two
  // take it, find no active row and let go, which makes 2 x 2 = 4 raises.
  for (const json& payload : {json{{"reason", "x"}}, json{{"rid", ""}}, json{{"rid", 3}},
                              json{{"rid", "unknown"}, {"new_importance", 0.1}},
                              json{{"rid", rid}, {"new_importance", 0.1}}}) {
    Status st = db_->apply_replicated_correct(payload, std::nullopt, "peer");
    EXPECT_TRUE(st.ok()) << payload.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM replication_apply_log"), 0);
  EXPECT_EQ(db_->counters().correction_epoch.load() - epoch, 4u);  // two entries reached the lock
}

TEST_F(LifecycleEngineTest, ReplicatedSourceTurnRules) {
  const std::string rid = record("turns", json{{"turn_id", 4}});
  // The string is refused in `apply_values`, inside the open transaction but before the ledger
  // insert; leaving `apply_tx` early lets `Tx` roll back.
  Status bad = db_->apply_replicated_correct(json{{"rid", rid}, {"source_turn", "7"}},
                                             std::nullopt, "peer");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions"), 0);
  // An explicit null clears the column, though the metadata still holds `turn_id`. Were the key
  // absent, the turn would be derived from the merged metadata instead.
  ASSERT_TRUE(db_->apply_replicated_correct(json{{"rid", rid}, {"source_turn", nullptr}},
                                            std::nullopt, "peer")
                  .ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE source_turn IS NULL"), 1);
}

TEST_F(LifecycleEngineTest, ReplicatedReembedNeedsAnEmbedderOrTheSameModel) {
  const std::string rid = record("old text");
  const json payload = {{"rid", rid}, {"reembedded", true}, {"new_text", "new text"},
                        {"embedding_model", "fixed"}};
  // Nothing can supply the vector here: the entry ships none, the store has no embedder and no
  // host vector is passed.
  Status none = db_->apply_replicated_correct(payload, std::nullopt, "peer");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::kNoEmbedder);

  ASSERT_TRUE(db_->set_embedder(std::make_shared<FixedEmbedder>()).ok());
  const std::vector<float> shipped = {0.0f, 1.0f, 0.0f, 0.0f};
  // The entry's model name equals the active embedder's, so `attempt_vectors` takes the shipped
  // bytes instead of embedding the text. The same payload that failed above now succeeds.
  ASSERT_TRUE(db_->apply_replicated_correct(payload, serialize_f32(shipped), "peer").ok());
  auto hits = db_->search_state()->delta->search(shipped, 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, rid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE text = 'new text' AND "
                  "embedding_model = 'fixed'"),
            1);

  // A peer's vector that is not finite never reaches the index.
  const std::vector<float> broken = {0.0f, std::nanf(""), 0.0f, 0.0f};
  // A shipped vector of the right model that fails validation ends the attempt. There is no
  // fallback to the local embedder, and no lock has been taken yet.
  Status refused = db_->apply_replicated_correct(payload, serialize_f32(broken), "peer");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidEmbedding);
}

TEST_F(LifecycleEngineTest, TextCorrectionRewritesChunkRowsForTheNewText) {
  ASSERT_TRUE(db_->set_embedder(std::make_shared<FixedEmbedder>()).ok());
  // A window of 20 characters makes the 100-character text long enough to be split, while "short"
  // and "tiny" fit whole.
  db_->counters().embedder_window_chars.store(20);
  const std::string rid = record("short");
  const std::string long_text(100, 'a');
  auto chunks = [&] { return count("SELECT COUNT(*) FROM memory_chunks WHERE rid = '" + rid + "'"); };

  ASSERT_TRUE(db_->correct(rid, long_text, std::nullopt, std::nullopt, std::nullopt, "long").ok());
  // The count depends on how the chunker cuts, so it is measured, not written down. A minimum of 1
  // and a maximum equal to the count show that the indexes run from 1 without a gap.
  const std::int64_t made = chunks();
  EXPECT_GT(made, 0);
  EXPECT_EQ(count("SELECT MIN(chunk_idx) FROM memory_chunks"), 1);
  EXPECT_EQ(count("SELECT MAX(chunk_idx) FROM memory_chunks"), made);

  ASSERT_TRUE(db_->correct(rid, "tiny", std::nullopt, std::nullopt, std::nullopt, "short").ok());
  EXPECT_EQ(chunks(), 0);

  ASSERT_TRUE(db_->correct(rid, long_text, std::nullopt, std::nullopt, std::nullopt, "again").ok());
  EXPECT_EQ(chunks(), made);
  // A host-made vector comes without chunk vectors: the old rows go.
  auto hosted = db_->correct_with_embedding(rid, std::string(120, 'b'), std::nullopt, std::nullopt,
                                            std::nullopt, "host",
                                            CallerEmbedding{{0.0f, 1.0f, 0.0f, 0.0f},
                                                            db_->search_generation()});
  ASSERT_TRUE(hosted.ok()) << hosted.error().message();
  // Four corrections of the same memory came before this line, the hosted one included, and each
  // took the next number.
  EXPECT_EQ(hosted->revision_num, 4);
  EXPECT_EQ(chunks(), 0);
}

TEST_F(LifecycleEngineTest, HostVectorOfAnotherGenerationIsRefusedBeforeAnyLock) {
  const std::string rid = record("old text");
  const std::uint64_t epoch = db_->counters().correction_epoch.load();
  // One generation ahead stands for a vector made under another search state. Such a vector must
  // not enter the current index, even when its width fits.
  auto refused = db_->correct_with_embedding(
      rid, std::string("new text"), std::nullopt, std::nullopt, std::nullopt, "r",
      CallerEmbedding{{0.0f, 1.0f, 0.0f, 0.0f}, db_->search_generation() + 1});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kCorrectionDeferredDuringReembed);
  // An unmoved counter shows that no `CorrectionHold` was taken, since taking and releasing one
  // adds 2.
  EXPECT_EQ(db_->counters().correction_epoch.load(), epoch);
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions"), 0);

  auto bad = db_->correct_with_embedding(
      rid, std::string("new text"), std::nullopt, std::nullopt, std::nullopt, "r",
      CallerEmbedding{{0.0f, 1.0f, std::nanf(""), 0.0f}, db_->search_generation()});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid embedding at correct(): non-finite element NaN at index 2");
}

TEST_F(LifecycleEngineTest, CorrectionCounterIsEvenAfterEveryOutcome) {
  const std::string rid = record("counter");
  auto& epoch = db_->counters().correction_epoch;
  const std::uint64_t start = epoch.load();
  ASSERT_TRUE(db_->correct(rid, std::nullopt, std::nullopt, 0.4, std::nullopt, "r").ok());
  // Taking the connection raises the counter once and releasing it raises it again. An odd value
  // therefore means that a correction is under way.
  EXPECT_EQ(epoch.load() - start, 2u);
  ASSERT_TRUE(db_->forget(rid).ok());
  EXPECT_FALSE(db_->correct(rid, std::nullopt, std::nullopt, 0.3, std::nullopt, "r").ok());
  // The forget and the refused correction together add one pair, so failure leaves the counter
  // even as well.
  EXPECT_EQ(epoch.load() - start, 4u);
  EXPECT_FALSE(db_->correct("nope", std::nullopt, std::nullopt, 0.3, std::nullopt, "r").ok());
  // A local correction of an unknown `rid` ends without raising the counter, whereas a replicated
  // one takes the hold before it looks.
  EXPECT_EQ(epoch.load() - start, 4u);
}

TEST_F(LifecycleEngineTest, ForgetRemovesTheVectorFromSearch) {
  const std::string rid = record("searchable");
  const std::vector<float> q = {1.0f, 0.0f, 0.0f, 0.0f};
  auto before = db_->search_state()->delta->search(q, 1);
  ASSERT_TRUE(before.ok() && before->size() == 1u);
  auto changed = db_->forget(rid);
  ASSERT_TRUE(changed.ok() && *changed);
  // The search goes straight to the delta index, which does not consult the row's status, so the
  // forget itself must have withdrawn the vector.
  auto after = db_->search_state()->delta->search(q, 1);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'forget'"), 1);
}

}  // namespace
}  // namespace korvane
