// The station's side of the factory registry. A station whose settings file has a [REGISTRY]
// section claims its (ProdSite, PCnumber) pair at start-up, reserves every serial before it is
// written, and leaves the rest (the serial's state after the run, the journal row, the live
// state) to a worker thread that ships from the journal's outbox and retries with back-off, so
// that the window never waits for more than one call within the registry's time limit. Without
// the section nothing here does anything.
//
// The window's thread calls StartUp, Reserve and the live-state calls; the journal's side calls
// RunBegun, OutboxState and RunFinished. Everything is process-wide, like the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "journal/journal.h"
#include "registry/registry.h"

namespace registry::link {

// The [REGISTRY] section of the settings file, read through the profile functions:
//   Service=NAME            a libpq service (pg_service.conf, .pgpass): no section, no registry
//   Offline=continue|stop   continue (default): runs go on under the station's own guards
//                           and reservations wait; stop: no serial is written without it
// A password in the section (a Password key, or "password" in the service text) is refused:
// passwords belong in .pgpass.
inline constexpr const char* kSection = "REGISTRY";
struct Settings {
  bool configured = false;
  std::string service;
  bool stop_when_offline = false;
  std::string refusal;  // not empty: why the section cannot be used (the box's text)
};
Settings ReadSettings(const char* settings_file);

// What start-up says when the station must not start.
struct StartupRefusal {
  std::string box;      // the text of the box
  std::string outcome;  // the journal's start-up outcome
};

// Reads the section, and with a registry configured claims the settings' pair for this host
// and working folder and starts the worker (which ships what an earlier run left). Nothing when
// the station may start: also when the registry cannot be reached now (it is claimed later).
// A link started before is stopped first.
std::optional<StartupRefusal> StartUp(const char* settings_file);
// Whether a registry is configured (StartUp found a usable section).
bool Active();
// Stops the worker (it finishes the call in progress) and forgets the registry.
void Shutdown();

// A run has begun: what it reserves is known from here on.
void RunBegun(const std::string& slot);

// Why a serial must not be written, as the registry answers.
struct Refusal {
  std::string stage;   // the journal's failed_stage: "registry"
  std::string result;  // the journal's driver_result
  std::string box;
  bool keep_number = false;  // true: the number stays used up (a gap); false: given back
};
// Reserves the serial of the run `run` (the journal's row id) before it is written. Nothing
// when the run may write it: reserved, or (Offline=continue) the registry away and the
// reservation queued in the run's row.
std::optional<Refusal> Reserve(const std::string& serial, int64_t run, int64_t site, int64_t pc);

// The outbox state to write with the current run's row ("" without a registry).
std::string OutboxState();
// The run's row is final: its outbox state, and the worker is told. A serial given back after
// its reservation (not stored) is remembered, so the next run asking for it again is granted.
std::string RunFinished(const journal::RunRecord& row);

// Live state: the stages reset (RunBegun), identity (Reserve) and download (its first
// Progress), the blocks acknowledged during the download (sent at most twice a second) and the
// run's end (RunFinished). Sent by the worker; never waited for.
void Progress(int64_t blocks);

// For tests and the benchmark: wakes the worker now and waits until it has nothing left to
// ship (true) or `within` has passed (false).
bool Drain(std::chrono::milliseconds within);

// What the link did so far in this process.
struct Figures {
  int64_t reserved = 0, refused = 0, queued = 0, offline_refused = 0;
  int64_t shipped = 0, settled = 0, queued_reserved = 0, queued_refused = 0;
  int64_t live_sent = 0;
  int64_t longest_window_ms = 0;  // the longest the window waited for the registry
};
Figures CurrentFigures();

// A journal row as the registry keeps it.
RunRow RowOf(const journal::RunRecord& run);

}  // namespace registry::link
