// The station's side of the production journal: opened in the working folder at start-up,
// one row per start-up and per run. A row that cannot be written now is kept and written at
// the next attempt; a journal replaced or deleted while the station runs is opened again (or
// made anew) before the next run. Failures are lines on standard error; a journal that cannot
// be used at all is said once, for the station's box.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "journal/journal.h"

namespace runjournal {

// The journal's busy timeout (tests shorten it).
void SetBusyTimeout(int ms);

// Opens the journal of the working folder afresh and records a start-up. The reason the
// journal cannot be used, when it cannot (the start-up row is then kept for later).
std::optional<std::string> RecordStartup(const journal::StartupRecord& startup);
// Why the journal cannot be used, once each time it becomes unusable after start-up.
std::optional<std::string> NewlyUnusable();

// Writes the run's first row; the record keeps its id (0 while the row waits in memory).
void BeginRun(journal::RunRecord* run);
// Writes the run's whole row as it is now. True when it is committed on disk; false when it
// is kept in memory to be written at the next attempt.
bool WriteRun(const journal::RunRecord& run);
void FinishRun(const journal::RunRecord& run);

// The live state of the run under way, for the dashboard: the stage it enters (reset,
// identity, record, download), and the image's blocks acknowledged so far, written at most
// twice a second (the last block always). Nothing is kept or retried: a failure is said once
// per run and never touches the run.
void Stage(const char* stage);
void Progress(int64_t blocks_acknowledged, int64_t blocks_total);
// The milliseconds the progress's rate is measured with (tests set their own; empty: steady).
void SetLiveClock(std::function<int64_t()> now_ms);

// What the journal says of a serial about to be given.
struct Given {
  enum Status {
    kClear,       // no row gave it
    kGiven,       // a row (on disk or still in memory) gave it: `earlier`
    kNoJournal,   // the journal cannot be used: only the report index can tell
    kCannotTell,  // the journal is open but could not be asked: `error`
  } status = kClear;
  journal::StoredSerial earlier;
  std::string error;
};
Given FindGivenSerial(const std::string& serial);

// Rows waiting in memory to be written (for tests and the engineer's eye).
size_t RowsWaiting();

}  // namespace runjournal
