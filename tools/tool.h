// brenvik-tool: the engineer's command-line tool. Each subcommand reads and writes the station's
// files only through the station's own layers (profile functions and their lock, the driver,
// the journal and report readers), so it never disagrees with the station.
#pragma once

#include <string>
#include <vector>

namespace tool {

// Exit status: 0 fine, 1 findings or a failure the tool reports, 2 a wrong command line.
inline constexpr int kFine = 0;
inline constexpr int kFindings = 1;
inline constexpr int kUsage = 2;

// A table printed as aligned text, CSV or JSON (an array of objects, every value a string
// unless the column is numeric).
struct Table {
  std::vector<std::string> columns;
  std::vector<bool> numeric;  // per column: JSON number (or null when empty)
  std::vector<std::vector<std::string>> rows;
};
// format: table, csv or json.
void Print(const Table& table, const std::string& format);

struct ChecksumOptions {
  std::string image;
  bool write = false;
};
int Checksum(const ChecksumOptions& o);

int Check();

struct ProbeOptions {
  bool reset = false;
  std::string format = "table";
};
int Probe(const ProbeOptions& o);

struct ReportOptions {
  std::vector<std::string> files;
  std::string format = "table";
};
int Report(const ReportOptions& o);

struct AuditOptions {
  std::vector<std::string> paths;
  std::string format = "table";
};
int Audit(const AuditOptions& o);

struct JournalOptions {
  std::string journal;  // path of the journal
  std::string since, until, outcome;
  std::string format = "table";
};
int Journal(const JournalOptions& o);

struct StatsOptions {
  std::string journal;
  std::string by = "day";
  std::string format = "table";
  std::string chart;  // PNG or SVG file
};
int Stats(const StatsOptions& o);

struct GangOptions {
  std::vector<std::string> adapters;  // per slot: a base or emulator:PATH
  std::string program;                // the station program; default: brenvik beside the tool
};
int GangStart(const GangOptions& o);
int GangStop();

// Draws stacked bars by outcome per period and the yield as a line; false with a reason.
struct PeriodBars {
  std::string period;
  long long module_ok, reset_nok, write_nok, update_nok, interrupted;
  double yield;
};
bool DrawChart(const std::vector<PeriodBars>& periods, const std::string& file, std::string* error);

}  // namespace tool
