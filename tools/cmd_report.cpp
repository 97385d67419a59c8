// report: the records of report files, and damaged records. Report files are read in bounded
// chunks and never held whole: memory does not grow with a file's size.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "production/production.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

struct ReportOptions {
  std::vector<std::string> files;
  std::string format = "table";
};

// The widest cell of each column over every record of the files.
std::vector<size_t> ColumnWidths(const std::vector<std::string>& files, size_t columns) {
  std::vector<size_t> widths(columns, 0);
  for (const std::string& file : files) {
    std::string ignored;
    production::ScanReport(
        file,
        [&](const production::ReportRecord& r) {
          widths[0] = std::max(widths[0], r.file.size());
          widths[1] = std::max(widths[1], std::to_string(r.number).size());
          widths[2] = std::max(widths[2], std::to_string(r.offset).size());
          widths[3] = std::max(widths[3], r.serial.size());
          widths[4] = std::max(widths[4], r.iso_date.size());
          return true;
        },
        [](const production::ReportDamage&) {}, &ignored);
  }
  return widths;
}

int Report(const ReportOptions& o) {
  const std::vector<std::string> columns{"file", "record", "offset", "serial", "date"};
  // For a table a first pass finds the columns' widths, so that the second prints as it reads.
  const std::vector<size_t> widths = o.format == "table" ? ColumnWidths(o.files, columns.size())
                                                         : std::vector<size_t>(columns.size(), 0);
  RowPrinter records(columns, {false, true, true, false, false}, o.format, widths);
  bool damaged = false;
  bool unreadable = false;
  for (const std::string& file : o.files) {
    std::string error;
    const bool read = production::ScanReport(
        file,
        [&](const production::ReportRecord& r) {
          records.Row(
              {r.file, std::to_string(r.number), std::to_string(r.offset), r.serial, r.iso_date});
          return true;
        },
        [&](const production::ReportDamage& d) {
          // Damage goes to standard error, so a pipe keeps only whole records.
          std::cout.flush();
          std::fprintf(stderr, "brenvik-tool: %s: damaged record at byte %zu: %s\n", d.file.c_str(),
                       d.offset, d.what.c_str());
          damaged = true;
        },
        &error);
    if (!read) {
      std::cout.flush();
      std::fprintf(stderr, "brenvik-tool: %s: cannot be read: %s\n", file.c_str(), error.c_str());
      unreadable = true;
    }
  }
  records.Finish();
  return damaged || unreadable ? kFindings : kFine;
}

}  // namespace

Run SetUpReport(CLI::App& command) {
  auto o = std::make_shared<ReportOptions>();
  command.add_option("FILE", o->files, "report files (RepOsm*.txt)")->required();
  AddFormatOption(command, &o->format);
  return [o] { return Report(*o); };
}

}  // namespace tool
