// The serials of the station's report files, kept as an index that grows with each file: a
// lookup reads only what was appended since the last one, and the whole file again when it
// shrank or is another file (replaced, or deleted and made anew). The serial guard asks it
// before a module's identity is written, so a journal that cannot be used does not take the
// guard down with it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <unordered_map>

namespace production {

class ReportIndex {
 public:
  enum class Status {
    kAbsent,      // the serial is in no record of the file (or there is no such file)
    kFound,       // a record of the file holds the serial
    kUnreadable,  // the file exists but cannot be read: nothing can be said
  };
  struct Lookup {
    Status status = Status::kUnreadable;
    std::string date_text;  // the found record's date text
    std::string error;      // why the file cannot be read
  };

  // Looks the exact serial text up in the report file at path (regular files only, read
  // without blocking, at most kLargestIndexedReport bytes).
  Lookup Find(const std::string& path, const std::string& serial);

  // Bytes read from files by this index so far (the tail of each lookup).
  unsigned long long BytesRead() const { return bytes_read_; }

 private:
  struct File {
    dev_t device = 0;
    ino_t inode = 0;
    off_t indexed = 0;  // the records before this offset are in `serials`
    std::string head;   // the file's first bytes when first read: another file differs there
    std::unordered_map<std::string, std::string> serials;  // serial -> first date text
  };
  std::map<std::string, File> files_;
  unsigned long long bytes_read_ = 0;
};

// A larger report file is not indexed (the guard then cannot vouch for its serials).
inline constexpr off_t kLargestIndexedReport = off_t{256} << 20;

}  // namespace production

// The names the report index was first known by.
namespace journal {
using production::kLargestIndexedReport;
using production::ReportIndex;
}  // namespace journal
