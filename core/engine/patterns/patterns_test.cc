/*
 * Checks the pattern miners and the pattern store against in-memory databases. The fixture opens a
 * new store for each test, and its helpers write memories through the record call or run raw SQL
 * where a test needs rows or damage set up directly. Miner tests plant a small data set and
 * compare the returned patterns with figures worked out by hand, while store tests pass handmade
 * patterns to upsert_pattern and read them back. One test compares a miner with a plain SQL
 * self-join on random graphs and bounds its cost in SQLite steps. The topic test runs on a plain
 * and on an encrypted store.
 */
#include "engine/patterns/patterns.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <random>
#include <tuple>

#include "base/unix_time.h"
#include "engine/consolidation/consolidation_test_support.h"
#include "engine/graph/graph_ops.h"
#include "engine/write/record.h"

namespace korvane::patterns {
namespace {

constexpr std::size_t kDim = testing_support::kSmallDim;
constexpr double kDay = 86400.0;
using testing_support::FixedEmbedder;
using testing_support::unit;

// The defaults describe a neutral memory, so a test names only the fields it depends on. Tests
// fill it with designated initializers, which C++ requires in declaration order, so moving a field
// here can break their build.
struct Rec {
  std::string text;
  std::vector<float> v = unit(1, 0, 0, 0);
  double created_at = 1.7e9;
  double valence = 0.0;
  std::string domain = "general";
  std::string type = "episodic";
  double importance = 0.5;
};

class PatternsTest : public ::testing::Test {
 protected:
  // Each test starts on an unencrypted store; a test that needs a key calls open again, which
  // replaces db_ before anything is recorded.
  void SetUp() override { open(std::nullopt); }

  // Returns void because the ASSERT macros of GoogleTest return from the enclosing function
  // without a value. A failed ASSERT here leaves only this helper, not the test that called it.
  void open(const std::optional<MasterKey>& key) {
    auto opened = key ? KorvaneDB::create_encrypted(":memory:", kDim, *key)
                      : KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
    ASSERT_TRUE(db_->set_embedder(std::make_shared<FixedEmbedder>()).ok());
  }

  // Uses EXPECT rather than ASSERT because it returns a value. A failed write marks the test as
  // failed and yields an empty rid.
  std::string record(const Rec& rec) {
    RecordRequest r;
    r.text = rec.text;
    r.embedding = rec.v;
    r.created_at = rec.created_at;
    r.valence = rec.valence;
    r.domain = rec.domain;
    r.memory_type = rec.type;
    r.importance = rec.importance;
    auto rid = db_->record_with_idempotency(r);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return rid.ok() ? *rid : std::string();
  }

