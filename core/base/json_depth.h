// The deepest nesting of lists and objects a JSON value may have: the depth
// SQLite's JSON functions accept. Deeper values are refused on the way in,
// and the binding refuses to convert one on the way out, so no conversion
// recurses without a bound; a reader of values written elsewhere (a pack, a
// damaged file) treats a deeper one as malformed.
#pragma once

namespace korvane {

inline constexpr int kMaxJsonDepth = 1000;

// An operation-log payload holds the value a caller gave (a record's
// metadata, a correction's merge) as a member of its own object, one level
// down: a payload may nest one level deeper than any value the store
// accepts, so that every write the store took can be exported and applied.
inline constexpr int kMaxOpPayloadDepth = kMaxJsonDepth + 1;

}  // namespace korvane
