// Attribute-value claims: simple copular sentences ("the server is the
// primary", "alice and bob are in paris") read as claims subject "is" value.
//
// A text is cut into sentences; a sentence yields a claim when its first
// copula splits it into a subject and a value of at most six words each and
// the subject has a letter. Subjects and values are lowercase phrases. The
// engine pass that writes them lives in the graph operations. Pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::graph {

inline constexpr std::string_view kAttributeRelation = "is";

struct AttrClaim {
  std::string subject;
  std::string relation;
  std::string value;
  bool operator==(const AttrClaim&) const = default;
};

// The claims of the text's sentences, in sentence order.
std::vector<AttrClaim> extract_attribute_value_claims(std::string_view text);
// The claim of one sentence, if it has one.
std::optional<AttrClaim> extract_one(std::string_view sentence);
// Whitespace words without "#" words, trimmed of characters other than
// alphanumerics and "-", leading `drop` words removed, joined by spaces.
std::string normalize_phrase(std::string_view text, const std::vector<std::string_view>& drop);

}  // namespace korvane::graph
