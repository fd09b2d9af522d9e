// The store the knowledge graph's engine tests run on: a real in-memory
// store with helpers to seed memory rows, run SQL and build claim inputs.
// Shared by the tests of claims.cc and graph_ops.cc.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/graph/graph_ops.h"

namespace korvane {

inline constexpr std::size_t kGraphTestDim = 8;

class GraphStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kGraphTestDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
  }

  void exec(const std::string& sql) {
    ConnGuard g = db_->conn();
    ASSERT_TRUE(g->exec(sql).ok()) << sql << ": " << g->errmsg();
  }

  std::int64_t count(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto n = g->query_int64(sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }

  std::string text(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto v = g->query_opt_text(sql);
    return v.ok() && v->has_value() ? **v : std::string("<none>");
  }

  void add_memory(const std::string& rid, const std::string& body, const std::string& ns = "default",
                  const std::string& status = "active", const char* event_time = "NULL") {
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
         "consolidation_status, event_time_min) VALUES ('" + rid + "', '" + body +
         "', 1, 1, 1, '" + ns + "', '" + status + "', " + event_time + ")");
  }

  ClaimInput claim(std::string src, std::string rel, std::string dst) {
    ClaimInput c;
    c.src = std::move(src);
    c.rel_type = std::move(rel);
    c.dst = std::move(dst);
    c.extractor = std::string(kExtractorHeuristic);
    return c;
  }

  std::unique_ptr<KorvaneDB> db_;
};

}  // namespace korvane