  // The connection guard lives only for this call, so the next store call in the test can take the
  // connection itself.
  void exec(const std::string& sql) {
    ConnGuard g = db_->conn();
    Status s = g->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  // Returns -1 on failure, a value that no COUNT(*) can give, so a failed query cannot pass for a
  // real count.
  std::int64_t count(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto n = g->query_int64(sql);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }

  // Builds a pattern whose key is type and name, so raw("alice", 0.5) has the key
  // "entity_hub:alice". The evidence names r1 twice on purpose, to show that the join table keeps
  // one row per rid. The context leaves out the dedup_key, which the store adds when it inserts.
  static RawPattern raw(std::string key, double confidence, std::string type = "entity_hub") {
    RawPattern p;
    p.pattern_type = std::move(type);
    p.description = "about " + key;
    p.confidence = confidence;
    p.evidence_rids = {"r1", "r2", "r1"};
    p.entity_names = {key};
    p.dedup_key = p.pattern_type + ":" + key;
    p.context = {{"entity", key}};
    return p;
  }

  std::unique_ptr<KorvaneDB> db_;
};

// Bucket 0 is the hour in which the Unix epoch began, a Thursday at 0:00 UTC. Bucket 105 is 4 * 24
// + 9, four days later at 9:00, hence Monday. Negative and NaN times fall into bucket 0, and hour
// 168 wraps around to it.
TEST(PatternHelpersTest, HourOfWeekBucketsAndLabels) {
  EXPECT_EQ(hour_of_week(0.0), 0u);
  EXPECT_EQ(hour_of_week(-5000.0), 0u);
  EXPECT_EQ(hour_of_week(std::nan("")), 0u);
  EXPECT_EQ(hour_of_week(105 * 3600.0 + 3599.9), 105u);
  EXPECT_EQ(hour_of_week(168 * 3600.0), 0u);
  EXPECT_EQ(bucket_label(0), "Thursday 0:00");
  EXPECT_EQ(bucket_label(105), "Monday 9:00");
  EXPECT_EQ(bucket_label(167), "Wednesday 23:00");
}

TEST(PatternHelpersTest, SampleShares) {
  // For sizes 15 and 10 the shares add up to the size (7 + 4 + 4 and 5 + 3 + 2). For 0, 1 and 2
  // each share is still 1, so their sum of 3 exceeds the size asked for.
  const std::pair<std::size_t, std::array<std::size_t, 3>> cases[] = {
      {15, {7, 4, 4}}, {0, {1, 1, 1}}, {1, {1, 1, 1}}, {2, {1, 1, 1}}, {10, {5, 3, 2}}};
  for (const auto& [s, want] : cases) {
    const SampleShares got = sample_shares(s);
    EXPECT_EQ((std::array<std::size_t, 3>{got.importance, got.recency, got.random}), want) << s;
  }
}

TEST_F(PatternsTest, UpsertConfirmsByKeyAndExpiryMakesRoomForANewRow) {
  const double t = 1.7e9;
  ASSERT_TRUE(*upsert_pattern(*db_, raw("alice", 0.5), t));
  // The weaker confidence of 0.4 must not lower the stored 0.5, while the later 0.7 raises it.
  // Both calls return false because they confirm the row instead of adding one.
  EXPECT_FALSE(*upsert_pattern(*db_, raw("alice", 0.4), t + 10));
  EXPECT_FALSE(*upsert_pattern(*db_, raw("alice", 0.7), t + 20));
  auto listed = get_patterns(*db_, std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const Pattern& p = listed->front();
  EXPECT_EQ(p.occurrence_count, 3);
  EXPECT_EQ(p.confidence, 0.7);
  EXPECT_EQ(p.first_seen, t);
  EXPECT_EQ(p.last_confirmed, t + 20);
  // The stored context is the one from raw plus the dedup_key, which the probe of the next upsert
  // reads.
  EXPECT_EQ(p.context, (nlohmann::json{{"dedup_key", "entity_hub:alice"}, {"entity", "alice"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pattern_evidence"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pattern_entities WHERE entity_name = 'alice'"), 1);
  // Three upserts leave one log row, since only the insert is logged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert' AND target_rid = '" +
                  p.pattern_id + "'"),
            1);

  // The age test is strict: at exactly kStaleAfterSecs since the last confirmation the pattern
  // stays active, and one second later it expires.
  EXPECT_EQ(*expire_stale_patterns(*db_, t + 20 + kStaleAfterSecs, kStaleAfterSecs), 0u);
  EXPECT_EQ(*expire_stale_patterns(*db_, t + 21 + kStaleAfterSecs, kStaleAfterSecs), 1u);
  // The stale row no longer matches the probe, which looks at active rows only, so the same key
  // gives a second row whose count starts again at 1.
  EXPECT_TRUE(*upsert_pattern(*db_, raw("alice", 0.5), t + 30 * kDay + 100));
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns WHERE status = 'stale'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns WHERE status = 'active' AND occurrence_count = 1"), 1);
}

// The probe must find a stored key whatever bytes it holds, and tell apart
// two keys that agree up to a NUL.
TEST_F(PatternsTest, UpsertFindsKeysHoldingNulBytes) {
  const double t = 1.7e9;
  // The explicit length of 10 keeps the NUL and the four letters after it; without it the string
  // would end at "Alpha".
  const std::string nul_name("Alpha\0Beta", 10);
  // The order matters: the longer name is stored first, so the probe for "Alpha" can meet a row
  // that agrees with it up to the NUL and must pass it over. The last name is a lone NUL, whose
  // key shortens to the bare type prefix.
  for (const std::string& name : {nul_name, std::string("Alpha"), std::string("\0", 1)}) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_TRUE(*upsert_pattern(*db_, raw(name, 0.5), t));
    EXPECT_FALSE(*upsert_pattern(*db_, raw(name, 0.5), t + 1));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns WHERE occurrence_count = 2"), 3);
}

TEST_F(PatternsTest, GetPatternsFiltersAndOrdersByConfidence) {
  const double t = now_secs();
  ASSERT_TRUE(upsert_pattern(*db_, raw("a", 0.2), t).ok());
  ASSERT_TRUE(upsert_pattern(*db_, raw("b", 0.9), t).ok());
  ASSERT_TRUE(upsert_pattern(*db_, raw("c", 0.5, "co_occurrence"), t).ok());
  // Damages one row by hand, to show that unreadable JSON in these columns gives an empty list and
  // an empty object instead of failing the whole read.
  exec("UPDATE patterns SET status = 'stale', evidence_rids = 'not json', context = '{' "
       "WHERE description = 'about a'");
  auto all = get_patterns(*db_, std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].description, "about b");
  EXPECT_EQ((*all)[2].description, "about a");
  EXPECT_TRUE((*all)[2].evidence_rids.empty());
  EXPECT_EQ((*all)[2].context, nlohmann::json::object());
  // Both filters apply together: "a" is a hub but stale, "c" is active but of another type, so
  // only "b" remains.
  auto hubs = get_patterns(*db_, std::string("entity_hub"), std::string("active"), 50);
  ASSERT_TRUE(hubs.ok());
  ASSERT_EQ(hubs->size(), 1u);
  EXPECT_EQ((*hubs)[0].description, "about b");
  auto stale = get_patterns(*db_, std::nullopt, std::string("stale"), 50);
  EXPECT_EQ(stale->size(), 1u);
  EXPECT_EQ(get_patterns(*db_, std::nullopt, std::nullopt, 1)->size(), 1u);
}

// alice reaches x1 to x6 and bob x1 to x4, so they share four destinations. That gives the pair a
// confidence of 0.4, and a minimum of five leaves no pair.
TEST_F(PatternsTest, GraphMinersFindSharedDestinationsAndHubs) {
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(relate(*db_, "alice", "x" + std::to_string(i), "knows", 1.0).ok());
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(relate(*db_, "bob", "x" + std::to_string(i), "knows", 1.0).ok());
  auto pairs = mine_co_occurrence(*db_, 3);
  ASSERT_TRUE(pairs.ok()) << pairs.error().message();
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ((*pairs)[0].description, "'alice' and 'bob' frequently appear together (4 shared connections)");
  EXPECT_DOUBLE_EQ((*pairs)[0].confidence, 0.4);
  EXPECT_EQ((*pairs)[0].dedup_key, "co_occurrence:alice,bob");
  EXPECT_TRUE(mine_co_occurrence(*db_, 5)->empty());

  auto hubs = mine_entity_hubs(*db_, 4);
  ASSERT_TRUE(hubs.ok());
  ASSERT_EQ(hubs->size(), 2u);
  EXPECT_EQ((*hubs)[0].description, "'alice' is a central entity with 6 connections");
  // Hub confidence is relative to the largest hub found: alice has 6 of 6 connections, bob 4 of 6.
  EXPECT_DOUBLE_EQ((*hubs)[0].confidence, 1.0);
  EXPECT_DOUBLE_EQ((*hubs)[1].confidence, 4.0 / 6.0);
}

// The pairs the miner must report: every two sources with the live
// destinations they share, most first, then by the two names, as one
// self-join of the edges computes them.
std::vector<std::tuple<std::string, std::string, std::int64_t>> joined_pairs(
    KorvaneDB& db, std::int64_t min_shared) {
  ConnGuard g = db.conn();
  // The condition e1.src < e2.src yields each pair once and never pairs a source with itself.
  // DISTINCT is needed because two sources may reach one destination through several relation
  // types, which would multiply the joined rows.
  auto st = g->prepare(
      "SELECT e1.src, e2.src, COUNT(DISTINCT e1.dst) AS shared FROM edges e1 JOIN edges e2 ON "
      "e1.dst = e2.dst AND e1.src < e2.src WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 GROUP "
      "BY e1.src, e2.src HAVING shared >= ?1 ORDER BY shared DESC LIMIT 20");
  std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
  if (!st.ok() || !st->bind_int64(1, min_shared).ok()) {
    ADD_FAILURE() << "the self-join did not prepare";
    return out;
  }
  for (auto row = st->step(); row.ok() && *row; row = st->step()) {
    out.emplace_back(st->column_text(0), st->column_text(1), st->column_int64(2));
  }
  return out;
}

std::vector<std::tuple<std::string, std::string, std::int64_t>> mined_pairs(
    KorvaneDB& db, std::int64_t min_shared) {
  auto found = mine_co_occurrence(db, min_shared);
  EXPECT_TRUE(found.ok()) << found.error().message();
  std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
  // Reduces each pattern to the same triple that joined_pairs returns, so the two vectors compare
  // directly, order included.
  for (const RawPattern& p : *found) {
    out.emplace_back(p.entity_names[0], p.entity_names[1],
                     p.context["shared_count"].get<std::int64_t>());
  }
  return out;
}

// The miner answers as the self-join does, ties included, while its cost
// grows with the edges, not with the pairs of sources of one destination
// (counted in SQLite VM steps, which unlike time do not depend on the
// machine).
TEST_F(PatternsTest, CoOccurrenceAnswersAsTheSelfJoinAtACostLinearInTheEdges) {
  // These names differ only in case or hold multi-byte characters, so a miner that ordered names
  // differently from SQL would give other pairs or another order.
  const std::vector<std::string> names = {
      "alpha", "Beta", "beta", "\xce\xa9mega", "e\xcc\x81", "Zed"};
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    // The standard fixes the output of mt19937 for a given seed, so the seed in the trace is
    // enough to rebuild a failing graph.
    std::mt19937 rng(seed);
    exec("DELETE FROM claims");
    const std::size_t sources = 4 + rng() % 40;
    const std::size_t dsts = 2 + rng() % 10;
    const std::size_t edges = rng() % 300;
    for (std::size_t i = 0; i < edges; ++i) {
      const std::size_t s = rng() % (sources + names.size());
      // Multiplying by 7919 modulo 1000 gives distinct numbers for these small values but
      // scrambles their order: 1 becomes S919 and 2 becomes S838. The order of the names thus does
      // not follow the order of the draws.
      const std::string src =
          s < sources ? "S" + std::to_string(s * 7919 % 1000) : names[s - sources];
      const std::string dst = "D" + std::to_string(rng() % dsts);
      const std::string rel = "r" + std::to_string(rng() % 3);
      // About one edge in eight is tombstoned, and neither side may count it.
      const char* tombstoned = rng() % 8 == 0 ? "1" : "0";
      exec("INSERT OR IGNORE INTO claims (claim_id, src, dst, rel_type, created_at, tombstoned) "
           "VALUES ('c" + std::to_string(i) + "', '" + src + "', '" + dst + "', '" + rel +
           "', 1, " + tombstoned + ")");
    }
    // A joined pair shares at least one destination by construction, so -1 and 0 must give the
    // same answer as 1.
    for (std::int64_t min_shared : {-1, 0, 1, 2, 3, 5}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", min_shared " + std::to_string(min_shared));
      EXPECT_EQ(mined_pairs(*db_, min_shared), joined_pairs(*db_, min_shared));
    }
  }

