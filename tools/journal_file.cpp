// Opening a station's journal for reading, for every subcommand that reads one.
#include "journal/journal.h"
#include "tools/tool.h"

namespace tool {

Result<std::unique_ptr<journal::Journal>> OpenJournalFile(const std::string& path) {
  using Opened = Result<std::unique_ptr<journal::Journal>>;
  // The journal's reader checks the file and the files SQLite keeps beside it (regular files,
  // no link, never blocking) before it opens them.
  std::string error;
  auto journal = journal::Journal::OpenForReading(path, &error);
  if (!journal) return Opened::Failure(error);
  return Opened(std::move(journal));
}

}  // namespace tool
