// The deepest nesting of lists and objects a JSON value may have: the depth
// SQLite's JSON functions accept. Deeper values are refused on the way in,
// and the binding refuses to convert one on the way out, so no conversion
// recurses without a bound; a reader of values written elsewhere (a pack, a
// damaged file) treats a deeper one as malformed.
#pragma once

namespace korvane {

inline constexpr int kMaxJsonDepth = 1000;

}  // namespace korvane
