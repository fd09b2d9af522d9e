/*
 * Runs the upkeep passes over small in-memory stores, then checks their reports against the rows
 * they leave. Rows go in through SQL so they can start damaged, and stored text, vector, tier and
 * audit rows are read back once the pass has returned. The scripted embedder derives a vector from
 * the text alone, so comparing vectors shows which text was embedded. A test interferes with a
 * running pass through hook_, which the embedder calls before it returns each vector, so the hook
 * has to be set before the pass starts.
 */
#include "engine/upkeep/upkeep.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/sanitize.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/recall/search_test_support.h"
#include "engine/store/store_fixtures_test.h"
#include "engine/store/storage.h"
#include "engine/upkeep/fact_split.h"

namespace korvane {
namespace {

using testing_support::ScriptedEmbedder;

constexpr std::size_t kDim = 8;
// Joined directly to a text with no separator, so the expected cut is exactly kMarkup.size() bytes
// and the cleaned text is exactly what stood before it.
const std::string kMarkup = "</text>\n<invoke name=\"search\">\n<parameter name=\"q\">x</parameter>";

// An in-memory store whose embedder runs `hook` (a test's interleaving) on
// every text it embeds.
class UpkeepTest : public fixtures::MemoryStoreTest {
 protected:
  void SetUp() override { open(std::nullopt); }

  // Returns void because the ASSERT macros need it. SetUp opens a plain store through here, and a
  // test that wants encryption calls it again with a key before adding rows.
  void open(const std::optional<MasterKey>& key) {
    open_memory(kDim, key);
    // A fatal failure inside open_memory only leaves that helper, so without this check the code
    // would go on to use db_ after a failed open.
    if (HasFatalFailure()) return;
    auto embedder = std::make_shared<ScriptedEmbedder>(
        kDim, "fp-scripted", "scripted", [this](std::string_view text) -> Result<Vector> {
          // hook_ stays empty until a test sets it, and calling an empty std::function throws. An
          // error from the hook becomes the embedder's own error, which is how a test makes one
          // embedding fail.
          if (hook_) KV_TRY(hook_(text));
          return ScriptedEmbedder::text_vector(kDim, text);
        });
    ASSERT_TRUE(db_->set_embedder(embedder).ok());
  }

  // Returns the stored bytes undecoded, so a test can tell raw floats from a zstd frame; none
  // means the column is NULL. The row must exist.
  std::optional<Bytes> blob(const std::string& rid) {
    ConnGuard g = db_->conn();
    auto st = g->prepare("SELECT embedding FROM memories WHERE rid = ?1");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind_text(1, rid).ok());
    EXPECT_TRUE(st->step().value());
    return st->column_opt_blob(0);
  }
  std::string column(const std::string& rid, const std::string& col) {
    ConnGuard g = db_->conn();
    // A column name cannot be bound as a parameter, so it is joined into the SQL; callers pass
    // literals only.
    auto st = g->prepare("SELECT " + col + " FROM memories WHERE rid = ?1");
    EXPECT_TRUE(st->bind_text(1, rid).ok());
    EXPECT_TRUE(st->step().value());
    return st->column_text(0);
  }