  // Puts every source on one destination, the worst case for a self-join: 500 sources make 124,750
  // pairs and 2000 make 1,999,000.
  const auto steps_for = [&](int sources, std::int64_t min_shared) {
    exec("DELETE FROM claims");
    exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
         std::to_string(sources) +
         ") INSERT INTO claims (claim_id, src, dst, rel_type, created_at) SELECT 'c' || i, "
         "'Person' || i, 'Acme', 'works_at', 1 FROM c");
    std::int64_t steps = 0;
    const auto count_step = [](void* n) -> int {
      ++*static_cast<std::int64_t*>(n);
      return 0;
    };
    // SQLite calls the handler about once per 100 VM instructions, so steps counts hundreds. A
    // return value of 0 lets the statement go on; any other would interrupt it.
    sqlite3_progress_handler(db_->conn()->raw(), 100, count_step, &steps);
    EXPECT_TRUE(mine_co_occurrence(*db_, min_shared).ok());
    // The handler holds a pointer to the local steps, so it must be removed before this function
    // returns and later statements run.
    sqlite3_progress_handler(db_->conn()->raw(), 0, nullptr, nullptr);
    return steps;
  };
  for (std::int64_t min_shared : {1, 3}) {
    const std::int64_t small = steps_for(500, min_shared);
    const std::int64_t large = steps_for(2000, min_shared);
    // Four times the sources should cost about four times the steps, while work per pair would
    // cost about sixteen times. The factor 6 leaves room for fixed costs and still tells the two
    // apart. If no steps were counted at all, 0 < 0 would fail too.
    EXPECT_LT(large, 6 * small) << "min_shared " << min_shared << ": " << small
                                << " steps for 500 sources, " << large << " for 2000";
  }
}

