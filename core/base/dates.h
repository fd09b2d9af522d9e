// Event dates: the calendar dates a memory's text talks about.
//
// A memory is created when it is written, but the events it describes may lie
// years before or after. At write time the text is scanned for calendar dates
// (ISO "2024-03-05", "March 5, 2024", "5 March 2024", "Mar-05-2024") and,
// unless the caller already gave event-time information, three keys are added
// to the metadata: `event_dates` (the date texts, ascending, without repeats),
// `event_time_min` and `event_time_max` (Unix seconds of 00:00 UTC of the
// first and last date). Writers mirror the two bounds into the `memories`
// columns of the same names so recall can search by event time.
//
// The scan is a few linear passes over the text and its words, without a
// regular-expression engine. Only dates from 1900 to 2200 that exist in the
// proleptic Gregorian calendar count; anything else is silently skipped.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane {

inline constexpr std::int64_t kEventYearMin = 1900;
inline constexpr std::int64_t kEventYearMax = 2200;

// The metadata keys written and read.
inline constexpr std::string_view kEventDatesKey = "event_dates";
inline constexpr std::string_view kEventTimeMinKey = "event_time_min";
inline constexpr std::string_view kEventTimeMaxKey = "event_time_max";

struct EventDate {
  std::string date;  // "YYYY-MM-DD", zero-padded
  double ts = 0.0;   // Unix seconds of 00:00 UTC that day (negative before 1970)

  bool operator==(const EventDate&) const = default;
};

// The month a token names by prefix ("jun", "Sept.", "december"), ignoring
// ASCII case and trailing full stops; at least 3 bytes. None otherwise.
std::optional<int> month_from(std::string_view token);

// A non-empty run of ASCII digits (leading zeros allowed) within the signed
// 64-bit range; nothing else.
std::optional<std::int64_t> parse_u(std::string_view token);

// The date when it is valid (year 1900..2200, a real month and day).
std::optional<EventDate> to_event(std::int64_t year, std::int64_t month, std::int64_t day);

// The dates in `text`, ascending by time, each once.
std::vector<EventDate> extract_event_dates(std::string_view text);

// `metadata` with the event keys added when the text holds dates and the
// caller gave none of the three keys (any value, null included, counts as
// given). Metadata that is not an object is replaced by an object holding
// only the three keys. Without dates the metadata comes back unchanged.
nlohmann::json merge_event_dates(const nlohmann::json& metadata, std::string_view text);

// (event_time_min, event_time_max) of an object's keys when they hold JSON
// numbers; absent for any other value or a non-object.
std::pair<std::optional<double>, std::optional<double>> event_time_bounds(
    const nlohmann::json& metadata);

}  // namespace korvane
