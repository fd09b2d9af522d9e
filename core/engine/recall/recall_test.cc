// Recall pieces that need no index: candidate sizing, the order option, the
// learned-weight clamp, the query hash and the side-effect helpers; then the
// engine operations of recall's side effects on an in-memory store.
#include "engine/recall/recall.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/learning/impressions.h"
#include "engine/learning/learned_weights.h"
#include "engine/recall/recall_effects.h"
#include "engine/recall/recall_lanes.h"
#include "engine/index/scoring_cache.h"
#include "base/unix_time.h"
#include "engine/recall/search_test_support.h"

namespace korvane {
namespace {

// In these rows the request is 20 × top_k without filters and the whole index with them, except
// that top_k 0 asks for nothing. fetch_k is the smallest of the request, the index length and the
// cap, and cap_bound is set when the cap is what cut it. For top_k 600 over 50000 entries: 12000
// requested, cut to 10000, bound. For top_k 10 over 150 entries: 200 requested, cut to 150 by the
// index, not bound.
TEST(RecallSizing, Table) {
  struct Case {
    std::size_t top_k, index_len;
    bool filters;
    std::size_t requested, fetch_k;
    bool cap_bound;
  };
  for (const Case& c : {Case{10, 150, false, 200, 150, false},
                        Case{600, 50000, false, 12000, 10000, true},
                        Case{10, 50000, true, 50000, 10000, true},
                        Case{10, 50000, false, 200, 200, false},
                        Case{20000, 30000, false, 400000, 20000, true},
                        Case{0, 50000, true, 0, 0, false}}) {
    const CandidateSizing s = compute_candidate_sizing(c.top_k, c.index_len, c.filters);
    EXPECT_EQ(s.requested_candidates, c.requested) << c.top_k << " " << c.index_len;
    EXPECT_EQ(s.fetch_k, c.fetch_k) << c.top_k << " " << c.index_len;
    EXPECT_EQ(s.cap_bound, c.cap_bound) << c.top_k << " " << c.index_len;
    // The cap grows with top_k, so a caller asking for 20000 results is not held to 10000
    // candidates.
    EXPECT_EQ(s.candidate_cap, std::max<std::size_t>(10000, c.top_k));
  }
}

// Three options are set together and still count as no post filter; the certainty minimum alone
// then turns the answer.
TEST(RecallSizing, PostFiltersIgnoreNamespaceAndEventBounds) {
  RecallArgs args;
  args.namespace_ = "ns";
  args.include_consolidated = true;
  args.event_after = 1.0;
  EXPECT_FALSE(has_post_filters(args));
  args.certainty_min = 0.5;
  EXPECT_TRUE(has_post_filters(args));
}

// An absent option means relevance, and "chronological" is a second name for first mention.
// Matching is case-sensitive, so "Recency" is refused.
TEST(RecallOrderOption, ParsesExactNames) {
  EXPECT_EQ(*parse_recall_order(std::nullopt), RecallOrder::kRelevance);
  EXPECT_EQ(*parse_recall_order(std::string("chronological")), RecallOrder::kFirstMention);
  EXPECT_EQ(*parse_recall_order(std::string("first_mention")), RecallOrder::kFirstMention);
  auto bad = parse_recall_order(std::string("Recency"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidInput);
  // The whole message is compared, including the caller's value quoted back, so adding or renaming
  // an order means changing this text too.
  EXPECT_EQ(bad.error().message(),
            "invalid input: recall: invalid `order` value \"Recency\"; expected one of "
            "\"relevance\" (default) | \"certainty\" | \"recency\" | \"first_mention\" | "
            "\"chronological\"");
}

// Two kinds of bad value are told apart. A finite value outside its range moves to the nearest
// bound, as gate_tau 0.99 becomes 0.9 and 0.01 becomes 0.05. A value that is not finite carries no
// direction worth keeping and gets the field's fallback, as alpha_imp NaN becomes 0.8 rather than
// 1.5. The generation passes through unchanged.
TEST(LearnedWeightsClamp, BoundsAndFallbacks) {
  LearnedWeights stored;
  stored.w_sim = 0.0;
  stored.w_decay = 1.0;
  stored.w_recency = -1.0;
  stored.gate_tau = 0.99;
  stored.alpha_imp = 2.0;
  stored.keyword_boost = std::numeric_limits<double>::infinity();
  stored.generation = 7;
  const LearnedWeights w = clamp_learned_weights(stored);
  EXPECT_EQ(w.w_sim, 0.05);
  EXPECT_EQ(w.w_decay, 1.0);
  EXPECT_EQ(w.w_recency, 0.0);
  EXPECT_EQ(w.gate_tau, 0.9);
  EXPECT_EQ(w.alpha_imp, 1.5);
  EXPECT_EQ(w.keyword_boost, 0.31);  // the fallback, not a bound
  EXPECT_EQ(w.generation, 7);
  // The second round reuses the same record, now pushing fields past their opposite bounds.
  stored.w_sim = 3.0;
  stored.gate_tau = 0.01;
  stored.keyword_boost = -0.2;
  stored.alpha_imp = std::nan("");
  const LearnedWeights v = clamp_learned_weights(stored);
  EXPECT_EQ(v.w_sim, 1.0);
  EXPECT_EQ(v.gate_tau, 0.05);
  EXPECT_EQ(v.keyword_boost, 0.0);
  EXPECT_EQ(v.alpha_imp, 0.8);
}

TEST(RecallImpressions, QueryHashIsFnvOfTheFloatBytes) {
  // With no bytes to mix in, the result is the hash's starting value.
  EXPECT_EQ(query_hash({}), "cbf29ce484222325");
  const std::vector<float> pos{0.0f};
  // Negative zero equals positive zero as a float but differs in its sign bit. The hash works on
  // the bytes, so the two queries get different hashes.
  const std::vector<float> neg{-0.0f};
  EXPECT_EQ(query_hash(pos), "4d25767f9dce13f5");
  EXPECT_EQ(query_hash(neg), "4d24f67f9dcd3a75");
  const std::vector<float> two{1.0f, 2.0f};
  EXPECT_EQ(query_hash(two), "097a69ee2da301d8");
}

// Reinforcement multiplies the half-life by 1.2, as 604800 becomes 725760, and stops at 31536000:
// 30000000 would grow to 36000000 and is cut. NaN ends at that ceiling, while an absent half-life
// gives 604800 with no growth applied.
TEST(RecallEffects, ReinforcedHalfLife) {
  EXPECT_DOUBLE_EQ(reinforced_half_life(604800.0), 725760.0);
  EXPECT_DOUBLE_EQ(reinforced_half_life(30000000.0), 31536000.0);
  EXPECT_DOUBLE_EQ(reinforced_half_life(31536000.0), 31536000.0);
  EXPECT_DOUBLE_EQ(reinforced_half_life(std::nan("")), 31536000.0);
  EXPECT_DOUBLE_EQ(reinforced_half_life(std::nullopt), 604800.0);
}

TEST(RecallEffects, DemandQueryNormalisation) {
  // Lower-casing, trimming and dropping the final question mark let differently typed forms of a
  // question meet in one string. The tab and the no-break space both count as white space and
  // become plain spaces. Input of white space alone gives an empty string.
  EXPECT_EQ(normalize_demand_query("  Where IS\tmy\u00a0Key? "), "where is my key");
  EXPECT_EQ(normalize_demand_query(" \n "), "");
}

// One row is kept and the filters are tightened step by step, so each expectation differs from an
// earlier one by a small change. The row starts as consolidated, which the default filters reject.
TEST(RecallFilters, OrderOfTests) {
  ScoringRow row;
  row.consolidation_status = "consolidated";
  row.type = "Episodic";
  row.created_at = 100.0;
  row.certainty = 0.5;
  RecallFilters f;
  EXPECT_FALSE(passes_recall_filters("r", row, f));
  f.include_consolidated = true;
  EXPECT_TRUE(passes_recall_filters("r", row, f));
  f.memory_type = "episodic";  // case matters
  EXPECT_FALSE(passes_recall_filters("r", row, f));
  f.memory_type = "Episodic";
  // The window is a single instant equal to created_at, and the certainty minimum below equals the
  // row's certainty, so an exclusive comparison in either place would fail the test.
  f.time_window = std::pair{100.0, 100.0};  // both ends inclusive
  f.certainty_min = 0.5;
  EXPECT_TRUE(passes_recall_filters("r", row, f));
  row.synthesis_state = "invalidated";
  EXPECT_FALSE(passes_recall_filters("r", row, f));
  EXPECT_TRUE(passes_vector_lane_filters("r", row, f));  // the vector lane leaves it to fusion
  row.synthesis_state = "verified";
  const RidSet empty;
  // A set that is present but empty lets no rid through, unlike the unset pointer of the checks
  // above. The filters hold only a pointer, so the set has to outlive them.
  f.event_universe = &empty;
  EXPECT_FALSE(passes_recall_filters("r", row, f));
}

// ---- engine operations on an in-memory store ----

constexpr std::size_t kDim = 4;

// Gives each test its own in-memory store. The helpers return void because the ASSERT macros need
// that. A failed ASSERT in a helper leaves just that helper, whereas one in SetUp keeps the test
// body from running.
class RecallEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }

  void exec(const std::string& sql) {
    Status st = db_->conn()->exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // A bare memory row (and its cache row) created `age_days` ago.
  void add_memory(const std::string& rid, double age_days, int access_count) {
    const double created = now_secs() - age_days * 86400.0;
    // The access count and age are the caller's, while updated_at is fixed at 1234.5 so that a
    // test can recognise it when it comes back as the last verified time. `std::to_string` keeps
    // six decimals, so the stored creation time may differ slightly from the one in the cache row.
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, access_count) "
         "VALUES ('" + rid + "', 'text', " + std::to_string(created) + ", 1234.5, " +
         std::to_string(created) + ", " + std::to_string(access_count) + ")");
    // The raw insert goes past the engine, so the cache entry has to be added by hand with
    // matching values.
    ScoringRow row;
    row.created_at = created;
    row.half_life = 604800.0;
    row.consolidation_status = "active";
    row.access_count = static_cast<std::uint32_t>(access_count);
    db_->scoring_cache().insert(rid, row);
  }

  std::unique_ptr<KorvaneDB> db_;
};

// Walks through the states of the single weights row: untouched, out of range, unreadable and
// absent. A fresh store and a deleted row both give the built-in defaults.
TEST_F(RecallEngineTest, LearnedWeightsLoad) {
  auto w = db_->load_learned_weights();
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(*w, LearnedWeights{});
  exec("UPDATE learned_weights SET w_decay = 1, w_sim = 0, generation = 4 WHERE id = 1");
  w = db_->load_learned_weights();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->w_decay, 1.0);
  // The stored 0 comes back as 0.05, which shows that loading applies the clamp as well.
  EXPECT_EQ(w->w_sim, 0.05);
  EXPECT_EQ(w->generation, 4);
  exec("UPDATE learned_weights SET generation = NULL WHERE id = 1");
  w = db_->load_learned_weights();
  // A NULL in the row is reported as a database error and not replaced by a default, unlike a
  // missing row.
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::kDatabase);
  exec("DELETE FROM learned_weights");
  w = db_->load_learned_weights();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, LearnedWeights{});
}

