#include "production/report_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/files.h"
#include "production/report_reader.h"

namespace production {

namespace {

constexpr size_t kGap = kReportGap;
constexpr size_t kDate = kDateTextLength;
// The first bytes of a file, kept to tell it from another file at the same name.
constexpr size_t kHead = 64;

// Reads up to `size` bytes at `offset`; false on a read error.
bool ReadAt(int fd, off_t offset, size_t size, std::string* out) {
  if (::lseek(fd, offset, SEEK_SET) != offset) return false;
  out->clear();
  char chunk[65536];
  while (out->size() < size) {
    const size_t want = std::min(sizeof chunk, size - out->size());
    const ssize_t n = files::Files().read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// The serial and date text of one record (its bytes before CR LF and the zero byte). A damaged
// record still names a serial: its text up to the first space.
void IndexRecord(std::string text, std::unordered_map<std::string, std::string>* serials) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
    text.resize(text.size() - 2);
  std::string serial, date;
  if (text.size() >= kGap + kDate &&
      text.compare(text.size() - kDate - kGap, kGap, std::string(kGap, ' ')) == 0) {
    serial = text.substr(0, text.size() - kDate - kGap);
    date = text.substr(text.size() - kDate);
  } else {
    serial = text.substr(0, text.find(' '));
  }
  if (!serial.empty()) serials->emplace(serial, date);
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

ReportIndex::Lookup ReportIndex::Find(const std::string& path, const std::string& serial) {
  Lookup result;
  const std::string key = Absolute(path);
  const int fd = files::OpenRegularFile(path);
  if (fd < 0) {
    if (errno == ENOENT) {
      files_.erase(key);
      result.status = Status::kAbsent;
    } else {
      result.error = path + ": " + (errno == EINVAL ? "not a regular file" : std::strerror(errno));
    }
    return result;
  }
  struct stat st {};
  bool ok = files::Files().fstat(fd, &st) == 0;
  if (ok && st.st_size > kLargestIndexedReport) {
    result.error = path + ": larger than " + std::to_string(kLargestIndexedReport >> 20) + " MiB";
    ok = false;
  }
  File& file = files_[key];
  if (ok) {
    // Another file at this name, or this one cut shorter: read it again from its start.
    std::string head;
    const bool same = file.device == st.st_dev && file.inode == st.st_ino &&
                      st.st_size >= file.indexed && ReadAt(fd, 0, file.head.size(), &head) &&
                      head == file.head;
    if (!same) file = File{st.st_dev, st.st_ino, 0, "", {}};
    std::string tail;
    ok = ReadAt(fd, file.indexed, static_cast<size_t>(st.st_size - file.indexed), &tail);
    if (ok) {
      bytes_read_ += tail.size();
      if (file.indexed == 0) file.head = tail.substr(0, kHead);
      // Whole records only: a record being appended now is read at the next lookup.
      size_t pos = 0;
      for (size_t zero; (zero = tail.find('\0', pos)) != std::string::npos; pos = zero + 1) {
        IndexRecord(tail.substr(pos, zero - pos), &file.serials);
      }
      file.indexed += static_cast<off_t>(pos);
    } else {
      result.error = path + ": " + std::strerror(errno);
    }
  }
  files::Files().close(fd);
  if (!ok) {
    files_.erase(key);
    result.status = Status::kUnreadable;
    if (result.error.empty()) result.error = path + ": cannot be read";
    return result;
  }
  const auto found = file.serials.find(serial);
  result.status = found != file.serials.end() ? Status::kFound : Status::kAbsent;
  if (found != file.serials.end()) result.date_text = found->second;
  return result;
}

}  // namespace production
