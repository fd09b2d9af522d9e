/*
 * Reduces names and texts to lowercase alphanumeric tokens to find one inside the other, and
 * separately judges from letters, stopwords and word counts whether a string could be a name.
 * Matching can run in two stages: a byte scan of the raw text that can only rule a name out, then
 * the token search that decides. The two halves split differently: "O'Brien" is two tokens to the
 * matcher but one whitespace-separated word to the name test.
 */
#include "knowledge/entity_text.h"

#include <algorithm>
#include <array>

#include "base/text_case.h"
#include "knowledge/char_class.h"

namespace korvane::graph {
namespace {

// Entity stopwords followed by the month and day names, which count as
// stopwords too. Compared ignoring ASCII case.
constexpr std::array<std::string_view, 133> kStopwords = {
    "The", "A", "An", "I", "We", "You", "He", "She", "It", "They", "This", "That", "These",
    "Those", "My", "Your", "His", "Her", "Its", "Our", "Their", "But", "And", "Or", "So", "If",
    "When", "Where", "What", "Who", "Why", "How", "Is", "Are", "Was", "Were", "Be", "Been",
    "Being", "Have", "Has", "Had", "Do", "Does", "Did", "Of", "In", "On", "At", "To", "For",
    "With", "From", "By", "As", "Than", "Then", "Also", "Just", "Only", "Very", "Much", "Not",
    "No", "Nor", "Most", "More", "Less", "Some", "Any", "All", "Each", "Every", "Both", "Such",
    "Same", "Other", "Another", "Yet", "Still", "Because", "While", "After", "Before",
    "During", "Since", "Until", "Between", "Through", "About", "Into", "Over", "Under",
    "Again", "Once", "Here", "There", "Now", "Thus", "However", "Therefore", "Note", "See",
    "Can", "Could", "Will", "Would", "Should", "May", "Might", "Must", "Let", "Get", "Got",
    // Month and day names.
    "January", "February", "March", "April", "May", "June", "July", "August", "September",
    "October", "November", "December", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
    "Saturday", "Sunday"};

// Longest run of whitespace-separated words a name may have.
constexpr std::size_t kMaxNameWords = 6;
// Most all-capitals words a name may have.
constexpr std::size_t kMaxAllCapsWords = 2;

// Folds A-Z alone; bytes of other UTF-8 characters fall outside that range and must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  // Each piece is a view into `text` and is copied when lowercased, so the result does not depend
  // on the text staying alive.
  for (std::string_view piece : split_on(text, [](UChar32 c) { return !is_alnum_cp(c); })) {
    tokens.push_back(lowercase_per_char(piece));
  }
  return tokens;
}

bool tokens_match(const std::vector<std::string>& name_tokens,
                  const std::vector<std::string>& text_tokens) {
  // `std::search` finds an empty pattern at the very start, so without the first check a name with
  // no tokens would match any non-empty text.
  if (name_tokens.empty() || text_tokens.size() < name_tokens.size()) return false;
  return std::search(text_tokens.begin(), text_tokens.end(), name_tokens.begin(),
                     name_tokens.end()) != text_tokens.end();
}

bool tokens_may_match(const std::vector<std::string>& name_tokens, std::string_view text) {
  if (name_tokens.empty()) return false;
  for (char c : text) {
    // The cast matters where `char` is signed: such bytes would be negative there and never reach
    // 0x80.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  // A token of the ASCII text is a run of its bytes in lower case, so a name
  // token it equals is one too.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (const std::string& token : name_tokens) {
    // Only the text side is lowered, so `name_tokens` must already be lowercase, as `tokenize`
    // leaves them. Tokens are sought one by one, without regard to order or word boundaries: "ann"
    // is found in "annex", so true means no more than "perhaps".
    const auto at = std::search(text.begin(), text.end(), token.begin(), token.end(),
                                [&](char t, char n) { return lower(t) == n; });
    if (at == text.end()) return false;
  }
  return true;
}

bool entity_matches_text(std::string_view name, const std::vector<std::string>& text_tokens) {
  // Tokenizes the name on each call; a caller testing one name against many texts can tokenize it
  // once and use `tokens_match`.
  return tokens_match(tokenize(name), text_tokens);
}

bool is_entity_stopword(std::string_view word) {
  return std::any_of(kStopwords.begin(), kStopwords.end(),
                     [&](std::string_view s) { return ascii_iequal(s, word); });
}

bool is_all_caps_token(std::string_view token) {
  bool has_letter = false;
  bool has_lower = false;
  for_each_char(token, [&](UChar32 c, std::size_t, std::size_t) {
    // Negative values are not characters and must count neither as a letter nor as lowercase.
    if (c < 0) return;
    if (is_letter_cp(c)) has_letter = true;
    if (is_lower_letter_cp(c)) has_lower = true;
  });
  // By the header's classes a letter of a script without case counts as lowercase, so a word in
  // such a script is not all capitals.
  return has_letter && !has_lower;
}

bool is_rejected_entity_name(std::string_view name) {
  const std::vector<std::string_view> ws = whitespace_words(name);
  if (ws.empty()) return true;
  bool has_letter = false;
  for_each_char(name, [&](UChar32 c, std::size_t, std::size_t) {
    if (c >= 0 && is_letter_cp(c)) has_letter = true;
  });
  if (!has_letter) return true;
  // One word outside the list is enough to pass: "The Of" is refused, "The Beatles" is not.
  if (std::all_of(ws.begin(), ws.end(), [](std::string_view w) { return is_entity_stopword(w); })) {
    return true;
  }
  if (ws.size() > kMaxNameWords) return true;
  // Single capitals count too: "Plan A B C" has three and is refused.
  const auto caps = std::count_if(ws.begin(), ws.end(),
                                  [](std::string_view w) { return is_all_caps_token(w); });
  return static_cast<std::size_t>(caps) > kMaxAllCapsWords;
}

}  // namespace korvane::graph
