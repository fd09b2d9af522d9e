// A store for the conflict tests: an in-memory engine (optionally with a
// key) and small helpers that plant memories, claims and conflicts with SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/store/store_fixtures_test.h"
#include "engine/write/record.h"

namespace korvane {

class ConflictStoreFixture : public fixtures::MemoryStoreTest {
 protected:
  static constexpr std::size_t kDim = 8;

  void SetUp() override { open(std::nullopt); }

  void open(const std::optional<MasterKey>& key) { open_memory(kDim, key); }

  // A plaintext memory row (no vector).
  void add_memory(const std::string& rid, const std::string& body, double created_at = 1.0,
                  const std::string& ns = "default", const std::string& status = "active",
                  double importance = 0.5) {
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
         "consolidation_status, importance) VALUES ('" + rid + "', '" + body + "', " +
         std::to_string(created_at) + ", 1, 1, '" + ns + "', '" + status + "', " +
         std::to_string(importance) + ")");
  }

  // A memory written through the write path (sealed on an encrypted store).
  std::string record(const std::string& body, const std::string& ns = "default") {
    RecordRequest r;
    r.text = body;
    r.namespace_ = ns;
    r.embedding = unit(body.size());
    auto rid = db_->record(r);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return rid.ok() ? *rid : std::string();
  }

  // Op-log rows that are not a sealed envelope of Base64 text. A search of
  // the payloads for a plaintext word would be flaky: Base64 spells short
  // words by chance, and LIKE ignores case.
  std::int64_t unsealed_oplog_rows() {
    return count("SELECT COUNT(*) FROM oplog WHERE payload NOT GLOB 'ENCv1:*' "
                 "OR substr(payload, 7) GLOB '*[^A-Za-z0-9+/=]*'");
  }

  static std::vector<float> unit(std::size_t seed) {
    std::vector<float> v(kDim, 0.0f);
    v[seed % kDim] = 1.0f;
    return v;
  }

  // One claim row; `memory` empty stores NULL.
  void add_claim(const std::string& id, const std::string& src, const std::string& rel,
                 const std::string& dst, const std::string& memory,
                 const std::string& extractor = "agent_stated", double created_at = 1.0,
                 const std::string& ns = "default", int polarity = 1,
                 const std::string& valid_from = "NULL", const std::string& valid_to = "NULL",
                 const std::string& modality = "asserted") {
    const std::string mem = memory.empty() ? "NULL" : "'" + memory + "'";
    exec("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, extractor, "
         "source_memory_rid, namespace, polarity, valid_from, valid_to, modality) VALUES ('" +
         id + "', '" + src + "', '" + dst + "', '" + rel + "', " + std::to_string(created_at) +
         ", '" + extractor + "', " + mem + ", '" + ns + "', " + std::to_string(polarity) + ", " +
         valid_from + ", " + valid_to + ", '" + modality + "')");
  }
};

}  // namespace korvane
