// Opening an engine for the Python layer and the worker threads that run
// beside it.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/oplog/materializer.h"
#include "py_engine/engine_object.h"

namespace korvane::py {

bool no_embedded_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

Result<std::shared_ptr<KorvaneDB>> open_engine(
    const std::string& path, std::uint64_t dim,
    const std::optional<std::vector<std::uint8_t>>& key) {
  if (key) {
    MasterKey master{};
    std::copy_n(key->begin(), std::min(key->size(), master.size()), master.begin());
    auto r = KorvaneDB::create_encrypted(path, dim, master);
    if (!r.ok()) return std::move(r).error();
    return std::shared_ptr<KorvaneDB>(std::move(r).value());
  }
  auto r = KorvaneDB::create(path, dim);
  if (!r.ok()) return std::move(r).error();
  return std::shared_ptr<KorvaneDB>(std::move(r).value());
}

AllWorkerGuards* start_workers(const std::shared_ptr<KorvaneDB>& engine) {
  if (!engine) return nullptr;
  return new AllWorkerGuards(spawn_all_workers(engine, recommended_worker_count()));
}

void stop_workers(AllWorkerGuards* workers) {
  // Each guard stops its thread and joins it; none of them needs the
  // interpreter lock, so joining while holding it cannot deadlock.
  delete workers;
}

}  // namespace korvane::py
