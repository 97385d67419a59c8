// The production journal: every press of START and every start of the program, pass or fail,
// with its timings, in an SQLite database beside the report files. The station writes it; the
// engineer's tool reads it. A journal that cannot be opened or written only says so; the one
// question that can stop a run is the station's serial guard asking which serials were given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace journal {

// The journal's file name, in the station's working folder.
inline constexpr const char* kJournalFile = "brenvik-journal.sqlite";
// The schema this code writes (PRAGMA user_version).
inline constexpr int kSchemaVersion = 5;

// Local time as ISO 8601 with the UTC offset: 2026-12-12T14:05:09+01:00.
std::string IsoLocalTime(int64_t unix_seconds);
int64_t NowUnixSeconds();

struct RunRecord {
  int64_t id = 0;
  std::string started_at;
  std::string finished_at;  // empty while running
  std::optional<int64_t> duration_ms;
  std::string outcome = "running";  // the status text, or running / interrupted
  // The stage that ended the run: reset, settings (no number could be taken), identity (the
  // module's identity could not be read or written), duplicate (the guard found the serial
  // given), guard (the guard could not tell), download. Empty when none did. A report record
  // that could not be written ends no run: report_written says so.
  std::string failed_stage;
  std::string driver_result;  // the driver's code, or the status word and block number
  std::optional<int64_t> site, pc;
  std::string serial;         // the serial logged or stored; empty: none
  std::string serial_source;  // new, module; empty: none
  std::optional<int64_t> counter_before, counter_after;
  bool report_written = false;
  bool identity_written = false;  // a new identity is known to be stored in the module
  // What became of a new identity: "pending" (written ahead, before the module is touched),
  // then "stored", "not stored" or "unknown" (the write failed and the module did not answer
  // the read-back: the number stays used up). Empty: no identity was written. A row written
  // with identity_written and no state reads as "stored".
  std::string identity_state;
  std::string image_path;
  std::optional<int64_t> image_bytes;
  // The SHA-256 of the image as it was sent to the module (64 hexadecimal digits), when it was
  // read to its end; empty otherwise.
  std::string image_sha256;
  int64_t blocks_acknowledged = 0;
  std::optional<int64_t> reset_ms, identity_ms, download_ms;
  std::string slot;  // the adapter slot of a gang station; empty for a single station
  int64_t pid = 0;
  // What of the run still has to reach the factory registry, in this order: "reserve" (its
  // serial's reservation, queued while the registry was away), "settle" (the serial's state
  // after the run), "ship" (the row itself), then "shipped". Empty: nothing (no registry).
  std::string registry;
  // Live state while the run is under way: the stage it is in (reset, identity, record,
  // download), when it was last said, and the blocks the image has in all (0: not known yet).
  std::string stage;
  std::string live_at;
  int64_t blocks_total = 0;
};

// Which runs a reader wants, newest first, a page at a time: the page after `before_id` (0:
// the newest), at most `limit` rows. Empty texts select anything; `any_slot` false selects
// the slot `slot` (empty: a single station's runs).
struct RunFilter {
  bool any_slot = true;
  std::string slot;
  std::string outcome;
  std::string serial;
  std::string since, until;  // ISO texts of the start, compared as text: [since, until)
  int64_t before_id = 0;
  int limit = 50;
};

// The figures of one period, counted by the database (any number of runs).
struct PeriodFigures {
  std::string period;
  int64_t runs = 0, module_ok = 0, finished = 0;
  int64_t failed_reset = 0, failed_identity = 0, failed_report = 0, failed_download = 0;
  std::optional<int64_t> mean_ms;  // mean cycle time of the finished runs
};

struct StartupRecord {
  std::string at;
  std::string settings_path;
  std::string image_path;
  std::optional<int64_t> image_bytes;
  std::optional<int64_t> checksum_expected, checksum_found;
  std::string outcome;  // ready, or the text of the box shown
};

// The identity states whose serial is used up: no module may be given it again.
bool SerialGiven(const std::string& identity_state);

// A serial this journal shows as given to a module (stored, pending or unknown).
struct StoredSerial {
  int64_t run_id = 0;
  std::string given_at;
};

