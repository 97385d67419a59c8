/*
 * Turns report bytes into records and damage. ReportScanner keeps only the current record's first
 * kLongestRecord + 2 bytes, its full length and its last two bytes, so Feed accepts chunks of any
 * size. Each zero byte closes a record through EndRecord, which checks CR LF, length, gap, date
 * and serial, and hands one ReportRecord or one ReportDamage to the callbacks. Finish reports
 * bytes left after the last zero byte. ScanReport drives a scanner from a descriptor in 64 KiB
 * reads and lets the record callback stop it; ParseReport and ReadReport feed a whole file at once
 * and collect both kinds into a ReportContent.
 */
#include "production/report_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "files/files.h"

namespace production {

namespace {

constexpr size_t kGap = kReportGap;
constexpr size_t kDate = kDateTextLength;
// ReadReport's bound on a whole file held in memory; the error text it gives names the same 256
// MiB.
constexpr size_t kLargestReport = 256u << 20;

// Accepts only bytes 0x20 to 0x7E, so any control byte, CR and LF included, or any byte of 0x80 or
// more refuses the text; an empty text passes.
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
  // Fixed positions of "Mon Mar 08 14:05:09 1999": spaces at 3, 7, 10 and 19, colons at 13 and 16,
  // 24 characters in all.
  if (text.size() != kDate || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':' || text[19] != ' ') {
    return "";
  }
  bool day_ok = false;
  // The day name only has to be one of the seven; it is not compared with the date.
  for (const char* d : kDays) day_ok = day_ok || text.compare(0, 3, d) == 0;
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    // Stores m + 1, so month stays 0 exactly when no name matched.
    if (text.compare(4, 3, kMonths[m]) == 0) month = m + 1;
  }
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  // Only that day, hour, minute, second and year are digits is checked here.
  if (!day_ok || month == 0 || !digits(8, 2) || !digits(11, 2) || !digits(14, 2) ||
      !digits(17, 2) || !digits(20, 4)) {
    return "";
  }
  char iso[32];
  // Reorders the fields: "Fri Dec 31 23:59:59 1999" gives year "1999", month 12 as "12", day "31"
  // and time "23:59:59", so "1999-12-31T23:59:59".
  std::snprintf(iso, sizeof iso, "%s-%02d-%sT%s", text.substr(20, 4).c_str(), month,
                text.substr(8, 2).c_str(), text.substr(11, 8).c_str());
  return iso;
}

ReportScanner::ReportScanner(std::string file, OnRecord on_record, OnDamage on_damage)
    : file_(std::move(file)), on_record_(std::move(on_record)), on_damage_(std::move(on_damage)) {}

// Each pass takes the bytes up to the next zero byte, or to the chunk's end when there is none,
// and adds them to the current record.
void ReportScanner::Feed(const char* data, size_t size) {
  while (size > 0) {
    // A record ends with CR LF and its zero byte.
    const char* zero = static_cast<const char*>(std::memchr(data, '\0', size));
    const size_t part = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    // Keeps at most the record plus its CR LF; pending_size_ still counts every byte, which is how
    // EndRecord knows a record ran over.
    if (pending_.size() < kLongestRecord + 2) {
      pending_.append(data, std::min(part, kLongestRecord + 2 - pending_.size()));
    }
    // Keeps the record's last two bytes across chunk boundaries: a chunk ending in "\r" followed
    // by one starting "\n\0" leaves last_ as "\r\n" through the part == 1 branch. An empty part
    // leaves last_ as it was.
    if (part >= 2) {
      last_[0] = data[part - 2];
      last_[1] = data[part - 1];
    } else if (part == 1) {
      last_[0] = last_[1];
      last_[1] = data[0];
    }
    pending_size_ += part;
    if (zero == nullptr) return;
    EndRecord();
    // Steps over the zero byte as well, since EndRecord already consumed it.
    data += part + 1;
    size -= part + 1;
  }
}

