#include "station/RunJournal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "registry/registry.h"

namespace runjournal {

namespace {

// The file a row was written to: its id means something only there.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// A row that could not be written yet.
struct Waiting {
  uint64_t key = 0;  // the run it belongs to (0: a start-up)
  journal::StartupRecord startup;
  journal::RunRecord run;
  int64_t id = 0;  // the run's row id in `where`, 0 when not inserted there
  FileId where;
};

std::unique_ptr<journal::Journal> g_journal;
FileId g_file;  // the file g_journal has open
int g_busy_ms = 2000;
std::vector<Waiting> g_waiting;
std::string g_folder;  // the working folder the waiting rows belong to
bool g_unusable = false;
std::optional<std::string> g_notice;

// The run in progress.
uint64_t g_run_key = 0;
int64_t g_run_id = 0;
FileId g_run_where;

// Its live state.
std::string g_stage;
int64_t g_live_written_ms = 0;
bool g_live_written = false;
bool g_live_failed = false;
bool g_run_open = false;  // between BeginRun and FinishRun
std::function<int64_t()> g_live_clock;
constexpr int64_t kProgressEveryMs = 500;

void Report(const std::string& error) {
  std::fprintf(stderr, "brenvik: %s; the station goes on without it\n", error.c_str());
}

std::string WorkingFolder() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

// The journal's file as the path names it now; nullopt when there is none, or no regular file.
std::optional<FileId> FileAtPath(std::string* why) {
  struct stat st {};
  if (::lstat(journal::kJournalFile, &st) != 0) {
    if (errno != ENOENT) *why = std::string(journal::kJournalFile) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = std::string(journal::kJournalFile) + ": not a regular file";
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

void BecameUnusable(const std::string& why) {
  if (!g_unusable) g_notice = why;
  g_unusable = true;
}

// The journal, opened again when the file at its name is no longer the one open (replaced or
// deleted), and after it could not be opened. Null when it cannot be used now.
journal::Journal* Journal() {
  std::string why;
  if (g_journal) {
    const auto now = FileAtPath(&why);
    if (now && *now == g_file) return g_journal.get();
    Report(std::string("journal: ") + journal::kJournalFile +
           " was replaced or deleted while the station ran: opened again");
    // The old file's log goes with it: left at the journal's name, SQLite would lay it over
    // the new file.
    std::string error;
    if (!g_journal->Checkpoint(&error)) Report(error);
    g_journal.reset();
  }
  why.clear();
  // A folder, a FIFO or a device at its name is never handed to SQLite (which would block).
  FileAtPath(&why);
  if (!why.empty()) {
    why = "journal: " + why;
    Report(why);
    BecameUnusable(why);
    return nullptr;
  }
  g_journal = journal::Journal::Open(journal::kJournalFile, &why, g_busy_ms);
  const auto opened = g_journal ? FileAtPath(&why) : std::nullopt;
  if (!g_journal || !opened) {
    g_journal.reset();
    if (why.empty()) why = std::string("journal: ") + journal::kJournalFile + ": gone";
    Report(why);
    BecameUnusable(why);
    return nullptr;
  }
  g_file = *opened;
  g_unusable = false;
  // Rows of runs cut short by a crash or a power loss stay visible as such.
  std::string error;
  g_journal->MarkInterrupted(&error);
  if (!error.empty()) Report(error);
  return g_journal.get();
}

// Writes a run's whole row: inserted first when it is not in the open file yet.
bool WriteRow(journal::Journal* j, const journal::RunRecord& row, int64_t* id, FileId* where,
              std::string* error) {
  if (*id == 0 || !(*where == g_file)) {
    *id = j->BeginRun(row, error);
    if (*id == 0) return false;
    *where = g_file;
  }
  journal::RunRecord whole = row;
  whole.id = *id;
  return j->FinishRun(whole, error);
}

// Writes the waiting rows, oldest first; false at the first that still cannot be written.
bool Flush(journal::Journal* j, std::string* error) {
  while (!g_waiting.empty()) {
    Waiting& w = g_waiting.front();
    const bool written = w.key == 0 ? j->RecordStartup(w.startup, error)
                                    : WriteRow(j, w.run, &w.id, &w.where, error);
    if (!written) return false;
    g_waiting.erase(g_waiting.begin());
  }
  return true;
}

// Writes the run's row after the waiting ones, or keeps it (replacing what it kept before).
bool Store(const journal::RunRecord& row) {
  std::erase_if(g_waiting, [](const Waiting& w) { return w.key == g_run_key; });
  std::string error;
  journal::Journal* j = Journal();
  if (j != nullptr && Flush(j, &error) && WriteRow(j, row, &g_run_id, &g_run_where, &error)) {
    return true;
  }
  if (j != nullptr) Report(error);
  g_waiting.push_back({g_run_key, {}, row, g_run_id, g_run_where});
  return false;
}

}  // namespace

void SetBusyTimeout(int ms) { g_busy_ms = ms; }

std::optional<std::string> RecordStartup(const journal::StartupRecord& startup) {
  // A start-up opens the journal of the working folder afresh; rows still waiting belong to
  // it only when the folder is the same.
  g_journal.reset();
  const std::string folder = WorkingFolder();
  if (folder != g_folder) g_waiting.clear();
  g_folder = folder;
  g_unusable = false;
  g_notice.reset();
  g_run_id = 0;
  std::string error;
  journal::Journal* j = Journal();
  if (j != nullptr && Flush(j, &error) && j->RecordStartup(startup, &error)) return std::nullopt;
  if (j != nullptr) {
    Report(error);
    BecameUnusable(error);
  }
  g_waiting.push_back({0, startup, {}, 0, {}});
  const std::optional<std::string> why = g_notice;
  g_notice.reset();
  return why;
}

std::optional<std::string> NewlyUnusable() {
  std::optional<std::string> why = g_notice;
  g_notice.reset();
  return why;
}

void BeginRun(journal::RunRecord* run) {
  ++g_run_key;
  g_run_id = 0;
  registry::link::RunBegun(run->slot);
  run->registry = registry::link::OutboxState();
  g_stage.clear();
  g_live_written = false;
  g_live_failed = false;
  g_run_open = true;
  Store(*run);
  run->id = g_run_id;
}

bool WriteRun(const journal::RunRecord& run) {
  // What the factory registry is owed goes with every row, so a run cut short leaves it.
  journal::RunRecord row = run;
  row.registry = registry::link::OutboxState();
  return Store(row);
}

void FinishRun(const journal::RunRecord& run) {
  g_run_open = false;
  journal::RunRecord row = run;
  row.registry = registry::link::RunFinished(row);
  Store(row);
}

Given FindGivenSerial(const std::string& serial) {
  Given given;
  // Rows still in memory count as much as rows on disk.
  for (const Waiting& w : g_waiting) {
    if (w.key != 0 && w.key != g_run_key && w.run.serial == serial &&
        (journal::SerialGiven(w.run.identity_state) || w.run.identity_written)) {
      given.status = Given::kGiven;
      given.earlier = {w.id, w.run.started_at};
      return given;
    }
  }
  journal::Journal* j = Journal();
  if (j == nullptr) {
    given.status = Given::kNoJournal;
    return given;
  }
  std::string error;
  const auto found = j->FindStoredSerial(serial, &error);
  if (!error.empty()) {
    Report(error);
    given.status = Given::kCannotTell;
    given.error = error;
  } else if (found) {
    given.status = Given::kGiven;
    given.earlier = *found;
  }
  return given;
}

namespace {

int64_t LiveNowMs() {
  if (g_live_clock) return g_live_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One UPDATE of the run's row, when the row is in the file open now.
void WriteLive(int64_t blocks, std::optional<int64_t> total) {
  if (!g_run_open || g_journal == nullptr || g_run_id == 0 || !(g_run_where == g_file)) return;
  std::string error;
  if (g_journal->UpdateLive(g_run_id, g_stage, blocks, total, &error)) {
    g_live_written_ms = LiveNowMs();
    g_live_written = true;
  } else if (!g_live_failed) {
    g_live_failed = true;
    Report(error);
  }
}

}  // namespace

void Stage(const char* stage) {
  g_stage = stage;
  WriteLive(0, std::nullopt);
}

void Progress(int64_t blocks_acknowledged, int64_t blocks_total) {
  const bool last = blocks_acknowledged >= blocks_total;
  if (!last && g_live_written && LiveNowMs() - g_live_written_ms < kProgressEveryMs) return;
  WriteLive(blocks_acknowledged, blocks_total);
}

void SetLiveClock(std::function<int64_t()> now_ms) { g_live_clock = std::move(now_ms); }

size_t RowsWaiting() { return g_waiting.size(); }

}  // namespace runjournal
