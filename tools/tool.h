// brenvik-tool: the engineer's command-line tool. Each subcommand reads and writes the station's
// files only through the station's own layers (profile functions and their lock, the driver,
// the journal and report readers), so it never disagrees with the station.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace journal {
class Journal;
}

namespace tool {

// Exit status: 0 fine, 1 findings or a failure the tool reports, 2 a wrong command line (or
// a gang's adapter named twice), or an audit that could not read every place it was to judge.
inline constexpr int kFine = 0;
inline constexpr int kFindings = 1;
inline constexpr int kUsage = 2;
inline constexpr int kIncomplete = 2;

// A table printed as aligned text, CSV or JSON (an array of objects, every value a string
// unless the column is numeric).
struct Table {
  std::vector<std::string> columns;
  std::vector<bool> numeric;  // per column: JSON number (or null when empty)
  std::vector<std::vector<std::string>> rows;
};
// format: table, csv or json.
void Print(const Table& table, const std::string& format);

// Prints a table row by row as the rows come, keeping nothing but the column widths: the same
// text as Print when `widths` holds each column's widest cell (a table's columns are that wide
// at least; a wider cell only shifts its own line).
class RowPrinter {
 public:
  RowPrinter(std::vector<std::string> columns, std::vector<bool> numeric, std::string format,
             std::vector<size_t> widths = {});
  void Row(const std::vector<std::string>& row);
  void Finish();

 private:
  void Line(const std::vector<std::string>& cells);
  std::vector<std::string> columns_;
  std::vector<bool> numeric_;
  std::string format_;
  std::vector<size_t> widths_;
  size_t rows_ = 0;
};

// Opens a journal for reading once the file layer has found it (and the files SQLite keeps
// beside it) to be a regular file: a FIFO or a device in its place never hangs the tool.
// Nothing, and why, when it cannot be used.
std::unique_ptr<journal::Journal> OpenJournalFile(const std::string& path, std::string* error);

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