  // A memory row written with SQL, so it can hold what the write path never
  // stores (markup, a missing or short vector, a cold frame).
  void add(const std::string& rid, const std::string& text, std::optional<Bytes> vector,
           const std::string& tier = "hot", const std::string& status = "active",
           const std::string& type = "episodic", double importance = 0.5) {
    // Values are stored exactly as given. On an encrypted store the caller must therefore seal the
    // text and the vector first, and a vector of none leaves the embedding missing.
    ConnGuard g = db_->conn();
    auto st = g->prepare(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
        "storage_tier, consolidation_status, type, importance) VALUES (?1, ?2, ?3, 1, 1, 1, ?4, "
        "?5, ?6, ?7)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, rid).ok());
    ASSERT_TRUE(st->bind_text(2, text).ok());
    ASSERT_TRUE(st->bind_blob(3, vector).ok());
    ASSERT_TRUE(st->bind_text(4, tier).ok());
    ASSERT_TRUE(st->bind_text(5, status).ok());
    ASSERT_TRUE(st->bind_text(6, type).ok());
    ASSERT_TRUE(st->bind_double(7, importance).ok());
    ASSERT_TRUE(st->run().ok());
  }
  static Bytes hot(std::string_view text) {
    return serialize_f32(ScriptedEmbedder::text_vector(kDim, text));
  }
  // Builds the frame without an encryption provider, so it fits only the tests that run on the
  // plain store.
  static Bytes cold(std::string_view text) {
    return *cold_vector_blob(ScriptedEmbedder::text_vector(kDim, text), nullptr);
  }
  // Publishes the same state under the next generation, as an embedder swap
  // or a re-embedding cutover would.
  void bump_generation() {
    // Changes a copy and publishes that, leaving the current state untouched for whoever still
    // holds it. The embedder stays the same, so the generation is the only thing a pass can
    // notice.
    auto next = std::make_shared<SearchState>(*db_->search_state());
    next->generation += 1;
    ASSERT_TRUE(db_->try_publish_search_state(next).ok());
  }

  std::function<Status(std::string_view)> hook_;
};

TEST_F(UpkeepTest, RepairRewritesMarkedRowsInTheirTierAndASecondRunFindsNothing) {
  add("r1", "hot answer" + kMarkup, hot("stale"));
  add("r2", "cold answer" + kMarkup, cold("stale"), "cold");
  add("r3", "clean text", hot("clean text"));
  // Tombstoned rows are outside the scan: four rows are added but three are scanned, and this one
  // keeps its markup to the end.
  add("r4", "forgotten" + kMarkup, hot("x"), "hot", "tombstoned");

  auto dry = repair_tool_call_artifacts(*db_, true);
  ASSERT_TRUE(dry.ok()) << dry.error().message();
  EXPECT_EQ(dry->scanned, 3u);
  EXPECT_EQ(dry->artifacts_found, 2u);
  EXPECT_EQ(dry->stripped_bytes, 2 * kMarkup.size());
  EXPECT_EQ(dry->sample_rids, (std::vector<std::string>{"r1", "r2"}));
  // Has to be checked before the real run, which creates the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'artifact_repair_audit'"), 0);

  auto real = repair_tool_call_artifacts(*db_, false);
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_EQ(real->repaired, 2u);
  EXPECT_EQ(real->stripped_bytes, 2 * kMarkup.size());
  EXPECT_EQ(column("r1", "text"), "hot answer");
  // The vector started as that of "stale", so equality here proves the cleaned text was embedded,
  // not merely that the text was cut.
  EXPECT_EQ(*blob("r1"), hot("hot answer"));
  // The cold row keeps its tier and gets the cold form, never raw floats.
  EXPECT_EQ(column("r2", "storage_tier"), "cold");
  const Bytes frame = *blob("r2");
  ASSERT_TRUE(has_zstd_magic(frame));
  EXPECT_EQ(*decompress_embedding(frame), ScriptedEmbedder::text_vector(kDim, "cold answer"));
  EXPECT_EQ(column("r4", "text"), "forgotten" + kMarkup);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_repair_audit"), 2);
  // Both audit rows carry one repaired_at value, so the rewrites of a single run can be grouped by
  // it.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT repaired_at) FROM artifact_repair_audit"), 1);
  // Only the tombstoned row still holds the markup in the full-text index.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories m JOIN memories_fts f ON f.rowid = m.rowid "
                  "WHERE memories_fts MATCH 'invoke' AND m.rid <> 'r4'"),
            0);
  // Finding r1 and r2 by "answer" shows their index entries were rewritten and not just removed;
  // r4 does not contain the word.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories m JOIN memories_fts f ON f.rowid = m.rowid "
                  "WHERE memories_fts MATCH 'answer'"),
            2);

  auto again = repair_tool_call_artifacts(*db_, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->artifacts_found, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_repair_audit"), 2);
}

