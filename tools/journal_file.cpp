// Opening a station's journal for reading, for every subcommand that reads one.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "file_io.h"
#include "journal.h"
#include "tool.h"

namespace tool {

Result<std::unique_ptr<journal::Journal>> OpenJournalFile(const std::string& path) {
  using Opened = Result<std::unique_ptr<journal::Journal>>;
  // The journal itself through the file layer's opener (without blocking, regular files only);
  // the files SQLite opens beside it, when they exist, must be regular files too.
  const int fd = platform::OpenRegularFile(path);
  if (fd < 0) {
    return Opened::Failure(
        "journal: " + path + ": " +
        (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno)));
  }
  platform::Files().close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    struct stat st {};
    const std::string side = path + suffix;
    if (::lstat(side.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Opened::Failure("journal: " + side + ": not a regular file");
    }
  }
  std::string error;
  auto journal = journal::Journal::OpenForReading(path, &error);
  if (!journal) return Opened::Failure(error);
  return Opened(std::move(journal));
}

}  // namespace tool