TEST_F(PatternsTest, TemporalMinerFindsTheBusyHour) {
  const double monday_nine = 105 * 3600.0;
  for (int i = 0; i < 20; ++i) {
    // Each event is one week and one second after the last, so all twenty stay inside the same
    // hour of the week, at most 19 seconds past nine.
    record({.text = "standup " + std::to_string(i), .created_at = monday_nine + i * 168 * 3600.0 + i,
            .valence = -0.5});
  }
  // Adds one memory to each of ten other hours, which brings the total to 30 without making a
  // second busy hour.
  for (int b = 0; b < 10; ++b) record({.text = "other", .created_at = b * 3600.0});
  auto found = mine_temporal_clusters(*db_, 3, 0.3);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const RawPattern& p = (*found)[0];
  EXPECT_EQ(p.description, "Memories cluster around Monday 9:00 (20 events) with negative emotional tone");
  // The expected value equals 1 - (30 / 168) / 20: an even spread of 30 memories would put about
  // 0.18 into each hour, against the 20 found here.
  EXPECT_NEAR(p.confidence, 0.991071, 1e-6);
  EXPECT_EQ(p.dedup_key, "temporal_cluster:105");
  EXPECT_EQ(p.evidence_rids.size(), 20u);
  EXPECT_EQ(p.context["label"], "Monday 9:00");
  // Fewer memories than three times the minimum: nothing.
  EXPECT_TRUE(mine_temporal_clusters(*db_, 11, 0.3)->empty());
}

