// What brenvik-tool takes from its command line and how it lays out the chart: dates, ISO
// weeks, adapters, the chart's labels and headroom.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal.h"
#include "tools/tool.h"

namespace {

// The cases pin the leap-year rule at both ends: 2028 and 2000 are accepted, while 2026 and 1900
// have no February 29. The cases also require the strict shape, with two-digit month, day and
// hour, and a literal T before the time.
TEST(CommandLineDate, TakesCalendarDatesAndTimesOnly) {
  struct Case {
    const char* text;
    const char* problem;  // empty: a date
  };
  const Case cases[] = {
      {"2026-12-12", ""},
      {"2026-12-12T08:30", ""},
      {"2026-12-12T23:59:59", ""},
      {"2028-02-29", ""},
      {"2000-02-29", ""},
      {"2026-13-45", "there is no month 13"},
      {"2026-00-10", "there is no month 00"},
      {"2026-02-29", "2026-02 has no day 29"},
      {"1900-02-29", "1900-02 has no day 29"},
      {"2026-04-31", "2026-04 has no day 31"},
      {"2026-12-00", "2026-12 has no day 00"},
      {"2026-12-12T24:00", "there is no time 24:00"},
      {"2026-12-12T08:60:00", "there is no time 08:60:00"},
      {"2026-12-12T08:30:61", "there is no time 08:30:61"},
      {"yesterday", "give YYYY-MM-DD"},
      {"2026-1-5", "give YYYY-MM-DD"},
      {"2026-12-12 08:30", "give YYYY-MM-DD"},
      {"2026-12-12T8:30", "give YYYY-MM-DD"},
      {"", "give YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    const std::string problem = tool::DateProblem(c.text);
    // An empty expected problem means the text must be accepted with no message at all. Otherwise
    // only a substring is required, so DateProblem may put more words around the expected phrase.
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "") << c.text;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
    }
  }
}

// Worked cases: 2024-12-30 is a Monday whose Thursday falls on 2025-01-02, so it is 2025-W01.
// 2021-01-03 is the Sunday of the week whose Thursday is 2020-12-31, so it is 2020-W53. A time and
// an offset after the date do not change the week, and an impossible date gives an empty string.
TEST(IsoWeek, WeeksFromMondayInTheYearOfTheirThursday) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-10T08:00:00+01:00", "2026-W50"},
      {"2026-12-07", "2026-W50"},  // a Monday
      {"2026-12-13", "2026-W50"},  // a Sunday
      {"2026-12-31", "2026-W53"},
      {"2027-01-03", "2026-W53"},
      {"2027-01-04", "2027-W01"},
      {"2024-12-30", "2025-W01"},
      {"2021-01-03", "2020-W53"},
      {"2026-01-01", "2026-W01"},
      {"2026-13-01", ""},
      {"bogus", ""},
  };
  // IsoWeek's result is compared as a string, so an invalid date has to come back as an empty
  // string rather than fail.
  for (const auto& [date, week] : cases) EXPECT_EQ(journal::IsoWeek(date), week) << date;
}

// The bare shorthand is turned into hardware@ with a lowercase hex base, so 0X380 becomes 0x380
// and decimal 768 becomes 0x300. A base off the 0x20 steps, such as 0x345, or a prefix with
// nothing after it gives no adapter.
TEST(AdapterValue, NamesOneAdapterOrNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"0x340", "hardware@0x340"},
      {"0X380", "hardware@0x380"},
      {"768", "hardware@0x300"},
      {"hardware@0x320", "hardware@0x320"},
      {"hardware", "hardware"},
      {"emulator:/tmp/m.state", "emulator:/tmp/m.state"},
      {"hardware@0x345", ""},
      {"0x345", ""},
      {"hardware@", ""},
      {"emulator:", ""},
      {"bogus", ""},
      {"-0x340", ""},
      {"", ""},
  };
  for (const auto& [given, value] : cases) {
    const auto named = tool::AdapterValue(given);
    // value_or("") lets a missing adapter be matched against the empty strings in the table.
    EXPECT_EQ(named.value_or(""), value) << given;
  }
}

