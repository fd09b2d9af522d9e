// Importance calibration against the namespace's history, the running
// average it reads, and the use-it-or-lose-it recalibration pass (importance.cc;
// the pure rules are base/calibration.h).
//
// The per-namespace averages live in `namespace_importance_stats` and grow
// with every write; nothing resets them. Neither calibration nor
// recalibration writes an operation-log row, so neither is replicated.
//
// Thread safety: the functions here run on a connection the caller holds
// (the write connection, under its mutex).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

// The importance to store for the raw importance `raw`, from the namespace's
// average before this write. A missing statistics row is no error.
Result<double> calibrated_importance_on(db::Connection& conn, std::string_view ns, double raw);

// Folds one write's raw importance into its namespace's average, inside the
// writer's transaction: the first write sets it, later ones move it by 0.15.
Status advance_importance_stats_in_tx(db::Connection& conn, std::string_view ns, double raw);

// The same two steps for the items of one batch: each namespace's average
// is read once, the advances are folded in, in call order, in memory (a
// calibration sees the advances made before it, as with the statements),
// and `write` stores each average the batch moved as that many single
// advances would have left it. Belongs to one writer, on the connection it
// holds, within one transaction.
class BatchImportance {
 public:
  BatchImportance();
  ~BatchImportance();
  BatchImportance(const BatchImportance&) = delete;
  BatchImportance& operator=(const BatchImportance&) = delete;

  Result<double> calibrated(db::Connection& conn, std::string_view ns, double raw);
  Status advance(db::Connection& conn, std::string_view ns, double raw);
  Status write(db::Connection& conn);

 private:
  struct Entry;
  // By resolved namespace.
  using Entries = std::map<std::string, std::unique_ptr<Entry>, std::less<>>;
  Result<Entries::iterator> entry(db::Connection& conn, std::string_view ns);

  Entries entries_;
};

}  // namespace korvane
