// The station's side of the production journal: opened in the working folder at start-up,
// one row per start-up and per run. Every failure is one line on standard error and changes
// nothing else.
#pragma once

#include <optional>
#include <string>

#include "journal.h"

namespace runjournal {

// Opens the journal of the working folder (closing any other) and records a start-up.
void RecordStartup(const journal::StartupRecord& startup);
// Inserts the run's row; the record keeps its id (0 when the journal is unavailable).
void BeginRun(journal::RunRecord* run);
void FinishRun(const journal::RunRecord& run);
// The run that stored this serial in a module before, when the journal shows one.
std::optional<journal::StoredSerial> FindStoredSerial(const std::string& serial);

}  // namespace runjournal