// The tally gives 1024 namespaces an entry of their own, so of the 1100 distinct names the last 76
// are counted together under "<other>". A recall without a namespace still gets its "*" entry
// after that limit, and ns0, already present, goes on counting under its own name. That makes 1024
// + 2 entries.
TEST_F(RecallEngineTest, CandidateCapTallyOverflowsIntoOther) {
  for (int i = 0; i < 1100; ++i) db_->note_recall_candidate_cap_bound("ns" + std::to_string(i));
  db_->note_recall_candidate_cap_bound(std::nullopt);
  db_->note_recall_candidate_cap_bound("ns0");
  auto& tally = db_->candidate_cap_tally();
  // The map is read under its own mutex, held to the end of the test.
  std::lock_guard lock(tally.mu);
  EXPECT_TRUE(tally.truncated);
  EXPECT_EQ(tally.by_namespace.size(), 1024u + 2);
  EXPECT_EQ(tally.by_namespace.at("<other>"), 76u);
  EXPECT_EQ(tally.by_namespace.at("*"), 1u);
  EXPECT_EQ(tally.by_namespace.at("ns0"), 2u);
}

TEST_F(RecallEngineTest, ReinforceUpdatesStoreCacheAndLog) {
  add_memory("m1", 1.0, 0);
  ASSERT_TRUE(db_->reinforce("m1").ok());
  ASSERT_TRUE(db_->reinforce("missing").ok());  // no row: no error, still logged
  // One reinforcement must show up in three places: this cache row, the memories table and the
  // operation log.
  const ScoringRow row = *db_->scoring_cache().get("m1");
  EXPECT_DOUBLE_EQ(row.half_life, 725760.0);
  EXPECT_EQ(row.access_count, 1u);
  auto guard = db_->conn();
  EXPECT_EQ(*guard->query_int64("SELECT access_count FROM memories WHERE rid = 'm1'"), 1);
  // The column holds a real number and the query helper reads integers, hence the cast.
  EXPECT_EQ(*guard->query_int64("SELECT CAST(half_life AS INTEGER) FROM memories WHERE rid = 'm1'"),
            725760);
  // Two entries, because the call for the missing rid was logged too.
  EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'"), 2);
  auto payload = guard->query_opt_text(
      "SELECT payload FROM oplog WHERE op_type = 'reinforce' AND target_rid = 'm1'");
  ASSERT_TRUE(payload.ok() && payload->has_value());
  const nlohmann::json p = nlohmann::json::parse(**payload);
  EXPECT_EQ(p["half_life"], 725760.0);
  EXPECT_EQ(p["local_only"], true);
  EXPECT_EQ(p["rid"], "m1");
  // Exact equality: the log and the cache must carry the same access time, not two readings of the
  // clock, and the value must survive being written as JSON text.
  EXPECT_EQ(p["last_access"].get<double>(), db_->scoring_cache().get("m1")->last_access);
}