TEST_F(UpkeepTest, RepairLeavesARowEditedWhileItWasEmbedded) {
  add("r1", "answer" + kMarkup, hot("x"));
  hook_ = [this](std::string_view text) -> Status {
    // Matching the cleaned text places this edit after the scan and before the apply step, where
    // the compare-and-set on the stored text must miss. The hook can write here because the pass
    // embeds with no lock held.
    if (text == "answer") exec("UPDATE memories SET text = 'edited by the host' WHERE rid = 'r1'");
    return ok_status();
  };
  auto report = repair_tool_call_artifacts(*db_, false);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->repaired, 0u);
  EXPECT_EQ(report->skipped_concurrent_modification, 1u);
  // Bytes count only when the rewrite lands, so a skipped row adds nothing and leaves no audit
  // row.
  EXPECT_EQ(report->stripped_bytes, 0u);
  EXPECT_EQ(column("r1", "text"), "edited by the host");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_repair_audit"), 0);
}

TEST_F(UpkeepTest, AVectorFromAReplacedEmbedderIsReportedNotWritten) {
  add("r1", "answer" + kMarkup, hot("x"));
  add("r2", "needs a vector", std::nullopt);
  hook_ = [this](std::string_view) -> Status {
    // Moves the generation during every embedding, so the comparison made after it can never match
    // the one made before.
    bump_generation();
    return ok_status();
  };
  auto repair = repair_tool_call_artifacts(*db_, false);
  ASSERT_TRUE(repair.ok()) << repair.error().message();
  EXPECT_EQ(repair->repaired, 0u);
  ASSERT_EQ(repair->errors.size(), 1u);
  EXPECT_EQ(repair->errors[0], (RepairError{"r1", std::string(kEmbedderChangedMessage)}));
  EXPECT_EQ(column("r1", "text"), "answer" + kMarkup);

  auto refresh = refresh_embeddings(*db_, std::nullopt, false);
  ASSERT_TRUE(refresh.ok()) << refresh.error().message();
  EXPECT_EQ(refresh->refreshed, 0u);
  // Only r2 is tried. The vector of r1 belongs to another text, but refresh looks at presence and
  // width, not at whether vector and text agree.
  ASSERT_EQ(refresh->errors.size(), 1u);
  EXPECT_EQ(refresh->errors[0].message, kEmbedderChangedMessage);
  EXPECT_FALSE(blob("r2").has_value());
}

TEST_F(UpkeepTest, RefreshCountsSoundColdRowsUsableAndWritesEachRowsForm) {
  add("a", "no vector", std::nullopt);
  // Seven floats where the store expects eight: present, but of the wrong width.
  add("b", "short vector", serialize_f32(std::vector<float>(kDim - 1, 0.5f)));
  // A compressed frame does not have the byte length of raw floats, so judging the width by blob
  // size alone would wrongly count this row as unusable.
  add("c", "sound cold", cold("sound cold"), "cold");
  add("d", "empty cold", std::nullopt, "cold");
  add("e", "sound hot", hot("sound hot"));

  auto dry = refresh_embeddings(*db_, std::nullopt, true);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->unusable_found, 3u);
  EXPECT_EQ(dry->sample_rids, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_FALSE(blob("a").has_value());

  auto real = refresh_embeddings(*db_, std::nullopt, false);
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_EQ(real->refreshed, 3u);
  EXPECT_EQ(*blob("a"), hot("no vector"));
  // The model name comes from the embedder's third constructor argument, so a refreshed row also
  // records which model made its vector.
  EXPECT_EQ(column("a", "embedding_model"), "scripted");
  ASSERT_TRUE(has_zstd_magic(*blob("d")));
  EXPECT_EQ(column("d", "storage_tier"), "cold");
  EXPECT_EQ(refresh_embeddings(*db_, std::nullopt, false)->unusable_found, 0u);
}

// An episode of `facts` sentences of 40 characters each, one per line.
std::string episode_text(int facts) {
  std::string text;
  for (int i = 0; i < facts; ++i) {
    // Counting from 1000 keeps the number at four digits, so each line is distinct and takes 12 +
    // 4 + 21 + 1 = 38 bytes. Twenty lines give 760, above the 500 the split tests pass as
    // min_chars but below kSplitDefaultMinChars.
    text += "Fact number " + std::to_string(1000 + i) + " of the long episode.\n";
  }
  return text;
}

