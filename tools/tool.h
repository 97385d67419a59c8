// brenvik-tool: the engineer's command-line tool. The pieces every subcommand shares: the exit
// statuses, the result of a step that can fail, the table printer, the journal opener and the
// stats chart. Each subcommand lives in its own cmd_*.cpp; tools/commands.h lists them.
//
// A subcommand reads the station's files through the station's layers (profile functions and
// their lock, the driver, the journal and report readers). Some of the station's rules are
// still written out again here (the settings limits, the serial, the report file name, the
// probe's rule); those copies must follow the station's whenever it changes.
//
// Error style: a step that can fail returns a Result (a value, or why not); only a command's
// print step and main write to standard output and standard error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace journal {
class Journal;
}

namespace tool {

// Exit status, decided before anything is printed: 0 fine; 1 findings, what the station would
// show as a NOK or a box (an empty image, a slot whose window did not come up); 2 a wrong
// command line or input the tool cannot use (a missing or unreadable file named to it, a
// date that is no date, a gang's adapter named twice, an audit that could not read every
// place it was to judge).
inline constexpr int kFine = 0;
inline constexpr int kFindings = 1;
inline constexpr int kUsage = 2;
inline constexpr int kIncomplete = 2;

// How much a subcommand says beside its result: -q, nothing more; -v, detail on standard error.
enum class Verbosity { kQuiet, kNormal, kVerbose };
void SetVerbosity(Verbosity verbosity);
Verbosity CurrentVerbosity();
// A line of information beside the result, on standard output; left out with -q.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of detail on standard error; only with -v.
void Detail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The TALVANE_ADAPTER value an adapter given on the command line names: "hardware",
// "hardware@0x340" (or just the base "0x340", one of the five) or "emulator:PATH". Nothing
// when the text names none.
std::optional<std::string> AdapterValue(const std::string& given);
// The same for a TALVANE_ADAPTER value as the station's driver takes it: the bare base is the
// command line's shorthand only.
std::optional<std::string> StationAdapterValue(const std::string& given);

// A value, or the reason there is none.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts to its result
  static Result Failure(std::string why) {
    Result r;
    r.error_ = std::move(why);
    return r;
  }
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

// Done, or why not.
class Status {
 public:
  static Status Ok() { return Status(); }
  static Status Failure(std::string why) {
    Status s;
    s.error_ = std::move(why);
    return s;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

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
Result<std::unique_ptr<journal::Journal>> OpenJournalFile(const std::string& path);

// Why a date of the command line is none, empty when it is one: YYYY-MM-DD, a day of that
// month, optionally followed by THH:MM or THH:MM:SS (the journal's local time).
std::string DateProblem(const std::string& text);

// The outcomes a run of the journal has, as --outcome takes them.
const std::vector<std::string>& Outcomes();

// Draws stacked bars by outcome per period and the yield as a line into a PNG or SVG file.
struct PeriodBars {
  std::string period;
  long long module_ok, reset_nok, write_nok, update_nok, interrupted;
  double yield;
};
// How the chart's axes read: one short label per period (the year left out when every period
// falls in one year, and named in the title instead: "12-01", "W50", "12-01 14h"), the x
// axis's title, whether the labels stand upright (many periods), and the top of the runs axis,
// above the tallest bar.
struct ChartAxes {
  std::vector<std::string> labels;
  std::string x_title;
  bool upright_labels = false;
  long long runs_top = 1;
  int runs_ticks = 2;  // ticks on the runs axis, 0 and the top included: whole, round steps
};
ChartAxes ChartLayout(const std::vector<PeriodBars>& periods, const std::string& by);
// Whether the chart can go to this file name: empty, or why not (not .png or .svg, its folder
// missing or not writable). Asked before anything is printed.
std::string ChartFileProblem(const std::string& file);
// Draws the chart by `by` (hour, day, week, month) into the file, replacing it atomically.
Status DrawChart(const std::vector<PeriodBars>& periods, const std::string& by,
                 const std::string& file);

}  // namespace tool
