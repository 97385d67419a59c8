// report: the records of report files, and damaged records. Report files are read in bounded
// chunks and never held whole: memory does not grow with a file's size. A damaged record is a
// row like a whole one, its damage column saying what is wrong (empty for a whole record), in
// every format; it is also named on standard error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "files/files.h"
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
        [&](const production::ReportDamage& d) {
          widths[0] = std::max(widths[0], d.file.size());
          widths[2] = std::max(widths[2], std::to_string(d.offset).size());
          widths[5] = std::max(widths[5], d.what.size());
        },
        &ignored);
  }
  return widths;
}

// Why a file named cannot be reported on (empty when it can be opened as a regular file),
// known before anything is printed.
std::string CannotOpen(const std::string& file) {
  if (files::OpenRegular(file)) return "";
  return errno == ENOENT   ? "no such file"
         : errno == EINVAL ? "not a regular file"
                           : std::strerror(errno);
}

int Report(const ReportOptions& o) {
  for (const std::string& file : o.files) {
    if (const std::string why = CannotOpen(file); !why.empty()) {
      std::fprintf(stderr, "brenvik-tool: %s: cannot be read: %s\n", file.c_str(), why.c_str());
      return kUsage;
    }
  }
  const std::vector<std::string> columns{"file", "record", "offset", "serial", "date", "damage"};
  // For a table a first pass finds the columns' widths, so that the second prints as it reads.
  const std::vector<size_t> widths = o.format == "table" ? ColumnWidths(o.files, columns.size())
                                                         : std::vector<size_t>(columns.size(), 0);
  RowPrinter records(columns, {false, true, true, false, false, false}, o.format, widths);
  bool damaged = false;
  bool unreadable = false;
  for (const std::string& file : o.files) {
    std::string error;
    const bool read = production::ScanReport(
        file,
        [&](const production::ReportRecord& r) {
          records.Row({r.file, std::to_string(r.number), std::to_string(r.offset), r.serial,
                       r.iso_date, ""});
          return true;
        },
        [&](const production::ReportDamage& d) {
          records.Row({d.file, "", std::to_string(d.offset), "", "", d.what});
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
  // A file that could be opened but not read to its end: input the tool cannot use.
  return unreadable ? kUsage : damaged ? kFindings : kFine;
}

}  // namespace

Run SetUpReport(CLI::App& command) {
  auto o = std::make_shared<ReportOptions>();
  command.add_option("FILE", o->files, "report files (RepOsm*.txt)")->required();
  AddFormatOption(command, &o->format);
  return [o] { return Report(*o); };
}

}  // namespace tool