// Builds one period with ok and nok run counts, three zero fields, and the ok share as the last
// field. Bars(p, 3, 1) gives 0.75, and zero runs give 0 so that nothing is divided by zero.
tool::PeriodBars Bars(const std::string& period, long long ok, long long nok) {
  return {period, ok, nok, 0, 0, 0, ok + nok > 0 ? static_cast<double>(ok) / (ok + nok) : 0};
}

TEST(ChartLayout, ShortDatesAnAxisTitleAndHeadroom) {
  std::vector<tool::PeriodBars> days;
  for (int d = 1; d <= 15; ++d) {
    char period[16];
    std::snprintf(period, sizeof period, "2026-12-%02d", d);
    days.push_back(Bars(period, d * 3, 1));  // the tallest bar: 46 runs
  }
  // All fifteen periods lie in 2026, so each label drops the year and the year moves into the axis
  // title instead.
  tool::ChartAxes axes = tool::ChartLayout(days, "day");
  ASSERT_EQ(axes.labels.size(), 15u);
  EXPECT_EQ(axes.labels[0], "12-01");
  EXPECT_EQ(axes.labels[14], "12-15");
  EXPECT_EQ(axes.x_title, "day (2026)");
  // The top of the runs axis must leave headroom above the tallest bar (15 * 3 + 1 = 46) and still
  // stay within 100.
  EXPECT_GT(axes.runs_top, 46);
  EXPECT_LE(axes.runs_top, 100);
  EXPECT_FALSE(axes.upright_labels);
  // Ticks at whole, round runs: 0, 10, ... or 0, 20, ...
  EXPECT_EQ(axes.runs_top % (axes.runs_ticks - 1), 0);
  EXPECT_EQ((axes.runs_top / (axes.runs_ticks - 1)) % 10, 0) << axes.runs_top;

  // Many periods stand upright; across a new year the labels keep their year.
  std::vector<tool::PeriodBars> many;
  for (int d = 1; d <= 31; ++d) {
    char period[16];
    std::snprintf(period, sizeof period, "2026-12-%02d", d);
    many.push_back(Bars(period, 1, 0));
  }
  axes = tool::ChartLayout(many, "day");
  // Thirty-one periods are enough to turn the labels upright, and a chart of single runs still
  // gets a top above 1.
  EXPECT_TRUE(axes.upright_labels);
  EXPECT_GT(axes.runs_top, 1);
  // These periods cross into 2027, so no single year fits the title: the labels keep the full date
  // and the title is the bare unit.
  axes = tool::ChartLayout({Bars("2026-12-31", 5, 0), Bars("2027-01-01", 5, 0)}, "day");
  EXPECT_EQ(axes.labels[1], "2027-01-01");
  EXPECT_EQ(axes.x_title, "day");

  const struct {
    const char* by;
    const char* period;
    const char* label;
    const char* title;
  } units[] = {
      {"hour", "2026-12-10T14", "12-10 14h", "hour (2026)"},
      {"week", "2026-W50", "W50", "ISO week (2026)"},
      {"month", "2026-12", "2026-12", "month"},
  };
  for (const auto& u : units) {
    // Each unit checks its own label shape and title. A month label keeps its year and the month
    // title carries none, while the hour and week titles carry (2026).
    axes = tool::ChartLayout({Bars(u.period, 10, 0)}, u.by);
    EXPECT_EQ(axes.labels[0], u.label) << u.by;
    EXPECT_EQ(axes.x_title, u.title) << u.by;
    EXPECT_GT(axes.runs_top, 10) << u.by;
    EXPECT_EQ(axes.runs_top % (axes.runs_ticks - 1), 0) << u.by;
  }
  // A chart with no runs still has an axis.
  axes = tool::ChartLayout({}, "day");
  EXPECT_GE(axes.runs_top, 1);
  EXPECT_EQ(axes.runs_top % (axes.runs_ticks - 1), 0);
  axes = tool::ChartLayout({Bars("2026-12-01", 2, 0)}, "day");
  // A tallest bar of 2 checks only that the steps divide the top; the multiple-of-ten rule is not
  // required here.
  EXPECT_EQ(axes.runs_top % (axes.runs_ticks - 1), 0) << axes.runs_top;
}

}  // namespace
