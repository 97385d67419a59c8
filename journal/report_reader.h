// Reads the station's monthly report files back: each record is the serial text, ten spaces,
// the 24-character date text, CR LF and a zero byte. Damaged records are told with their
// byte offset, never guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace journal {

struct ReportRecord {
  std::string file;
  size_t number = 0;  // 1 for the first record of the file
  size_t offset = 0;  // byte offset of the record in the file
  std::string serial;
  std::string date_text;  // as written: "Mon Mar 08 14:05:09 1999"
  std::string iso_date;   // 1999-03-08T14:05:09 (local time of the station, no offset known)
};

struct ReportDamage {
  std::string file;
  size_t offset = 0;
  std::string what;
};

struct ReportContent {
  std::vector<ReportRecord> records;
  std::vector<ReportDamage> damage;
  bool readable = true;
  std::string error;
};

// Parses the bytes of a report file named `file`.
ReportContent ParseReport(const std::string& file, const std::string& bytes);
// Reads and parses a report file (a regular file of at most 256 MiB).
ReportContent ReadReport(const std::string& path);

// "Mon Mar 08 14:05:09 1999" as "1999-03-08T14:05:09"; empty when it is no date text.
std::string IsoFromDateText(const std::string& text);

}  // namespace journal
