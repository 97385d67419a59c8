// Reads the station's monthly report files back: each record is the serial text, ten spaces,
// the 24-character date text, CR LF and a zero byte. Damaged records are told with their
// byte offset, never guessed at.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace production {

// A record's gap of spaces between serial and date text, and the date text's length.
inline constexpr size_t kReportGap = 10;
inline constexpr size_t kDateTextLength = 24;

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

// Splits a report's bytes, fed in pieces of any size, into records and damage, handing each
// over as soon as it is whole: memory stays the same however long the file. A record longer
// than kLongestRecord bytes is damage ("record longer than ... bytes"); no record the station
// writes comes near it.
class ReportScanner {
 public:
  static constexpr size_t kLongestRecord = 4096;
  using OnRecord = std::function<void(const ReportRecord&)>;
  using OnDamage = std::function<void(const ReportDamage&)>;
  ReportScanner(std::string file, OnRecord on_record, OnDamage on_damage);
  void Feed(const char* data, size_t size);
  // The end of the file: a record without its zero byte is damage.
  void Finish();

 private:
  void EndRecord();
  std::string file_;
  OnRecord on_record_;
  OnDamage on_damage_;
  std::string pending_;      // the current record's bytes, up to kLongestRecord + 2
  size_t pending_size_ = 0;  // its length so far
  char last_[2] = {0, 0};    // its last two bytes
  size_t start_ = 0;         // its offset
  size_t number_ = 0;
};

// Reads a report file in bounded chunks (a regular file, opened without blocking, of any
// size) and hands every record and every damage over as it is met. `on_record` returns
// false to stop reading. False, with the reason, when the file cannot be opened or read.
bool ScanReport(const std::string& path, const std::function<bool(const ReportRecord&)>& on_record,
                const ReportScanner::OnDamage& on_damage, std::string* error);

// Parses the bytes of a report file named `file`.
ReportContent ParseReport(const std::string& file, const std::string& bytes);
// Reads and parses a report file (a regular file of at most 256 MiB).
ReportContent ReadReport(const std::string& path);

// "Mon Mar 08 14:05:09 1999" as "1999-03-08T14:05:09"; empty when it is no date text.
std::string IsoFromDateText(const std::string& text);

}  // namespace production

// The names the report's readers were first known by.
namespace journal {
using production::IsoFromDateText;
using production::ParseReport;
using production::ReadReport;
using production::ReportContent;
using production::ReportDamage;
using production::ReportRecord;
using production::ReportScanner;
using production::ScanReport;
}  // namespace journal
