// stats: runs by outcome, yield and cycle time per period, and the chart of them.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "journal/journal.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

// An empty chart means no chart is drawn. by is one of the four periods that --by admits.
struct StatsOptions {
  std::string journal = journal::kJournalFile;
  std::string by = "day";
  std::string format = "table";
  std::string chart;  // PNG or SVG file
};

// An absent value becomes an empty cell rather than 0.
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

int Stats(const StatsOptions& o) {
  // Everything that can refuse is decided before the table is printed.
  if (!o.chart.empty()) {
    // The chart path is vetted before the journal is opened, so a bad path refuses with nothing
    // printed.
    if (const std::string why = ChartFileProblem(o.chart); !why.empty()) {
      std::fprintf(stderr, "brenvik-tool: --chart %s: %s\n", o.chart.c_str(), why.c_str());
      return kUsage;
    }
  }
  auto j = OpenJournalFile(o.journal);
  if (!j) {
    std::fprintf(stderr, "brenvik-tool: %s\n", j.error().c_str());
    return kUsage;
  }
  std::string error;
  // Empty filters read every run; statistics cover the whole journal.
  const auto runs = (*j)->Runs("", "", "", &error);
  if (!error.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
    return kUsage;
  }
  // Runs are grouped into periods of o.by, and each period yields one table row and one chart bar.
  const auto periods = journal::Statistics(runs, o.by);
  Table t{{"period", "runs", "module_ok", "reset_nok", "write_nok", "update_nok", "interrupted",
           "yield", "median_ms", "p95_ms", "failed_reset", "failed_identity", "failed_report",
           "failed_download"},
          {false, true, true, true, true, true, true, true, true, true, true, true, true, true},
          {}};
  std::vector<PeriodBars> bars;
  for (const auto& p : periods) {
    // The yield as a fraction with four places in every format.
    char yield[16];
    std::snprintf(yield, sizeof yield, "%.4f", p.yield);
    t.rows.push_back({p.period, std::to_string(p.runs), std::to_string(p.module_ok),
                      std::to_string(p.reset_nok), std::to_string(p.write_nok),
                      std::to_string(p.update_nok), std::to_string(p.interrupted), yield,
                      Opt(p.median_ms), Opt(p.p95_ms), std::to_string(p.failed_reset),
                      std::to_string(p.failed_identity), std::to_string(p.failed_report),
                      std::to_string(p.failed_download)});
    // The bars keep the raw yield as a number, while the table gets the formatted text.
    bars.push_back(
        {p.period, p.module_ok, p.reset_nok, p.write_nok, p.update_nok, p.interrupted, p.yield});
  }
  if (!o.chart.empty()) {
    // The chart is drawn before the table is printed, so a chart that cannot be written returns
    // kUsage with no table on standard output.
    const Status drawn = DrawChart(bars, o.by, o.chart);
    if (!drawn.ok()) {
      std::fprintf(stderr, "brenvik-tool: --chart %s: %s\n", o.chart.c_str(),
                   drawn.error().c_str());
      return kUsage;
    }
    Detail("chart of %zu periods written to %s", bars.size(), o.chart.c_str());
  }
  // Only a table drops the numeric flags before printing; csv and json keep them.
  if (o.format == "table") t.numeric.clear();
  Print(t, o.format);
  return kFine;
}

}  // namespace

Run SetUpStats(CLI::App& command) {
  auto o = std::make_shared<StatsOptions>();
  command.add_option("--journal", o->journal, "the journal");
  command.add_option("--by", o->by, "hour, day, week (ISO 8601) or month")
      ->check(CLI::IsMember({"hour", "day", "week", "month"}));
  AddFormatOption(command, &o->format);
  command.add_option("--chart", o->chart, "also draw the figures into FILE (.png or .svg)");
  return [o] { return Stats(*o); };
}

}  // namespace tool
