// Where each name is first mentioned in a text, for relation extraction.
//
// A name is mentioned where its lowercase form (`lowercase_per_char`) occurs
// as bytes in the lowercased text: no word boundaries, so "Al" is mentioned
// inside "Alice", and only the first occurrence counts. A name whose
// lowercase form is empty is never mentioned; names that lowercase alike are
// each mentioned at the same place.
//
// The workload: relation extraction runs in the background while it holds
// the write connection, over texts that may carry tens of thousands of names
// and numbers. Searching the text once per name made a 229 KB text of numbers
// hold up the next write for seconds, so a large text with many names is read
// once for all of them (an Aho-Corasick automaton over the names' bytes), and
// the pass stops as soon as every name has been seen. An ordinary short text
// with a few names is still searched once per name, which is quicker there.
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvane::graph {

struct Mention {
  std::size_t pos = 0;  // byte offset in the lowercased text
  std::size_t len = 0;  // bytes of the lowercased name
  const std::string* name = nullptr;  // into the caller's names
  std::string lower;
};

// The first mention of each name that `lower_text` (already lowercased per
// character) mentions, in position order; mentions at the same position keep
// the order of `names`. The mentions point into `names`.
std::vector<Mention> find_mentions(const std::string& lower_text,
                                   const std::vector<std::string>& names);

// The same mentions, always found in one pass whatever the sizes; for tests
// and measurements.
std::vector<Mention> find_mentions_in_one_pass(const std::string& lower_text,
                                               const std::vector<std::string>& names);

}  // namespace korvane::graph
