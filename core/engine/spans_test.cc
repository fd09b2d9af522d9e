// The spans the engine's operations run in: their names and targets, and
// that no span or event carries memory text or query text at info level.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/recall/recall.h"
#include "engine/recall/search_test_support.h"
#include "engine/write/record.h"

namespace korvane {
namespace {

constexpr std::size_t kDim = 8;
// Serves as both the stored text and the query text, so one search for its last word covers leaks
// of either, including partial ones.
const std::string kSecret = "the vault code is swordfish";

// Owns copies of its strings, so an entry stays valid after the sink call that produced it has
// returned.
struct Seen {
  LogKind kind;
  std::string target, message;
  std::vector<std::string> values;
};

class SpansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok());
    db_ = std::move(*opened);
    // Installed after the store is created, so records from opening it are not captured. The
    // lambda holds `this` and must be removed before the fixture is destroyed.
    set_log_sink(
        [this](const LogRecord& r) {
          Seen s{r.kind, std::string(r.target), std::string(r.message), {}};
          for (const LogField& f : r.fields) s.values.push_back(f.value);
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(std::move(s));
        },
        LogLevel::kInfo);
  }
  void TearDown() override {
    // The sink goes first, so that nothing logged while the store closes reaches the fixture.
    clear_log_sink();
    db_.reset();
  }
  // Takes `mu_` itself, and a `std::mutex` is not recursive, so the caller must not hold it.
  bool entered(const std::string& target, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Seen& s : seen_) {
      if (s.kind == LogKind::kSpanEnter && s.target == target && s.message == name) return true;
    }
    return false;
  }

  std::unique_ptr<KorvaneDB> db_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(SpansTest, OperationsRunInNamedSpansThatNeverCarryTexts) {
  RecordRequest request;
  request.text = kSecret;
  request.embedding = testing_support::seeded_vector(kDim, 1);
  auto rid = db_->record(request);
  ASSERT_TRUE(rid.ok()) << rid.error().message();
  RecallArgs args;
  // The same seed as the stored embedding gives an identical vector, so the query matches the
  // recorded memory exactly.
  const std::vector<float> query = testing_support::seeded_vector(kDim, 1);
  args.query_embedding = query;
  args.query_text = kSecret;
  ASSERT_TRUE(db_->recall(args).ok());
  ASSERT_TRUE(db_->get(*rid).ok());
  ASSERT_TRUE(db_->correct(*rid, std::nullopt, std::nullopt, 0.9, std::nullopt, "tune").ok());
  // The order matters: archiving comes before hydrating, and forgetting comes last because the
  // earlier steps need the memory.
  ASSERT_TRUE(db_->archive(*rid).ok());
  ASSERT_TRUE(db_->hydrate(*rid).ok());
  ASSERT_TRUE(db_->forget(*rid).ok());

  EXPECT_TRUE(entered("korvanedb::engine::record", "record"));
  EXPECT_TRUE(entered("korvanedb::engine::recall", "recall"));
  for (const char* name : {"get", "correct", "forget"}) {
    EXPECT_TRUE(entered("korvanedb::engine::lifecycle", name)) << name;
  }
  for (const char* name : {"archive", "hydrate"}) {
    EXPECT_TRUE(entered("korvanedb::engine::storage", name)) << name;
  }
  // Locked only now, since the `entered` calls above each take the same mutex.
  std::lock_guard<std::mutex> lock(mu_);
  for (const Seen& s : seen_) {
    for (const std::string& v : s.values) {
      EXPECT_EQ(v.find("swordfish"), std::string::npos) << s.target << " " << s.message;
    }
  }
}

}  // namespace
}  // namespace korvane
