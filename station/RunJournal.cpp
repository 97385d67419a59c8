#include "RunJournal.h"

#include <cstdio>
#include <memory>

namespace runjournal {

namespace {

std::unique_ptr<journal::Journal> g_journal;

void Report(const std::string& error) {
  std::fprintf(stderr, "brenvik: %s; the station goes on without it\n", error.c_str());
}

// The journal, opened on first use and again after it could not be opened.
journal::Journal* Journal() {
  if (g_journal) return g_journal.get();
  std::string error;
  g_journal = journal::Journal::Open(journal::kJournalFile, &error);
  if (!g_journal) {
    Report(error);
    return nullptr;
  }
  // Rows of runs cut short by a crash or a power loss stay visible as such.
  g_journal->MarkInterrupted(&error);
  if (!error.empty()) Report(error);
  return g_journal.get();
}

}  // namespace

void RecordStartup(const journal::StartupRecord& startup) {
  // A start-up opens the journal of the working folder afresh.
  g_journal.reset();
  std::string error;
  if (journal::Journal* j = Journal(); j != nullptr && !j->RecordStartup(startup, &error)) {
    Report(error);
  }
}

void BeginRun(journal::RunRecord* run) {
  run->id = 0;
  std::string error;
  if (journal::Journal* j = Journal(); j != nullptr) {
    run->id = j->BeginRun(*run, &error);
    if (run->id == 0) Report(error);
  }
}

void FinishRun(const journal::RunRecord& run) {
  if (run.id == 0 || !g_journal) return;
  std::string error;
  if (!g_journal->FinishRun(run, &error)) Report(error);
}

std::optional<journal::StoredSerial> FindStoredSerial(const std::string& serial) {
  if (!g_journal) return std::nullopt;
  std::string error;
  auto found = g_journal->FindStoredSerial(serial, &error);
  if (!error.empty()) Report(error);
  return found;
}

}  // namespace runjournal