class Journal {
 public:
  // Opens (creating when missing) the journal at path, in WAL mode with a busy timeout of
  // busy_ms, and brings its schema up to date. Nothing and a reason when it cannot. A link at
  // path is not followed.
  static std::unique_ptr<Journal> Open(const std::string& path, std::string* error,
                                       int busy_ms = 2000);
  // Opens an existing journal for reading only, once it and the files beside it (-wal, -shm,
  // -journal, when there) are known to be regular files, never through a link.
  static std::unique_ptr<Journal> OpenForReading(const std::string& path, std::string* error);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Marks rows still "running" whose process is gone as "interrupted". Returns how many.
  int MarkInterrupted(std::string* error);
  // Inserts the run's row (outcome "running"); its id, or 0 on failure.
  int64_t BeginRun(const RunRecord& run, std::string* error);
  // Writes the whole row of a run begun before (also in the middle of a run: the serial and
  // its "pending" state written ahead of the module's identity).
  bool FinishRun(const RunRecord& run, std::string* error);
  bool RecordStartup(const StartupRecord& startup, std::string* error);
  // The first run that gave this exact serial text to a module (its identity stored, pending
  // or unknown, interrupted runs included), if any.
  std::optional<StoredSerial> FindStoredSerial(const std::string& serial, std::string* error);
  // The lowest counter past every serial given to a module (the highest number given, plus
  // one), for the tool's check.
  std::optional<int64_t> HighestCounterUsed(std::string* error);

  // Runs whose start lies within [since, until) (ISO texts compared as text; empty: open) and
  // whose outcome is `outcome` (empty: any), oldest first.
  std::vector<RunRecord> Runs(const std::string& since, const std::string& until,
                              const std::string& outcome, std::string* error);

  // Many writes in one transaction (bulk loads; the station writes one at a time).
  bool BeginBatch(std::string* error);
  bool CommitBatch(std::string* error);

  // Moves every committed row from the write-ahead log into the database file and empties the
  // log (before letting go of a file that was replaced: its log must not outlive it).
  bool Checkpoint(std::string* error);

  // The station's side of the live state: the stage a run is in and the blocks acknowledged
  // so far (and of how many, when known). One short UPDATE, not synced on its own: a crash
  // loses at most the last progress, never a row.
  bool UpdateLive(int64_t run_id, const std::string& stage, int64_t blocks_acknowledged,
                  std::optional<int64_t> blocks_total, std::string* error);
  bool UpdateLive(int64_t run_id, const std::string& stage, int64_t blocks_acknowledged,
                  std::string* error) {
    return UpdateLive(run_id, stage, blocks_acknowledged, std::nullopt, error);
  }

  // Readers for the dashboard. Runs by filter, newest first.
  std::vector<RunRecord> FindRuns(const RunFilter& filter, std::string* error);
  // The slots that have runs ("" for a single station's), in order.
  std::vector<std::string> Slots(std::string* error);
  // The newest run of a slot, if any.
  std::optional<RunRecord> LatestRun(const std::string& slot, std::string* error);
  // Figures per "hour" or "day" of the runs started within [since, until), of one slot or all.
  std::vector<PeriodFigures> Figures(const std::string& by, const std::string& since,
                                     const std::string& until, const RunFilter& slot,
                                     std::string* error);
  // A number that changes whenever another connection has committed a change.
  int64_t DataVersion();

  // Every start-up, oldest first.
  std::vector<StartupRecord> Startups(std::string* error);

  // The registry's outbox: finished (or interrupted) runs with something still to reach the
  // factory registry, oldest first, at most `limit`.
  std::vector<RunRecord> RegistryOutbox(size_t limit, std::string* error);
  // Moves a run's registry state on, only from the state it was read in (the station may have
  // written the row since). False on a failure or when the row was no longer in `from`.
  bool SetRegistryState(int64_t id, const std::string& from, const std::string& to,
                        std::string* error);

  int SchemaVersion();

 private:
  explicit Journal(sqlite3* db) : db_(db) {}
  bool Migrate(std::string* error);
  // The condition that selects rows whose serial is used up, for this journal's schema.
  std::string GivenRows();
  // The columns of a whole run, as far as this journal's schema has them.
  std::string RunColumns();
  sqlite3* db_;
};

// Figures of one period for `stats`.
struct PeriodStats {
  std::string period;
  int64_t runs = 0, module_ok = 0, reset_nok = 0, write_nok = 0, update_nok = 0, interrupted = 0,
          running = 0;
  double yield = 0;  // MODULE OK / finished runs (interrupted count as finished)
  std::optional<int64_t> median_ms, p95_ms;
  int64_t failed_reset = 0, failed_identity = 0, failed_report = 0, failed_download = 0;
};

// Groups runs by "hour", "day", "week" (ISO 8601: 2026-W50, weeks from Monday) or "month" of
// their start (local time as recorded).
std::vector<PeriodStats> Statistics(const std::vector<RunRecord>& runs, const std::string& by);

// The ISO week of a date "YYYY-MM-DD..." as "2026-W50" (the week's year may be the next or
// the last: 2026-12-31 is in 2026-W53, 2027-01-01 too); empty when it is no date.
std::string IsoWeek(const std::string& date);

}  // namespace journal
