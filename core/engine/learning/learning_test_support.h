// A fixture shared by the learning family's tests: an in-memory store with
// raw SQL access, so a test can build the evidence ledger or the rollup log
// row by row and read back exactly what an operation wrote.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine.h"

namespace korvane::testing_support {

class LearningStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", 4);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }
  void exec(const std::string& sql) {
    auto st = db_->conn()->exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << sql;
  }
  // The first column of the first row as text; "<none>" for no row or NULL.
  std::string text(const std::string& sql) {
    auto v = db_->conn()->query_opt_text(sql);
    return v.ok() && *v ? **v : std::string("<none>");
  }
  std::unique_ptr<KorvaneDB> db_;
};

}  // namespace korvane::testing_support