TEST_F(PatternsTest, ValenceMinerComparesRecentWeeksWithTheBaseline) {
  const double now = now_secs();
  // Four recent memories at 0.6 stand against three older ones at 0.1, a shift of 0.50. The
  // baseline must leave out the recent ones; an average over all seven would give a smaller shift.
  for (int i = 0; i < 4; ++i) record({.text = "good", .created_at = now - kDay - i, .valence = 0.6});
  for (int i = 0; i < 3; ++i) record({.text = "meh", .created_at = now - 20 * kDay - i, .valence = 0.1});
  auto found = mine_valence_trends(*db_);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].description, "Emotional tone has shifted positive by 0.50 over recent weeks");
  EXPECT_NEAR((*found)[0].confidence, 0.5, 1e-9);
  EXPECT_EQ((*found)[0].dedup_key, "valence_trend:positive");
}

TEST_F(PatternsTest, BridgeMinerScoresEntitiesAcrossDomains) {
  std::vector<std::string> rids;
  for (const std::string domain : {"work", "family"}) {
    for (int i = 0; i < 3; ++i) rids.push_back(record({.text = "maria " + domain, .domain = domain}));
  }
  // The memory in the general domain is linked to maria as well, yet the result must stay at two
  // domains and six mentions.
  const std::string general = record({.text = "maria general"});
  for (const std::string& rid : rids) {
    exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + rid + "', 'maria')");
  }
  exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('" + general + "', 'maria')");
  // Fills the entity table up to 100 rows together with maria, so that the expected score rests on
  // a known number of entities.
  exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 99) "
       "INSERT INTO entities (name, first_seen, last_seen, mention_count) SELECT 'e' || i, 0, 0, 1 FROM c");
  // The mention_count of 9 differs from the six linked memories on purpose: the description must
  // report the links.
  exec("INSERT INTO entities (name, first_seen, last_seen, mention_count) VALUES ('maria', 0, 0, 9)");
  auto found = mine_entity_bridges(*db_, 2, 3);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const RawPattern& p = (*found)[0];
  EXPECT_EQ(p.description, "'maria' bridges 2 domains (6 total mentions)");
  // The confidence is one fifth of the bridge score checked below: 1.106284 / 5 = 0.221257.
  EXPECT_NEAR(p.confidence, 0.221257, 1e-6);
  EXPECT_NEAR(p.context["bridge_score"].get<double>(), 1.106284, 1e-6);
  EXPECT_EQ(p.context["domains"].size(), 2u);
  // maria spans only two domains, so a minimum of three finds nothing. A minimum of four mentions
  // fails as well, although there are six in total, since each domain holds three.
  EXPECT_TRUE(mine_entity_bridges(*db_, 3, 3)->empty());
  EXPECT_TRUE(mine_entity_bridges(*db_, 2, 4)->empty());
}

