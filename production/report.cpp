// The production report: the monthly file's name and the records the station appends to it.
#include <cstdio>

#include "files/files.h"
#include "production/production.h"

namespace production {

namespace {

constexpr const char* kReportPrefix = "RepOsm";
constexpr const char* kReportSuffix = ".txt";
// These lengths must match kReportPrefix and kReportSuffix above; the name checks slice by them.
constexpr size_t kPrefixLength = 6;
constexpr size_t kSuffixLength = 4;

std::string Decimal(long long value) { return std::to_string(value); }

// True when the n characters starting at `at` are all decimal digits; false when they would run
// past the end.
bool Digits(const std::string& text, size_t at, size_t n) {
  if (at + n > text.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

// The numbers are not zero-padded: site 1, PC 23, tm_year 99, tm_mon 2 give "RepOsm123992.txt".
std::string ReportFileName(int64_t site, int64_t pc, const std::tm& when) {
  return kReportPrefix + Decimal(site) + Decimal(pc) + Decimal(when.tm_year) +
         Decimal(when.tm_mon) + kReportSuffix;
}

// Needs at least one character between prefix and suffix, and all of them digits, so a name built
// from a negative number fails.
bool IsReportFileName(const std::string& name) {
  if (name.size() <= kPrefixLength + kSuffixLength || name.rfind(kReportPrefix, 0) != 0) {
    return false;
  }
  if (name.compare(name.size() - kSuffixLength, kSuffixLength, kReportSuffix) != 0) return false;
  return Digits(name, kPrefixLength, name.size() - kPrefixLength - kSuffixLength);
}

// Taking "RepOsm123992.txt" with "1999-03-08": year 99, month 2, tail "992", digits "123992",
// result "123". A tail that makes up the whole digit string yields "" because no key would be
// left.
std::string ReportNameKey(const std::string& name, const std::string& iso_date) {
  if (!IsReportFileName(name) || !Digits(iso_date, 0, 4) || !Digits(iso_date, 5, 2)) return "";
  const std::string digits =
      name.substr(kPrefixLength, name.size() - kPrefixLength - kSuffixLength);
  const int year = std::stoi(iso_date.substr(0, 4)) - 1900;
  const int month = std::stoi(iso_date.substr(5, 2)) - 1;
  const std::string tail = Decimal(year) + Decimal(month);
  if (digits.size() <= tail.size() ||
      digits.compare(digits.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  return digits.substr(0, digits.size() - tail.size());
}

std::string DateText(const std::tm& when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A weekday or month out of range falls back to index 0 rather than reading past the tables.
  const int wday = when.tm_wday >= 0 && when.tm_wday < 7 ? when.tm_wday : 0;
  const int mon = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
  char text[64];
  // The year is widened before adding 1900 so a large tm_year cannot overflow int.
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04lld", kDays[wday], kMonths[mon],
                when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec,
                static_cast<long long>(when.tm_year) + 1900);
  return text;
}

std::string ReportRecordBytes(const std::string& serial, const std::tm& when) {
  std::string record = PrintableSerial(serial);
  record.append(kReportGap, ' ');
  record += DateText(when);
  record += "\r\n";
  // The zero byte is part of the std::string, so its size, and the bytes appended, include it.
  record.push_back('\0');
  return record;
}

bool AppendReportLine(int32_t site, int32_t pc, const std::tm& when, const char* serial) {
  const std::string record = ReportRecordBytes(serial, when);
  // Only kAppended counts as success; every other result reports the record as not written.
  return files::AppendDurably(ReportFileName(site, pc, when), record.data(), record.size()) ==
         files::AppendResult::kAppended;
}

}  // namespace production
