/*
 * Finds calendar dates in text with three separate passes, one per written form. Each pass hands
 * its numbers to to_event, which alone decides whether they name a real date and produces the ISO
 * text and the timestamp. extract_event_dates then sorts the findings and removes repeats,
 * merge_event_dates stores them in JSON metadata, and event_time_bounds reads the earliest and
 * latest back.
 */
#include "base/dates.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "base/unicode_text.h"
#include "base/words.h"

namespace korvane {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kMinMonthTokenLen = 3;
constexpr std::size_t kIsoDateLen = 10;  // DDDD-DD-DD

constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, because it indexes the table without a check; to_event tests it first.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::array<std::int64_t, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                         31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March, so that a leap day comes last and shifts no other month. January and
  // February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy 306 and doe 135080. 4 * 146097 +
  // 135080 is 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// Checks neither digits nor overflow; the caller passes at most four characters already known to
// be digits.
std::int64_t digits_value(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Pass 1: DDDD-DD-DD with no ASCII digit touching either end.
void scan_iso_dates(std::string_view text, std::vector<EventDate>& out) {
  if (text.size() < kIsoDateLen) return;
  for (std::size_t i = 0; i + kIsoDateLen <= text.size(); ++i) {
    const std::string_view w = text.substr(i, kIsoDateLen);
    bool shape = w[4] == '-' && w[7] == '-';
    for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) shape = shape && is_ascii_digit(w[k]);
    if (!shape) continue;
    // In "12024-01-05" the window at offset 1 has the right shape, but the '1' before it shows
    // that the year is part of a longer number.
    if (i > 0 && is_ascii_digit(text[i - 1])) continue;
    if (i + kIsoDateLen < text.size() && is_ascii_digit(text[i + kIsoDateLen])) continue;
    if (auto d = to_event(digits_value(w.substr(0, 4)), digits_value(w.substr(5, 2)),
                          digits_value(w.substr(8, 2)))) {
      out.push_back(std::move(*d));
    }
  }
}

// Trims characters that are not alphanumeric (and, with `keep_hyphen`, not
// '-') from both ends.
std::string_view trim_non_alnum(std::string_view s, bool keep_hyphen) {
  auto keeps = [keep_hyphen](std::int32_t cp) {
    return is_unicode_alphanumeric(cp) || (keep_hyphen && cp == '-');
  };
  // Both ends move by whole code points, so a multi-byte character is never cut in half. "2024),"
  // becomes "2024", and a text with nothing to keep becomes empty.
  std::size_t start = 0;
  while (start < s.size()) {
    const CodePoint c = decode_at(s, start);
    if (keeps(c.value)) break;
    start = c.end;
  }
  std::size_t end = s.size();
  while (end > start) {
    const CodePoint c = decode_before(s, end);
    if (keeps(c.value)) break;
    end = c.start;
  }
  return s.substr(start, end - start);
}

// A year `to_event` can accept: a written date whose third word is none is
// skipped before its other two words are read.
bool is_event_year(std::optional<std::int64_t> year) {
  return year && *year >= kEventYearMin && *year <= kEventYearMax;
}

// Pass 2: "March 5, 2024" / "5 March 2024" in three consecutive words.
void scan_written_dates(std::string_view text, std::vector<EventDate>& out) {
  const std::vector<std::string_view> words = split_words(text, "()[]");
  if (words.size() < 3) return;
  // Most words are no year, so each word's year is read once and the
  // windows without one are passed over.
  std::vector<char> year_at(words.size());
  // Starts at 2 because a year is only looked for in the third word of a window; the first two
  // entries stay zero and are not read.
  for (std::size_t i = 2; i < words.size(); ++i) {
    year_at[i] = is_event_year(parse_u(trim_non_alnum(words[i], false)));
  }
  for (std::size_t i = 0; i + 3 <= words.size(); ++i) {
    if (!year_at[i + 2]) continue;
    // The hyphen stays on the first word, so "-5" is refused by parse_u instead of being read as
    // day 5.
    const std::string_view a = trim_non_alnum(words[i], /*keep_hyphen=*/true);
    const std::string_view b = trim_non_alnum(words[i + 1], false);
    const std::string_view c = trim_non_alnum(words[i + 2], false);
    const auto month_a = month_from(a);
    const auto day_b = parse_u(b);
    const auto year_c = parse_u(c);
    // For "March 5, 2024" the trimmed words give month 3, day 5 and year 2024. A token cannot be
    // both a month prefix and all digits, so at most one of the two orders can match a window.
    if (month_a && day_b && year_c) {
      if (auto d = to_event(*year_c, *month_a, *day_b)) {
        out.push_back(std::move(*d));
        continue;
      }
    }
    const auto day_a = parse_u(a);
    const auto month_b = month_from(b);
    if (day_a && month_b && year_c) {
      if (auto d = to_event(*year_c, *month_b, *day_a)) out.push_back(std::move(*d));
    }
  }
}

// Pass 3: "Mar-05-2024" within one word.
void scan_hyphenated_dates(std::string_view text, std::vector<EventDate>& out) {
  for (std::string_view word : split_words(text, "[]|")) {
    // Only a word of exactly three parts can hold one.
    if (std::count(word.begin(), word.end(), '-') < 2) continue;
    // Trimming also drops outer hyphens, so "-Mar-05-2024-" passes although it holds four. The
    // count above is only a cheap first filter, and the exact number of parts is settled on the
    // trimmed piece.
    const std::string_view piece = trim_non_alnum(word, false);
    const std::size_t first = piece.find('-');
    if (first == std::string_view::npos) continue;
    const std::size_t second = piece.find('-', first + 1);
    if (second == std::string_view::npos || piece.find('-', second + 1) != std::string_view::npos) {
      continue;
    }
    // An ISO date also has three parts, but "2024" is no month name, so this pass does not report
    // it a second time.
    const auto month = month_from(piece.substr(0, first));
    const auto day = parse_u(piece.substr(first + 1, second - first - 1));
    const auto year = parse_u(piece.substr(second + 1));
    if (!month || !day || !year) continue;
    if (auto d = to_event(*year, *month, *day)) out.push_back(std::move(*d));
  }
}

}  // namespace

