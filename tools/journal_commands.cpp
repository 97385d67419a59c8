// journal and stats: the runs of the production journal, and yield and cycle time per period.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "journal.h"
#include "tool.h"

namespace tool {

namespace {

std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

// Prints the reason and returns null, so callers only need to choose an exit status.
std::unique_ptr<journal::Journal> OpenJournal(const std::string& path) {
  std::string error;
  auto j = OpenJournalFile(path, &error);
  if (!j) std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
  return j;
}

// A date of the command line as the start of an ISO text: 2026-12-12 stays as it is.
bool ValidDate(const std::string& d) {
  // An empty date means no bound. Only the first ten characters must look like YYYY-MM-DD, so
  // "2026-12-12T08:00:00" passes with its tail unchecked, while "2026-1-12" fails on length.
  if (d.empty()) return true;
  if (d.size() < 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<journal::Journal> OpenJournalFile(const std::string& path, std::string* error) {
  return journal::Journal::OpenForReading(path, error);
}

int Journal(const JournalOptions& o) {
  if (!ValidDate(o.since) || !ValidDate(o.until)) {
    std::fprintf(stderr, "brenvik-tool: dates are YYYY-MM-DD (optionally THH:MM:SS)\n");
    return kUsage;
  }
  auto j = OpenJournal(o.journal);
  // Unlike the date check, a journal that cannot be opened or read exits with kFindings.
  if (!j) return kFindings;
  std::string error;
  // since, until and outcome go to the journal as filters, with empty strings meaning no filter.
  const auto runs = j->Runs(o.since, o.until, o.outcome, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
    return kFindings;
  }
  Table t;
  // A table shows eight compact columns, with the counter as "before->after" only when
  // counter_before is present. csv and json get all 22 fields.
  if (o.format == "table") {
    t.columns = {"id", "started_at", "ms", "outcome", "stage", "serial", "counter", "blocks"};
    for (const auto& r : runs) {
      t.rows.push_back({std::to_string(r.id), r.started_at, Opt(r.duration_ms), r.outcome,
                        r.failed_stage, r.serial,
                        r.counter_before ? Opt(r.counter_before) + "->" + Opt(r.counter_after) : "",
                        std::to_string(r.blocks_acknowledged)});
    }
  } else {
    t.columns = {"id",
                 "started_at",
                 "finished_at",
                 "duration_ms",
                 "outcome",
                 "failed_stage",
                 "driver_result",
                 "site",
                 "pc",
                 "serial",
                 "serial_source",
                 "counter_before",
                 "counter_after",
                 "report_written",
                 "identity_written",
                 "image_path",
                 "image_bytes",
                 "blocks_acknowledged",
                 "reset_ms",
                 "identity_ms",
                 "download_ms",
                 "slot"};
    // One flag per column, in the same order as the 22 columns above.
    t.numeric = {true, false, false, true, false, false, false, true, true, false, false,
                 true, true,  true,  true, false, true,  true,  true, true, true,  false};
    for (const auto& r : runs) {
      t.rows.push_back({std::to_string(r.id),
                        r.started_at,
                        r.finished_at,
                        Opt(r.duration_ms),
                        r.outcome,
                        r.failed_stage,
                        r.driver_result,
                        Opt(r.site),
                        Opt(r.pc),
                        r.serial,
                        r.serial_source,
                        Opt(r.counter_before),
                        Opt(r.counter_after),
                        r.report_written ? "1" : "0",
                        r.identity_written ? "1" : "0",
                        r.image_path,
                        Opt(r.image_bytes),
                        std::to_string(r.blocks_acknowledged),
                        Opt(r.reset_ms),
                        Opt(r.identity_ms),
                        Opt(r.download_ms),
                        r.slot});
    }
  }
  Print(t, o.format);
  return kFine;
}

int Stats(const StatsOptions& o) {
  auto j = OpenJournal(o.journal);
  if (!j) return kFindings;
  std::string error;
  const auto runs = j->Runs("", "", "", &error);
  if (!error.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
    return kFindings;
  }
  const auto periods = journal::Statistics(runs, o.by);
  Table t{{"period", "runs", "module_ok", "reset_nok", "write_nok", "update_nok", "interrupted",
           "yield", "median_ms", "p95_ms", "failed_reset", "failed_identity", "failed_report",
           "failed_download"},
          {false, true, true, true, true, true, true, true, true, true, true, true, true, true},
          {}};
  std::vector<PeriodBars> bars;
  for (const auto& p : periods) {
    // A table shows the yield as a percentage with one decimal, so 0.9234 becomes "92.3%". Other
    // formats get the fraction "0.9234".
    char yield[16];
    std::snprintf(yield, sizeof yield, o.format == "table" ? "%.1f%%" : "%.4f",
                  o.format == "table" ? p.yield * 100 : p.yield);
    t.rows.push_back({p.period, std::to_string(p.runs), std::to_string(p.module_ok),
                      std::to_string(p.reset_nok), std::to_string(p.write_nok),
                      std::to_string(p.update_nok), std::to_string(p.interrupted), yield,
                      Opt(p.median_ms), Opt(p.p95_ms), std::to_string(p.failed_reset),
                      std::to_string(p.failed_identity), std::to_string(p.failed_report),
                      std::to_string(p.failed_download)});
    bars.push_back(
        {p.period, p.module_ok, p.reset_nok, p.write_nok, p.update_nok, p.interrupted, p.yield});
  }
  if (o.format == "table") t.numeric.clear();
  Print(t, o.format);
  // The chart is drawn after the table is printed, so a failed chart exits with kFindings while
  // the table is already out.
  if (!o.chart.empty() && !DrawChart(bars, o.chart, &error)) {
    std::fprintf(stderr, "brenvik-tool: %s: %s\n", o.chart.c_str(), error.c_str());
    return kFindings;
  }
  return kFine;
}

}  // namespace tool
