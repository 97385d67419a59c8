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

// Exit status: 0 fine, 1 findings or a failure the tool reports, 2 a wrong command line (or
// a gang's adapter named twice), or an audit that could not read every place it was to judge.
inline constexpr int kFine = 0;
inline constexpr int kFindings = 1;
inline constexpr int kUsage = 2;
inline constexpr int kIncomplete = 2;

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

// Draws stacked bars by outcome per period and the yield as a line into a PNG or SVG file.
struct PeriodBars {
  std::string period;
  long long module_ok, reset_nok, write_nok, update_nok, interrupted;
  double yield;
};
Status DrawChart(const std::vector<PeriodBars>& periods, const std::string& file);

}  // namespace tool