TEST_F(UpkeepTest, SplitRetriesWithoutDuplicatesAndRetiresTheEpisodeOnce) {
  const std::string text = episode_text(20);  // 800 characters
  add("ep", text, hot(text));
  const auto facts = split::segment_into_atomic_facts(text, kSplitFactChars, kSplitMaxFacts);
  // The hook below reads facts[1], so fewer than two facts would index past the end.
  ASSERT_GE(facts.size(), 2u);
  bool fail_once = true;
  hook_ = [&](std::string_view t) -> Status {
    if (fail_once && t == facts[1]) {
      // Cleared before the error is returned, so the same fact embeds normally on the second run.
      fail_once = false;
      return Error::inference("embedder hiccup");
    }
    return ok_status();
  };
  auto first = split_oversized_episodes(*db_, false, 500);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->episodes_split, 0u);
  ASSERT_EQ(first->errors.size(), 1u);
  // Compares only the start of the message, because the rest carries the embedder's error. The
  // episode stays active after a partial split, which lets the next run pick it up again.
  EXPECT_EQ(first->errors[0].rfind("ep: child record failed: ", 0), 0u);
  EXPECT_EQ(column("ep", "consolidation_status"), "active");

  auto second = split_oversized_episodes(*db_, false, 500);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->episodes_split, 1u);
  // Equals the full fact count although the first run may already have written some children: the
  // idempotency keys return those, and the row and link counts below show none was stored twice.
  EXPECT_EQ(second->atomic_facts_created, facts.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE json_extract(metadata, '$.derived_from') "
                  "= 'ep'"),
            static_cast<std::int64_t>(facts.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_links WHERE target_rid = 'ep' AND link_type = "
                  "'derived_from'"),
            static_cast<std::int64_t>(facts.size()));
  EXPECT_EQ(column("ep", "consolidation_status"), "consolidated");
  // The retirement is the episode's own: the children and links carry the
  // split to a peer, and no operation names the episode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE target_rid = 'ep'"), 0);
  EXPECT_EQ(split_oversized_episodes(*db_, false, 500)->episodes_scanned, 0u);
}

TEST_F(UpkeepTest, SplitNeverRetiresAnEpisodeForgottenMeanwhile) {
  const std::string text = episode_text(20);
  add("ep", text, hot(text));
  hook_ = [this](std::string_view) -> Status {
    // Takes effect while the first child is being embedded, after the episode was selected as
    // active. Retirement must therefore check the status again, or it would turn a forgotten
    // episode into a consolidated one.
    exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'ep'");
    return ok_status();
  };
  auto report = split_oversized_episodes(*db_, false, 500);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->episodes_split, 0u);
  EXPECT_EQ(column("ep", "consolidation_status"), "tombstoned");
  ASSERT_FALSE(report->errors.empty());
  // Looks at the last error because the episode's own retirement comes after its children, which
  // may have reported errors of their own.
  EXPECT_EQ(report->errors.back(), "ep: no longer active; left as it is");
}

TEST_F(UpkeepTest, OnAnEncryptedStoreTheAuditKeepsSealedTextsAndCountsPlainBytes) {
  MasterKey key{};
  key.fill(7);
  open(key);
  const EncryptionProvider& sealer = *db_->encryption();
  const std::string plain = "sealed answer" + kMarkup;
  // Text and vector are sealed by hand because add() bypasses the write path.
  add("r1", *sealer.encrypt_string(plain), sealer.encrypt_bytes(hot("x")).value());

  auto report = repair_tool_call_artifacts(*db_, false);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->repaired, 1u);
  // Sealed text differs in length from plain text, so the count has to be taken on the decrypted
  // strings.
  EXPECT_EQ(report->stripped_bytes, kMarkup.size());
  // Taken only after the pass has returned, since the pass takes the write connection itself and
  // its caller may hold none.
  ConnGuard g = db_->conn();
  auto st = g->prepare("SELECT original_text, cleaned_text, stripped_bytes FROM artifact_repair_audit");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(*sealer.decrypt_string(st->column_text(0)), plain);
  // Rules out a cleaned text stored in the clear; the next check shows that it still decrypts to
  // the right words.
  EXPECT_NE(st->column_text(1), "sealed answer");
  EXPECT_EQ(*sealer.decrypt_string(st->column_text(1)), "sealed answer");
  EXPECT_EQ(st->column_int64(2), static_cast<std::int64_t>(kMarkup.size()));
}

}  // namespace
}  // namespace korvane
