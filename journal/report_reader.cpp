/*
 * Splits a report file's bytes into records at each zero byte, checks that CR LF comes right
 * before it, then cuts each record from its end into serial, ten-space gap and 24-character date
 * text. Good records are kept with their number, byte offset and ISO date. Damaged ones are kept
 * with their offset and a reason, and parsing goes on past them. ReadReport first loads the file
 * through the bounded regular-file reader and only then parses it.
 */
#include "report_reader.h"

#include <cstdio>

#include "file_io.h"

namespace journal {

namespace {

// Length of the gap of spaces between serial and date.
constexpr size_t kGap = 10;
// Length of the date text, e.g. "Mon Mar 08 14:05:09 1999".
constexpr size_t kDate = 24;
constexpr size_t kLargestReport = 256u << 20;

// True when every byte is in 0x20..0x7E; an empty serial passes.
bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string IsoFromDateText(const std::string& text) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Fixed positions: day at 0, month at 4, day of month at 8, time at 11, year at 20.
  if (text.size() != kDate || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':' || text[19] != ' ') {
    return "";
  }
  bool day_ok = false;
  // The day name is only checked against the list, not against the date itself.
  for (const char* d : kDays) day_ok = day_ok || text.compare(0, 3, d) == 0;
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    if (text.compare(4, 3, kMonths[m]) == 0) month = m + 1;
  }
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  if (!day_ok || month == 0 || !digits(8, 2) || !digits(11, 2) || !digits(14, 2) ||
      !digits(17, 2) || !digits(20, 4)) {
    return "";
  }
  char iso[32];
  // "Mon Mar 08 14:05:09 1999" gives year "1999", month 3, day "08", time "14:05:09":
  // "1999-03-08T14:05:09". With the digits checked, the output is 19 characters and fits in iso.
  std::snprintf(iso, sizeof iso, "%s-%02d-%sT%s", text.substr(20, 4).c_str(), month,
                text.substr(8, 2).c_str(), text.substr(11, 8).c_str());
  return iso;
}

ReportContent ParseReport(const std::string& file, const std::string& bytes) {
  ReportContent content;
  size_t pos = 0;
  size_t number = 0;
  while (pos < bytes.size()) {
    // A record ends with CR LF and its zero byte.
    const size_t zero = bytes.find('\0', pos);
    // No zero byte remains, so the rest of the file is reported as one damaged tail and parsing
    // stops.
    if (zero == std::string::npos) {
      const bool crlf = bytes.size() - pos >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0;
      content.damage.push_back({file, pos,
                                crlf ? "record cut short: no zero byte after its CR LF"
                                     : "record cut short: no CR LF and no zero byte"});
      break;
    }
    // The size test keeps zero - 2 from reaching before pos. The bad record is skipped up to just
    // past its zero byte.
    if (zero - pos < 2 || bytes.compare(zero - 2, 2, "\r\n") != 0) {
      content.damage.push_back({file, pos, "no CR LF before the record's zero byte"});
      ++number;
      pos = zero + 1;
      continue;
    }
    const size_t end = zero - 2;
    const std::string record = bytes.substr(pos, end - pos);
    // Skips CR, LF and the zero byte, which is zero + 1.
    const size_t next = end + 3;
    if (record.size() < kGap + kDate) {
      content.damage.push_back({file, pos, "record too short for its gap and date"});
      pos = next;
      continue;
    }
    // The serial is all but the last 34 bytes: a 38-byte record holds a 4-byte serial.
    const std::string serial = record.substr(0, record.size() - kGap - kDate);
    const std::string gap = record.substr(serial.size(), kGap);
    const std::string date = record.substr(serial.size() + kGap);
    if (gap != std::string(kGap, ' ')) {
      content.damage.push_back({file, pos, "no gap of ten spaces before the date"});
    } else if (IsoFromDateText(date).empty()) {
      content.damage.push_back({file, pos, "no date text before CR LF"});
    } else if (!Printable(serial)) {
      content.damage.push_back({file, pos, "serial holds non-printable bytes"});
    } else if (record.find('\n') != std::string::npos || record.find('\r') != std::string::npos) {
      content.damage.push_back({file, pos, "line break inside the record"});
    } else {
      // The pre-increment makes the first good record number 1.
      content.records.push_back({file, ++number, pos, serial, date, IsoFromDateText(date)});
      pos = next;
      continue;
    }
    ++number;
    pos = next;
  }
  return content;
}

ReportContent ReadReport(const std::string& path) {
  // The station's own reader of files named from outside: regular files only, bounded.
  const platform::FileContent file = platform::ReadRegularFile(path, kLargestReport);
  // Missing files get "no such file"; every other failure gets the second text, with readable
  // false and no records.
  if (file.status != platform::ReadStatus::kRead) {
    ReportContent content;
    content.readable = false;
    content.error = file.status == platform::ReadStatus::kMissing
                        ? "no such file"
                        : "not a readable regular file of at most 256 MiB";
    return content;
  }
  return ParseReport(path, file.bytes);
}

}  // namespace journal
