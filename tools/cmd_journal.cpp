// journal: the runs of the production journal.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "journal/journal.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

struct JournalOptions {
  std::string journal = journal::kJournalFile;
  std::string since, until, outcome;
  std::string format = "table";
};

std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

// A date of the command line as the start of an ISO text: 2026-12-12 stays as it is.
bool ValidDate(const std::string& d) {
  if (d.empty()) return true;
  if (d.size() < 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

// The table's short columns.
Table Brief(const std::vector<journal::RunRecord>& runs) {
  Table t;
  t.columns = {"id", "started_at", "ms", "outcome", "stage", "serial", "counter", "blocks"};
  for (const auto& r : runs) {
    t.rows.push_back({std::to_string(r.id), r.started_at, Opt(r.duration_ms), r.outcome,
                      r.failed_stage, r.serial,
                      r.counter_before ? Opt(r.counter_before) + "->" + Opt(r.counter_after) : "",
                      std::to_string(r.blocks_acknowledged)});
  }
  return t;
}

// The columns of csv and json.
Table Full(const std::vector<journal::RunRecord>& runs) {
  Table t;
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
  return t;
}

int Journal(const JournalOptions& o) {
  if (!ValidDate(o.since) || !ValidDate(o.until)) {
    std::fprintf(stderr, "brenvik-tool: dates are YYYY-MM-DD (optionally THH:MM:SS)\n");
    return kUsage;
  }
  auto j = OpenJournalFile(o.journal);
  if (!j) {
    std::fprintf(stderr, "brenvik-tool: %s\n", j.error().c_str());
    return kFindings;
  }
  std::string error;
  const auto runs = (*j)->Runs(o.since, o.until, o.outcome, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
    return kFindings;
  }
  Print(o.format == "table" ? Brief(runs) : Full(runs), o.format);
  return kFine;
}

}  // namespace

Run SetUpJournal(CLI::App& command) {
  auto o = std::make_shared<JournalOptions>();
  command.add_option("--journal", o->journal,
                     "the journal (default: ./" + std::string(journal::kJournalFile) + ")");
  command.add_option("--since", o->since, "runs started on or after DATE (YYYY-MM-DD)");
  command.add_option("--until", o->until, "runs started before DATE (YYYY-MM-DD)");
  command.add_option("--outcome", o->outcome,
                     "only runs of this outcome (MODULE OK, RESET NOK, ..., interrupted)");
  AddFormatOption(command, &o->format);
  return [o] { return Journal(*o); };
}

}  // namespace tool