TEST_F(PatternsTest, CrossDomainMinerPairsNearbyMemoriesOfOtherDomains) {
  for (int i = 0; i < 3; ++i) {
    // The vectors differ by tiny amounts along separate axes, so each work memory is close to each
    // health memory. That allows nine pairs, more than the cap lets through.
    record({.text = "w" + std::to_string(i), .v = unit(1, 0.01f * i, 0, 0), .domain = "work"});
    record({.text = "h" + std::to_string(i), .v = unit(1, 0, 0.01f * i, 0), .domain = "health"});
  }
  record({.text = "g", .v = unit(1, 0, 0, 0.01f)});  // general: never a partner
  PatternConfig config;
  auto found = mine_cross_domain_patterns(*db_, config);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 3u);  // the pair cap of the one domain pair
  for (const RawPattern& p : *found) {
    EXPECT_EQ(p.pattern_type, "cross_domain");
    ASSERT_EQ(p.evidence_rids.size(), 2u);
    // The key puts the smaller rid first, so a pair gives the same key whichever memory the search
    // started from.
    EXPECT_EQ(p.dedup_key, "cross_domain:" + std::min(p.evidence_rids[0], p.evidence_rids[1]) + ":" +
                               std::max(p.evidence_rids[0], p.evidence_rids[1]));
    // N = 7, both domains of size 3: surprise = 1 - 9/49.
    EXPECT_NEAR(p.context["domain_surprise"].get<double>(), 1.0 - 9.0 / 49.0, 1e-12);
    EXPECT_NE(p.context["domain_a"], p.context["domain_b"]);
  }
  config.cross_domain_pair_cap = 0;
  EXPECT_TRUE(mine_cross_domain_patterns(*db_, config)->empty());
}