// The four memories sit on either side of the rules. Of the two that are 91 days old, the one
// accessed once gets the age warning and the one accessed twice does not; 89 days is too young. A
// supersedes link marks its target, so "replaced" is the outdated one and "newer" its successor.
TEST_F(RecallEngineTest, TrustAndConflictStamps) {
  add_memory("old", 91.0, 1);
  add_memory("old_used", 91.0, 2);
  add_memory("fresh", 89.0, 0);
  add_memory("replaced", 1.0, 0);
  exec("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
       "origin_actor) VALUES ('l1', 'newer', 'replaced', 'supersedes', 0, x'00', 'a'), "
       "('l2', 'other', 'fresh', 'supersedes', 0, x'00', 'a')");
  // The link must stay in the table and be ignored because of its state; otherwise "fresh" would
  // count as superseded.
  exec("UPDATE record_links SET selection_state = 'retracted' WHERE link_id = 'l2'");
  // "fresh" is the second memory of one conflict and the first of the other, so both columns have
  // to be searched. The low-priority conflict is inserted first, which keeps insertion order from
  // passing for priority order.
  exec("INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
       "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
       "('c1', 'polarity', 'low', 'x', 'fresh', 0, 't', 'r', x'00', 'a'), "
       "('c2', 'exclusive', 'critical', 'fresh', 'y', 0, 't', 'r', x'00', 'a')");

  std::vector<RecallResult> results(4);
  results[0].rid = "old";
  results[1].rid = "old_used";
  results[2].rid = "fresh";
  results[3].rid = "replaced";
  ASSERT_TRUE(db_->stamp_open_conflicts(results).ok());
  ASSERT_TRUE(db_->stamp_trust_metadata(results).ok());

  // The stamp carries the row's updated_at, not its creation or access time.
  EXPECT_EQ(results[0].aged_last_verified, 1234.5);
  ASSERT_EQ(results[0].why_retrieved.size(), 1u);
  EXPECT_EQ(results[0].why_retrieved[0],
            "\u26a0 91d old, rarely confirmed \u2014 verify it is still current");
  EXPECT_FALSE(results[1].aged_last_verified.has_value());
  EXPECT_FALSE(results[2].superseded);  // retracted link
  EXPECT_EQ(results[2].disputed_with, (std::vector<std::string>{"y", "x"}));  // by priority
  EXPECT_EQ(results[2].why_retrieved.front(),
            "\u26a0 unresolved critical conflict (exclusive) with y \u2014 verify before relying");
  EXPECT_TRUE(results[3].superseded);
  EXPECT_EQ(results[3].superseded_by, "newer");
  EXPECT_EQ(results[3].why_retrieved.back(),
            "\u26a0 superseded by a newer record \u2014 likely outdated");
  // One of the four results was superseded, and serving it raises the counter once.
  EXPECT_EQ(db_->counters().superseded_served_since_boot.load(), 1u);
}