// Moves start_ past the record and its zero byte before any callback, so the next record's offset
// is right whatever the callbacks do.
void ReportScanner::EndRecord() {
  const size_t pos = start_;
  const size_t size = pending_size_;
  const bool crlf = size >= 2 && last_[0] == '\r' && last_[1] == '\n';
  start_ += size + 1;
  pending_size_ = 0;
  last_[0] = last_[1] = 0;
  // The record's bytes leave pending_ its room for the next one.
  const std::string record = pending_.substr(0, size >= 2 ? size - 2 : 0);
  pending_.clear();
  if (!crlf) {
    on_damage_({file_, pos, "no CR LF before the record's zero byte"});
    ++number_;
    return;
  }
  // crlf guarantees size >= 2, so size - 2 cannot wrap. An overlong record has only its first
  // bytes in pending_, so it is refused before anything is taken from it.
  if (size - 2 > kLongestRecord) {
    on_damage_({file_, pos, "record longer than " + std::to_string(kLongestRecord) + " bytes"});
    ++number_;
    return;
  }
  // Returns before number_ moves, so a record too short for its 10 spaces and 24-byte date takes
  // no record number.
  if (record.size() < kGap + kDate) {
    on_damage_({file_, pos, "record too short for its gap and date"});
    return;
  }
  // The serial is everything before the last 34 bytes: a 46-byte record has a 12-byte serial, the
  // gap at 12 to 21 and the date at 22 to 45. A serial may therefore hold spaces.
  const std::string serial = record.substr(0, record.size() - kGap - kDate);
  const std::string gap = record.substr(serial.size(), kGap);
  const std::string date = record.substr(serial.size() + kGap);
  const char* damage = nullptr;
  // The first failing check names the damage; later ones are not tried.
  if (gap != std::string(kGap, ' ')) {
    damage = "no gap of ten spaces before the date";
  } else if (IsoFromDateText(date).empty()) {
    damage = "no date text before CR LF";
  } else if (!Printable(serial)) {
    damage = "serial holds non-printable bytes";
  } else if (record.find('\n') != std::string::npos || record.find('\r') != std::string::npos) {
    damage = "line break inside the record";
  }
  ++number_;
  if (damage != nullptr) {
    on_damage_({file_, pos, damage});
  } else {
    // number_ was raised just before, so the first record is number 1.
    on_record_({file_, number_, pos, serial, date, IsoFromDateText(date)});
  }
}

// Only bytes after the last zero byte count; clearing pending_size_ makes a second call do
// nothing.
void ReportScanner::Finish() {
  if (pending_size_ == 0) return;
  const bool crlf = pending_size_ >= 2 && last_[0] == '\r' && last_[1] == '\n';
  on_damage_({file_, start_,
              crlf ? "record cut short: no zero byte after its CR LF"
                   : "record cut short: no CR LF and no zero byte"});
  start_ += pending_size_;
  pending_size_ = 0;
  pending_.clear();
}

// Once on_record returns false, go_on stays false: records later in the same chunk reach no
// callback, damage still does, and the loop ends after that chunk.
bool ScanReport(const std::string& path, const std::function<bool(const ReportRecord&)>& on_record,
                const ReportScanner::OnDamage& on_damage, std::string* error) {
  // The station's own opener of files named from outside: regular files only, never blocking.
  const int fd = files::OpenRegularFile(path);
  if (fd < 0) {
    *error = errno == ENOENT   ? "no such file"
             : errno == EINVAL ? "not a regular file"
                               : std::strerror(errno);
    return false;
  }
  bool go_on = true;
  ReportScanner scanner(
      path, [&](const ReportRecord& r) { go_on = go_on && on_record(r); }, on_damage);
  std::vector<char> chunk(1u << 16);
  bool ok = true;
  while (go_on) {
    const ssize_t n = files::Files().read(fd, chunk.data(), chunk.size());
    // An interrupted read is retried, not treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    scanner.Feed(chunk.data(), static_cast<size_t>(n));
  }
  // Finish is skipped after an early stop or a read error, so a file read only in part is not
  // reported as cut short.
  if (ok && go_on) scanner.Finish();
  files::Files().close(fd);
  return ok;
}

// The whole text goes in a single Feed; both callbacks just collect into content.
ReportContent ParseReport(const std::string& file, const std::string& bytes) {
  ReportContent content;
  ReportScanner scanner(
      file, [&](const ReportRecord& r) { content.records.push_back(r); },
      [&](const ReportDamage& d) { content.damage.push_back(d); });
  scanner.Feed(bytes.data(), bytes.size());
  scanner.Finish();
  return content;
}

ReportContent ReadReport(const std::string& path) {
  // The station's own reader of files named from outside: regular files only, bounded.
  const files::FileContent file = files::ReadRegularFile(path, kLargestReport);
  // Anything but a full read, missing file aside, gets the same message.
  if (file.status != files::ReadStatus::kRead) {
    ReportContent content;
    content.readable = false;
    content.error = file.status == files::ReadStatus::kMissing
                        ? "no such file"
                        : "not a readable regular file of at most 256 MiB";
    return content;
  }
  return ParseReport(path, file.bytes);
}

}  // namespace production
