// Unicode lowercasing of UTF-8 text, in the two forms the engine needs.
//
// Entity names are compared by their lowercase forms, and SQL's LOWER() only
// folds ASCII, so the engine lowercases in C++ with ICU's case data:
//
// - `lowercase_per_char`: each character's own full lowercase mapping, with no
//   look at its neighbours (a capital sigma always becomes σ, İ becomes i̇).
//   This is the normal form stored in `memory_entities.entity_name_norm` and
//   the one the entity tokenizer uses.
// - `lowercase_full`: the whole-string mapping, which also applies the
//   context rules (a word-final capital sigma becomes ς).
//
// Neither is case folding. Bytes that are not valid UTF-8 are copied through
// unchanged by `lowercase_per_char` and become U+FFFD in `lowercase_full`.
// Both are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

std::string lowercase_per_char(std::string_view text);
std::string lowercase_full(std::string_view text);

}  // namespace korvane
