// The answers of vector searches.
//
// A `Hit` names what the index holds: a memory's rid or one of its chunk keys
// ("{rid}#c{idx}"). An `IndexedHit` names a memory only, with the chunk whose
// vector was nearest (0 for the memory's own vector). Distances are cosine
// distances in [0, 2], nearest first in every list the vector code returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

struct Hit {
  std::string id;
  double distance = 0.0;

  bool operator==(const Hit&) const = default;
};

// A `Hit` whose id points into storage the caller keeps alive (an index it
// holds): a search that folds and trims hundreds of hits copies only the ids
// it keeps.
struct HitView {
  std::string_view id;
  double distance = 0.0;
};

struct IndexedHit {
  std::string rid;
  double distance = 0.0;
  std::uint32_t chunk = 0;

  bool operator==(const IndexedHit&) const = default;
};

}  // namespace korvane