// Runs whole passes over one unchanged graph: the second pass must find the same keys and confirm
// all three rows without adding log entries.
TEST_F(PatternsTest, MiningTwiceConfirmsInsteadOfDuplicating) {
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(relate(*db_, "alice", "x" + std::to_string(i), "knows", 1.0).ok());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(relate(*db_, "bob", "x" + std::to_string(i), "knows", 1.0).ok());
  PatternConfig config;
  config.run_cross_domain = false;
  auto first = mine_patterns(*db_, config);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->inserted, 3u);  // one pair, two hubs
  EXPECT_EQ(first->updated, 0u);
  auto second = mine_patterns(*db_, config);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->inserted, 0u);
  EXPECT_EQ(second->updated, 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns WHERE occurrence_count = 2"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'pattern_upsert'"), 3);

  // The cap cuts the joined list before anything is stored, and the co-occurrence miner runs
  // first, so its pair is the one that survives.
  config.max_patterns = 1;
  exec("DELETE FROM patterns");
  auto capped = mine_patterns(*db_, config);
  EXPECT_EQ(capped->inserted, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patterns WHERE pattern_type = 'co_occurrence'"), 1);
  // A cap of 0 stores and confirms nothing, yet the expiry step still runs and retires the one
  // row, whose last confirmation was set back to the epoch.
  config.max_patterns = 0;
  exec("UPDATE patterns SET last_confirmed = 0");
  auto none = mine_patterns(*db_, config);
  EXPECT_EQ(none->inserted + none->updated, 0u);
  EXPECT_EQ(none->expired, 1u);
}

class TopicMinerTest : public PatternsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TopicMinerTest, RecurringTopicIsNamedWithoutLeakingSealedText) {
  const bool encrypted = GetParam();
  if (encrypted) {
    MasterKey key{};
    key.fill(7);
    open(key);
  }
  const double now = now_secs();
  std::vector<std::string> rids;
  for (int i = 0; i < 5; ++i) {
    // The five memories lie two days apart, which gives the span of 8 days in the description. The
    // third is the most important one and is expected to name the topic.
    rids.push_back(record({.text = "marathon training week " + std::to_string(i),
                           .v = unit(1, 0.02f * i, 0, 0),
                           .created_at = now - i * 2 * kDay,
                           .importance = i == 2 ? 0.9 : 0.5}));
  }
  auto found = mine_topic_clusters(*db_, 0.55, 30.0);
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const RawPattern& p = (*found)[0];
  EXPECT_EQ(p.confidence, 1.0);
  EXPECT_EQ(p.evidence_rids.size(), 5u);
  std::vector<std::string> sorted = rids;
  std::sort(sorted.begin(), sorted.end());
  // The key lists the rids in sorted order, so it does not depend on the order in which the
  // cluster was gathered.
  EXPECT_EQ(p.dedup_key, "topic_cluster:" + sorted[0] + "," + sorted[1] + "," + sorted[2] + "," +
                             sorted[3] + "," + sorted[4]);
  const std::string prefix = "Recurring topic (5 memories over 8 days): ";
  if (encrypted) {
    // In an encrypted store the description carries the rid of the naming memory in place of its
    // text, and the context must not show the text either.
    EXPECT_EQ(p.description, prefix + rids[2]);
    EXPECT_EQ(p.context.dump().find("marathon"), std::string::npos);
  } else {
    EXPECT_EQ(p.description, prefix + "marathon training week 2");
    EXPECT_EQ(p.context["summary"], "marathon training week 2");
  }
  // Four memories are not a topic.
  exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + rids[0] + "'");
  EXPECT_TRUE(mine_topic_clusters(*db_, 0.55, 30.0)->empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, TopicMinerTest, ::testing::Bool());

}  // namespace
}  // namespace korvane::patterns