// The aged facts are read for many results at once: every result of a list
// longer than one statement, repeats and memories the store lacks included.
TEST_F(RecallEngineTest, AgedStampReadsEveryResultOfALongList) {
  constexpr int kMemories = 530;  // more rids than one statement binds
  std::vector<RecallResult> results;
  for (int i = 0; i < kMemories; ++i) {
    const std::string rid = "m" + std::to_string(i);
    // Even numbers are old enough for the warning and odd ones are not, so a result given its
    // neighbour's facts would show up.
    add_memory(rid, i % 2 == 0 ? 120.0 : 10.0, 0);
    results.emplace_back().rid = rid;
  }
  results.emplace_back().rid = "m0";       // a repeat
  results.emplace_back().rid = "missing";  // no row in the store
  results.emplace_back().rid = "m528";     // a repeat across statements
  ASSERT_TRUE(db_->stamp_trust_metadata(results).ok());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string& rid = results[i].rid;
    // The test for "missing" must come first, since `std::stoi` would throw on that rid.
    const bool aged = rid != "missing" && std::stoi(rid.substr(1)) % 2 == 0;
    EXPECT_EQ(results[i].aged_last_verified.has_value(), aged) << rid;
    // Exactly one warning, also for a repeated rid: both copies of m0 are stamped, and neither
    // twice. As an ASSERT it also guards the index into the list below.
    ASSERT_EQ(results[i].why_retrieved.size(), aged ? 1u : 0u) << rid;
    if (aged) EXPECT_TRUE(results[i].why_retrieved[0].starts_with("\u26a0 120d old")) << rid;
  }
}

TEST_F(RecallEngineTest, CorrectionInProgressGivesUpAfterSpinning) {
  db_->counters().correction_epoch.store(1);  // odd: a correction holds the store
  const std::vector<float> q(kDim, 0.5f);
  RecallArgs args;
  args.query_embedding = q;
  auto r = db_->recall(args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kRecallContended);
  // Zero attempts: the recall gives up while waiting for an even epoch and never starts searching.
  EXPECT_NE(r.error().message().find("after 0 attempts"), std::string::npos) << r.error().message();
  // An even epoch means no correction is running. The same arguments now succeed, and an empty
  // store gives an empty list, not an error.
  db_->counters().correction_epoch.store(2);
  r = db_->recall(args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
}

// Impressions keep one row per result, while demand is gathered into one row per normalised query.
// The two also treat a lacking namespace differently: the impression stores NULL, and the blank
// demand namespace is filed under "default".
TEST_F(RecallEngineTest, ImpressionsAndDemand) {
  std::vector<RecallResult> results(2);
  results[0].rid = "a";
  results[0].why_retrieved = {"keyword_reserved"};
  results[1].rid = "b";
  results[1].why_retrieved = {"keyword_match: x"};
  const std::vector<float> q{1.0f, 2.0f};
  auto episode = db_->log_recall_impressions(results, q, std::nullopt, 3);
  ASSERT_TRUE(episode.ok()) << episode.error().message();
  {
    // The guard ends with this block, before the demand calls below go to the store themselves.
    auto guard = db_->conn();
    // The two results carry different keyword reasons, and exactly one of them counts as boosted.
    EXPECT_EQ(*guard->query_int64("SELECT SUM(keyword_boosted) FROM recall_impressions"), 1);
    EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM recall_impressions WHERE namespace IS "
                                  "NULL AND query_hash = '097a69ee2da301d8' AND "
                                  "weight_generation = 3"),
              2);
    // Ranks start at 0, so the second result has rank 1.
    EXPECT_EQ(*guard->query_int64("SELECT rank FROM recall_impressions WHERE rid = 'b'"), 1);
  }
  // Both spellings normalise to "hello world" and the calls add up in one row: count 2, and 2 + 1
  // = 3 results.
  ASSERT_TRUE(db_->record_recall_demand(std::string(" "), "Hello  World", 0.5, 2).ok());
  ASSERT_TRUE(db_->record_recall_demand(std::string(" "), "hello world", 0.25, 1).ok());
  auto guard = db_->conn();
  EXPECT_EQ(*guard->query_int64("SELECT count FROM recall_demand WHERE namespace = 'default' AND "
                                "query_norm = 'hello world' AND sum_results = 3"),
            2);
}

