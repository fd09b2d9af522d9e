/*
 * Pins down which calendar dates the text scan finds and what the merge writes into metadata.
 * Several tests go through date_texts, which keeps just the date strings, so a rejected date shows
 * up as an empty list. The later tests cover the token parsers, the merge and the reading of
 * bounds.
 */
#include "base/dates.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

std::vector<std::string> date_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const EventDate& d : extract_event_dates(text)) out.push_back(d.date);
  return out;
}

using Texts = std::vector<std::string>;

TEST(DatesTest, IsoDatesNeedNoTouchingDigits) {
  // The second mention ends in T18:00: a letter may follow the day, the time is ignored, and both
  // mentions collapse into one midnight timestamp.
  auto dates = extract_event_dates("We met on 2024-03-05 and again on 2024-03-05T18:00");
  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(dates[0].date, "2024-03-05");
  EXPECT_EQ(dates[0].ts, 1709596800.0);
  // A digit on either side makes the number longer than a date, so no shorter match is cut out of
  // it; punctuation does no harm.
  EXPECT_EQ(date_texts("ref 12024-03-05"), Texts{});
  EXPECT_EQ(date_texts("2024-03-051"), Texts{});
  EXPECT_EQ(date_texts("on:2024-03-05!"), Texts{"2024-03-05"});
}

TEST(DatesTest, CalendarValidity) {
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one; 1899
  // and 2201 lie one year outside the range.
  EXPECT_EQ(date_texts("2024-02-30 1899-12-31 2201-01-01 1900-02-29"), Texts{});
  EXPECT_EQ(date_texts("2000-02-29"), Texts{"2000-02-29"});
  EXPECT_EQ(date_texts("2200-12-31"), Texts{"2200-12-31"});
  auto early = to_event(1900, 1, 1);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->ts, -2208988800.0);
  EXPECT_FALSE(to_event(2024, 13, 1));
  EXPECT_FALSE(to_event(2024, 4, 31));
  EXPECT_FALSE(to_event(2024, 1, 0));
}

TEST(DatesTest, WrittenOutForms) {
  struct Case {
    std::string_view text;
    Texts want;
  };
  // Among the empty results, 5th is not all digits, mars is no prefix of march, Ma is too short,
  // 24 is a year before 1900, and the twenty-digit day overflows 64 bits.
  const Case cases[] = {
      {"March 5, 2024 and 5 March 2024", {"2024-03-05"}},
      {"Sept. 12 2023", {"2023-09-12"}},
      {"Jun 1 2025", {"2025-06-01"}},
      {"(Mar 3 2020)", {"2020-03-03"}},
      {"March 5th 2024", {}},
      {"March 2024", {}},
      {"5 March", {}},
      {"mars 5 2024", {}},
      {"Ma 5 2024", {}},
      {"Mar-05-2024", {"2024-03-05"}},
      {"(march-5-2024)", {"2024-03-05"}},
      {"Mar-05-24", {}},
      {"March 99999999999999999999 2024", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(date_texts(c.text), c.want) << c.text;
}

TEST(DatesTest, SortedAscendingWithoutRepeats) {
  // Four mentions give three dates, because 2025-01-01 and Jan 1 2025 name the same day.
  auto dates = extract_event_dates("2025-01-01, then 2023-06-30, then Jan 1 2025, 1999-12-31");
  ASSERT_EQ(dates.size(), 3u);
  EXPECT_EQ(dates[0].date, "1999-12-31");
  EXPECT_EQ(dates[1].date, "2023-06-30");
  EXPECT_EQ(dates[2].date, "2025-01-01");
}

TEST(DatesTest, MonthFromAndParseU) {
  EXPECT_EQ(month_from("jun"), 6);
  EXPECT_EQ(month_from("SEPT..."), 9);
  EXPECT_EQ(month_from("may"), 5);
  EXPECT_EQ(month_from("december"), 12);
  EXPECT_FALSE(month_from("mayo"));
  EXPECT_FALSE(month_from("ju"));
  EXPECT_EQ(parse_u("007"), 7);
  EXPECT_EQ(parse_u("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(parse_u("9223372036854775808"));
  EXPECT_FALSE(parse_u("+1"));
  EXPECT_FALSE(parse_u(""));
}

TEST(DatesTest, MergeAddsKeysUnlessTheCallerGaveAny) {
  const nlohmann::json meta = {{"topic", "trip"}};
  nlohmann::json merged = merge_event_dates(meta, "from 2024-03-07 to 2024-03-05");
  EXPECT_EQ(merged["topic"], "trip");
  EXPECT_EQ(merged["event_dates"], nlohmann::json({"2024-03-05", "2024-03-07"}));
  EXPECT_EQ(merged["event_time_min"], 1709596800.0);
  EXPECT_EQ(merged["event_time_max"], 1709596800.0 + 2 * 86400);

  // A null bound is enough to block the merge, so event_dates and event_time_max are not added
  // either.
  const nlohmann::json given = {{"event_time_min", nullptr}, {"x", 1}};
  EXPECT_EQ(merge_event_dates(given, "2024-03-05"), given);
  EXPECT_EQ(merge_event_dates(meta, "no dates here"), meta);

  for (const nlohmann::json& odd : {nlohmann::json(nullptr), nlohmann::json("text")}) {
    nlohmann::json m = merge_event_dates(odd, "2024-03-05");
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m.size(), 3u);
  }
}

TEST(DatesTest, EventTimeBoundsReadOnlyNumbers) {
  auto [lo, hi] = event_time_bounds({{"event_time_min", "5"}, {"event_time_max", 5}});
  EXPECT_FALSE(lo);
  ASSERT_TRUE(hi);
  EXPECT_EQ(*hi, 5.0);
  auto [a, b] = event_time_bounds(nlohmann::json::array({1, 2}));
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
}

}  // namespace
}  // namespace korvane
