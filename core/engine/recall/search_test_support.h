// Helpers shared by the tests of the search state, the indexes, the stored
// vectors and the workers: a scratch folder per test, a scripted embedder,
// and direct inserts of memory and chunk rows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/vector_bytes.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/write/record.h"

namespace korvane::testing_support {

namespace fs = std::filesystem;

// An embedder whose vectors a test scripts. By default a text's vector is a
// deterministic function of its bytes.
class ScriptedEmbedder final : public Embedder {
 public:
  using Fn = std::function<Result<Vector>(std::string_view)>;

  ScriptedEmbedder(std::size_t dim, std::optional<std::string> fingerprint,
                   std::optional<std::string> name = std::nullopt, Fn fn = nullptr)
      : dim_(dim), fingerprint_(std::move(fingerprint)), name_(std::move(name)), fn_(std::move(fn)) {}

  Result<Vector> embed(std::string_view text) const override {
    if (fn_) return fn_(text);
    return text_vector(dim_, text);
  }
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const override {
    std::vector<Vector> out;
    for (const std::string& t : texts) {
      KV_ASSIGN_OR_RETURN(Vector v, embed(t));
      out.push_back(std::move(v));
    }
    return out;
  }
  std::size_t dim() const override { return dim_; }
  std::optional<std::string> fingerprint() const override { return fingerprint_; }
  std::optional<std::string> name() const override { return name_; }

  // Every byte of the text moves the vector.
  static Vector text_vector(std::size_t dim, std::string_view text) {
    Vector v(dim, 0.0f);
    for (std::size_t i = 0; i < text.size(); ++i) {
      v[(i * 31 + static_cast<unsigned char>(text[i])) % dim] += 1.0f + static_cast<float>(i % 7);
    }
    if (dim > 0) v[0] += 1.0f;
    return v;
  }

 private:
  std::size_t dim_;
  std::optional<std::string> fingerprint_;
  std::optional<std::string> name_;
  Fn fn_;
};

// A unit vector of `dim` floats whose direction depends on `seed`.
inline std::vector<float> seeded_vector(std::size_t dim, std::uint32_t seed) {
  std::vector<float> v(dim);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  double norm = 0;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(static_cast<double>(x % 20000) / 10000.0 - 1.0);
    norm += static_cast<double>(f) * f;
  }
  for (float& f : v) f = static_cast<float>(f / std::sqrt(norm));
  return v;
}

// `n` floats drawn from the standard normal distribution.
inline std::vector<float> gaussian_vector(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// An engine over a store in memory of width `Dim`, and a writer of memories
// with random vectors.
template <std::size_t Dim>
class RandomVectorStoreTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kDim = Dim;

  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }

  std::string record(std::mt19937_64& rng) {
    RecordRequest req;
    req.text = "memory";
    req.embedding = gaussian_vector(rng, kDim);
    auto rid = db_->record(req);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return rid.ok() ? *rid : std::string();
  }

  std::unique_ptr<KorvaneDB> db_;
};

struct MemoryRow {
  std::string rid;
  std::optional<Bytes> embedding;
  std::string tier = "hot";
  std::string status = "active";
  std::optional<std::int64_t> generation;
};

inline void insert_memory(db::Connection& conn, const MemoryRow& row) {
  auto stmt = conn.prepare(
      "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
      "storage_tier, consolidation_status, embedding_generation) VALUES (?1, 'text', ?2, 1.0, "
      "1.0, 1.0, ?3, ?4, ?5)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message();
  ASSERT_TRUE(stmt->bind_text(1, row.rid).ok());
  ASSERT_TRUE(stmt->bind_blob(2, row.embedding).ok());
  ASSERT_TRUE(stmt->bind_text(3, row.tier).ok());
  ASSERT_TRUE(stmt->bind_text(4, row.status).ok());
  ASSERT_TRUE(stmt->bind_int64(5, row.generation).ok());
  Status ran = stmt->run();
  ASSERT_TRUE(ran.ok()) << ran.error().message();
}

inline void insert_chunk(db::Connection& conn, const std::string& rid, std::int64_t idx,
                         const Bytes& embedding) {
  auto stmt = conn.prepare(
      "INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message();
  ASSERT_TRUE(stmt->bind_text(1, rid).ok());
  ASSERT_TRUE(stmt->bind_int64(2, idx).ok());
  ASSERT_TRUE(stmt->bind_blob(3, embedding.data(), embedding.size()).ok());
  ASSERT_TRUE(stmt->run().ok());
}

// A fresh folder per test, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kv_search_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / "store.db").string(); }

  std::unique_ptr<KorvaneDB> open_store(std::size_t dim, const std::string& p = "") {
    auto db = KorvaneDB::create(p.empty() ? path() : p, dim);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Runs `fill` on a plain connection to the store file, outside any engine.
  void with_file(const std::function<void(db::Connection&)>& fill) {
    auto conn = db::Connection::open(path());
    ASSERT_TRUE(conn.ok());
    fill(*conn);
  }

  fs::path dir_;
};

}  // namespace korvane::testing_support