using RecallStampTest = testing_support::RandomVectorStoreTest<8>;

// A recall that reinforces nothing stamps from what hydration read; one that
// reinforces stamps from the memories as reinforcement left them.
TEST_F(RecallStampTest, AgedStampReadsTheMemoriesAsTheRecallLeavesThem) {
  std::mt19937_64 rng(9);
  std::vector<std::string> rids;
  for (int i = 0; i < 6; ++i) rids.push_back(record(rng));
  // Moves all six memories back by 100 days, past the age at which the warning starts.
  ASSERT_TRUE(db_->conn()->exec("UPDATE memories SET created_at = created_at - 100 * 86400").ok());
  // Accessed once: aged until the recall's own access makes it twice.
  ASSERT_TRUE(db_->conn()->exec("UPDATE memories SET access_count = 1 WHERE rid = '" + rids[0] + "'").ok());
  ASSERT_TRUE(db_->conn()->exec("UPDATE memories SET access_count = 5 WHERE rid = '" + rids[1] + "'").ok());
  const std::vector<float> q = testing_support::gaussian_vector(rng, kDim);
  // Runs the same query and returns the rids that carry the age warning. top_k equals the number
  // of memories, so all six come back and a missing rid means no warning, not a missing result.
  auto aged_rids = [&](bool skip_reinforce) {
    RecallArgs args;
    args.query_embedding = q;
    args.top_k = 6;
    args.skip_reinforce = skip_reinforce;
    auto results = db_->recall(args);
    EXPECT_TRUE(results.ok());
    std::set<std::string> aged;
    // An EXPECT does not stop the function, and an ASSERT cannot be used in a lambda that returns
    // a value, so the failed case leaves here before the results are read.
    if (!results.ok()) return aged;
    EXPECT_EQ(6u, results->size());
    for (const RecallResult& r : *results) {
      const bool warned = std::any_of(r.why_retrieved.begin(), r.why_retrieved.end(),
                                      [](const std::string& w) { return w.find("100d old") != std::string::npos; });
      EXPECT_EQ(warned, r.aged_last_verified.has_value()) << r.rid;
      if (warned) aged.insert(r.rid);
    }
    return aged;
  };
  // Builds the set of all memories but rids[1], whose five accesses exempt it. rids[0], accessed
  // once, still belongs to it.
  std::set<std::string> want(rids.begin() + 1, rids.end());
  want.erase(rids[1]);
  want.insert(rids[0]);
  // The recall without reinforcement has to run first, because the other one raises the access
  // counts that this expectation rests on.
  EXPECT_EQ(want, aged_rids(true));
  want.erase(rids[0]);  // reinforced to its second access
  // This recall adds one access to each result before stamping. rids[0] goes from one to two and
  // loses its warning, while the four memories not accessed before reach one and keep theirs.
  EXPECT_EQ(want, aged_rids(false));
}

}  // namespace
}  // namespace korvane
