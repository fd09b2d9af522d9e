// Recall capture: a debugging switch for ranking work.
//
// When `KORVANEDB_CAPTURE` is set (to a directory; the empty text means the
// working directory), every recall attempt appends snapshots of its
// candidate pool at fixed points of the pipeline to "capture_{pid}.jsonl" in
// that directory, one JSON object per line: {"data": payload, "inst": engine
// instance, "stage": name}. Every number in a payload is written as the bit
// pattern of its double, so offline tools can replay rankings exactly.
//
// Capture never changes a recall: it writes only when switched on, and every
// failure to write is ignored. The variable is read once per process, on
// first use.
//
// Stages, in pipeline order: "hnsw_pool", "lex_by_rid", "scored_pre_reserve",
// "pool_post_reserve_sorted", "mmr_step" (one per diversity pick), "final".
//
// Thread safety: any thread. Each line is appended with one write on its own
// file handle opened in append mode, so concurrent recalls never interleave
// within a line.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane {

class KorvaneDB;

namespace capture {

// True when the process captures; callers check it before building a payload.
bool enabled();

// Appends one line for `engine`'s stage. Never fails.
void emit(const KorvaneDB* engine, std::string_view stage, nlohmann::json data);

// A double's IEEE 754 bit pattern as 16 lowercase hexadecimal digits.
std::string bits_text(double v);

}  // namespace capture
}  // namespace korvane
