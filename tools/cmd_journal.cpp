// journal: the runs of the production journal.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "journal/journal.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

// Filled by CLI11 in SetUpJournal. An empty since, until or outcome is skipped by ArgumentProblem
// and handed unchanged to Runs.
struct JournalOptions {
  std::string journal = journal::kJournalFile;
  std::string since, until, outcome;
  std::string format = "table";
};

// An absent value becomes an empty cell rather than a number: nullopt gives "" and 1500 gives
// "1500".
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

// The table's short columns.
Table Brief(const std::vector<journal::RunRecord>& runs) {
  Table t;
  t.columns = {"id", "started_at", "ms", "outcome", "stage", "serial", "counter", "blocks"};
  for (const auto& r : runs) {
    // The counter cell joins both counters: before 41 and after 42 give "41->42". When
    // counter_before is absent the cell is empty, even if counter_after holds a value.
    t.rows.push_back({std::to_string(r.id), r.started_at, Opt(r.duration_ms), r.outcome,
                      r.failed_stage, r.serial,
                      r.counter_before ? Opt(r.counter_before) + "->" + Opt(r.counter_after) : "",
                      std::to_string(r.blocks_acknowledged)});
  }
  return t;
}

// The columns of csv and json.
Table Full(const std::vector<journal::RunRecord>& runs) {
  using journal::RunRecord;
  // Each column with its kind beside it: a number (a JSON number), or text.
  struct Column {
    const char* name;
    bool number;
    std::string (*cell)(const RunRecord&);
  };
  // Built once. Each entry pairs a column name with whether Print treats it as a number, and a
  // captureless lambda that converts to the function pointer. The array's order is the column
  // order of csv and json. The flags are written as "1"/"0" and marked numeric, and a pid of zero
  // or below gives an empty cell.
  static const Column columns[] = {
      {"id", true, [](const RunRecord& r) { return std::to_string(r.id); }},
      {"started_at", false, [](const RunRecord& r) { return r.started_at; }},
      {"finished_at", false, [](const RunRecord& r) { return r.finished_at; }},
      {"duration_ms", true, [](const RunRecord& r) { return Opt(r.duration_ms); }},
      {"outcome", false, [](const RunRecord& r) { return r.outcome; }},
      {"failed_stage", false, [](const RunRecord& r) { return r.failed_stage; }},
      {"driver_result", false, [](const RunRecord& r) { return r.driver_result; }},
      {"site", true, [](const RunRecord& r) { return Opt(r.site); }},
      {"pc", true, [](const RunRecord& r) { return Opt(r.pc); }},
      {"serial", false, [](const RunRecord& r) { return r.serial; }},
      {"serial_source", false, [](const RunRecord& r) { return r.serial_source; }},
      {"counter_before", true, [](const RunRecord& r) { return Opt(r.counter_before); }},
      {"counter_after", true, [](const RunRecord& r) { return Opt(r.counter_after); }},
      {"report_written", true,
       [](const RunRecord& r) { return std::string(r.report_written ? "1" : "0"); }},
      {"identity_written", true,
       [](const RunRecord& r) { return std::string(r.identity_written ? "1" : "0"); }},
      {"image_path", false, [](const RunRecord& r) { return r.image_path; }},
      {"image_bytes", true, [](const RunRecord& r) { return Opt(r.image_bytes); }},
      {"image_sha256", false, [](const RunRecord& r) { return r.image_sha256; }},
      {"blocks_acknowledged", true,
       [](const RunRecord& r) { return std::to_string(r.blocks_acknowledged); }},
      {"reset_ms", true, [](const RunRecord& r) { return Opt(r.reset_ms); }},
      {"identity_ms", true, [](const RunRecord& r) { return Opt(r.identity_ms); }},
      {"download_ms", true, [](const RunRecord& r) { return Opt(r.download_ms); }},
      {"identity_state", false, [](const RunRecord& r) { return r.identity_state; }},
      {"slot", false, [](const RunRecord& r) { return r.slot; }},
      {"pid", true,
       [](const RunRecord& r) { return r.pid > 0 ? std::to_string(r.pid) : std::string(); }},
  };
  Table t;
  for (const Column& c : columns) {
    t.columns.push_back(c.name);
    // numeric runs parallel to columns, so index i of one describes index i of the other.
    t.numeric.push_back(c.number);
  }
  for (const RunRecord& r : runs) {
    std::vector<std::string> row;
    // Every row gets exactly one cell per column, in the array's order, so cells line up with the
    // header.
    for (const Column& c : columns) row.push_back(c.cell(r));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Why the command line cannot be used, or empty: decided before the journal is opened.
std::string ArgumentProblem(const JournalOptions& o) {
  // Each option name is paired with a pointer to its value, so the message names the flag that is
  // wrong, as in "--since VALUE: reason from DateProblem".
  for (const auto& [name, date] :
       {std::pair{"--since", &o.since}, std::pair{"--until", &o.until}}) {
    if (date->empty()) continue;
    if (const std::string why = DateProblem(*date); !why.empty()) {
      return std::string(name) + " " + *date + ": " + why;
    }
  }
  // An outcome outside Outcomes() is refused before any journal is read; the message then lists
  // every known outcome.
  if (!o.outcome.empty() &&
      std::find(Outcomes().begin(), Outcomes().end(), o.outcome) == Outcomes().end()) {
    std::string known;
    // The separator is added only before the second and later names, so the list has no leading
    // comma.
    for (const std::string& outcome : Outcomes()) known += (known.empty() ? "" : ", ") + outcome;
    return "--outcome " + o.outcome + ": no run has it; give one of " + known;
  }
  return "";
}

// Arguments are checked before the journal file is opened, so a bad flag never touches it. Each
// failure prints one line to stderr and returns kUsage; only a full pass returns kFine, even when
// no run matches.
int Journal(const JournalOptions& o) {
  if (const std::string why = ArgumentProblem(o); !why.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", why.c_str());
    return kUsage;
  }
  auto j = OpenJournalFile(o.journal);
  if (!j) {
    std::fprintf(stderr, "brenvik-tool: %s\n", j.error().c_str());
    return kUsage;
  }
  std::string error;
  // Runs reports failure through error, not its return value; a non-empty error discards whatever
  // runs came back.
  const auto runs = (*j)->Runs(o.since, o.until, o.outcome, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
    return kUsage;
  }
  Detail("%s: %zu runs", o.journal.c_str(), runs.size());
  // "table" gets Brief's short columns; every other format gets Full, whose numeric flags Print
  // can use.
  Print(o.format == "table" ? Brief(runs) : Full(runs), o.format);
  return kFine;
}

}  // namespace

Run SetUpJournal(CLI::App& command) {
  // Shared because CLI11 writes the parsed values into this object, and the returned closure reads
  // them later, after SetUpJournal has returned.
  auto o = std::make_shared<JournalOptions>();
  command.add_option("--journal", o->journal, "the journal");
  command.add_option("--since", o->since,
                     "runs started on or after DATE (YYYY-MM-DD[THH:MM[:SS]])");
  command.add_option("--until", o->until, "runs started before DATE (YYYY-MM-DD[THH:MM[:SS]])");
  command.add_option("--outcome", o->outcome,
                     "only runs of this outcome (MODULE OK, RESET NOK, WRITE NOK, UPDATE NOK, "
                     "interrupted, running)");
  AddFormatOption(command, &o->format);
  return [o] { return Journal(*o); };
}

}  // namespace tool