// Takes any prefix of an English month name from three letters up, in any ASCII case, with
// trailing dots ignored: "Sept." gives 9, while "ma" is too short and "marching" is no prefix.
std::optional<int> month_from(std::string_view token) {
  while (!token.empty() && token.back() == '.') token.remove_suffix(1);
  // A prefix of a month's name is no longer than the longest name, so it
  // is lowered in place, without a string of its own per word.
  constexpr std::size_t kLongestName = 9;  // "september"
  if (token.size() < kMinMonthTokenLen || token.size() > kLongestName) return std::nullopt;
  char lowered_bytes[kLongestName];
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    lowered_bytes[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lowered(lowered_bytes, token.size());
  // The first three letters differ between all twelve names, so at most one name can match and the
  // order of the table only sets the number.
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (kMonthNames[i].starts_with(lowered)) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

// Accepts ASCII digits alone: "05" is 5, while "+5", "5th" and an empty token give nothing.
std::optional<std::int64_t> parse_u(std::string_view token) {
  if (token.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : token) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined: v * 10 + digit fits exactly
    // when v is at most (kMax - digit) / 10.
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The month is checked before the day because the day's limit is looked up by month. 2024-02-29
// passes and 2023-02-29 gives nothing.
std::optional<EventDate> to_event(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (year < kEventYearMin || year > kEventYearMax) return std::nullopt;
  if (month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day));
  // The timestamp is midnight UTC at the start of the day: 1970-01-02 gives 86400.
  return EventDate{buf, static_cast<double>(days_from_civil(year, month, day) * kSecondsPerDay)};
}

std::vector<EventDate> extract_event_dates(std::string_view text) {
  std::vector<EventDate> dates;
  // Every form holds a year in digits: most texts hold none and are done.
  if (std::none_of(text.begin(), text.end(), is_ascii_digit)) return dates;
  scan_iso_dates(text, dates);
  scan_written_dates(text, dates);
  scan_hyphenated_dates(text, dates);
  // Sorting puts equal dates side by side, which std::unique needs to drop a date that several
  // passes or places in the text produced. It also leaves the earliest date first and the latest
  // last.
  std::stable_sort(dates.begin(), dates.end(), [](const EventDate& a, const EventDate& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    return a.date < b.date;
  });
  dates.erase(std::unique(dates.begin(), dates.end(),
                          [](const EventDate& a, const EventDate& b) { return a.date == b.date; }),
              dates.end());
  return dates;
}

nlohmann::json merge_event_dates(const nlohmann::json& metadata, std::string_view text) {
  const std::vector<EventDate> dates = extract_event_dates(text);
  // Without dates the metadata comes back as it was, even when it is not an object.
  if (dates.empty()) return metadata;
  nlohmann::json merged = metadata;
  if (merged.is_object()) {
    // One of the three keys is enough to leave the metadata alone, so values already present are
    // neither replaced nor mixed with dates from this text.
    for (std::string_view key : {kEventDatesKey, kEventTimeMinKey, kEventTimeMaxKey}) {
      if (merged.contains(key)) return merged;
    }
  } else {
    // Metadata of another JSON type, such as null or an array, cannot hold keys; its value is
    // discarded for a new object.
    merged = nlohmann::json::object();
  }
  nlohmann::json texts = nlohmann::json::array();
  for (const EventDate& d : dates) texts.push_back(d.date);
  merged[std::string(kEventDatesKey)] = std::move(texts);
  // front() and back() are the minimum and maximum only because the list arrives sorted, and the
  // early return above guarantees that it is not empty.
  merged[std::string(kEventTimeMinKey)] = dates.front().ts;
  merged[std::string(kEventTimeMaxKey)] = dates.back().ts;
  return merged;
}

std::pair<std::optional<double>, std::optional<double>> event_time_bounds(
    const nlohmann::json& metadata) {
  if (!metadata.is_object()) return {};
  // Each bound is read on its own, so a missing or non-numeric value empties that bound and leaves
  // the other usable. Integers count as numbers and are converted to double.
  auto read = [&](std::string_view key) -> std::optional<double> {
    const auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  return {read(kEventTimeMinKey), read(kEventTimeMaxKey)};
}

}  // namespace korvane
