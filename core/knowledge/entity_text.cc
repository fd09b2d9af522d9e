#include "knowledge/entity_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "base/text_case.h"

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
// Below this code point only ASCII A-Z count as uppercase.
constexpr UChar32 kFirstNonAsciiUpper = 0xC0;

bool is_letter(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

bool is_numeric(UChar32 c) {
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(UChar32 c) { return is_letter(c) || is_numeric(c); }

bool is_uppercase(UChar32 c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c >= kFirstNonAsciiUpper && u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}

bool is_lowercase_letter(UChar32 c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return is_letter(c) && !is_uppercase(c);
}

bool is_whitespace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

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

// Calls fn(code point, byte offset, byte length) for each character. Bytes
// that are not UTF-8 are reported as one character of value -1.
template <typename Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    fn(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
}

// The pieces of `text` between characters for which `is_separator` holds,
// empty pieces dropped.
template <typename Pred>
std::vector<std::string_view> split_on(std::string_view text, Pred&& is_separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for_each_char(text, [&](UChar32 c, std::size_t at, std::size_t len) {
    if (is_separator(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = at + len;
    }
  });
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> words(std::string_view text) {
  return split_on(text, [](UChar32 c) { return c >= 0 && is_whitespace(c); });
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for (std::string_view piece :
       split_on(text, [](UChar32 c) { return c < 0 || !is_alphanumeric(c); })) {
    tokens.push_back(lowercase_per_char(piece));
  }
  return tokens;
}

bool tokens_match(const std::vector<std::string>& name_tokens,
                  const std::vector<std::string>& text_tokens) {
  if (name_tokens.empty() || text_tokens.size() < name_tokens.size()) return false;
  return std::search(text_tokens.begin(), text_tokens.end(), name_tokens.begin(),
                     name_tokens.end()) != text_tokens.end();
}

bool entity_matches_text(std::string_view name, const std::vector<std::string>& text_tokens) {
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
    if (c < 0) return;
    if (is_letter(c)) has_letter = true;
    if (is_lowercase_letter(c)) has_lower = true;
  });
  return has_letter && !has_lower;
}

bool is_rejected_entity_name(std::string_view name) {
  const std::vector<std::string_view> ws = words(name);
  if (ws.empty()) return true;
  bool has_letter = false;
  for_each_char(name, [&](UChar32 c, std::size_t, std::size_t) {
    if (c >= 0 && is_letter(c)) has_letter = true;
  });
  if (!has_letter) return true;
  if (std::all_of(ws.begin(), ws.end(), [](std::string_view w) { return is_entity_stopword(w); })) {
    return true;
  }
  if (ws.size() > kMaxNameWords) return true;
  const auto caps = std::count_if(ws.begin(), ws.end(),
                                  [](std::string_view w) { return is_all_caps_token(w); });
  return static_cast<std::size_t>(caps) > kMaxAllCapsWords;
}

}  // namespace korvane::graph
