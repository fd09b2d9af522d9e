// The store the knowledge graph's engine tests run on: a real in-memory
// store with helpers to seed memory rows, run SQL and build claim inputs.
// Shared by the tests of claims.cc and graph_ops.cc.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/store/store_fixtures_test.h"

namespace korvane {

inline constexpr std::size_t kGraphTestDim = 8;

class GraphStoreTest : public fixtures::MemoryStoreTest {
 protected:
  void SetUp() override { open_memory(kGraphTestDim); }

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
};

}  // namespace korvane
