/*
 * Keeps a station's record of runs and startups in an SQLite database and answers the readers that
 * list, page, count and chart them. Open brings the file's schema up to date through the numbered
 * steps in kMigrations; OpenForReading accepts any schema from 1 up and instead builds each query
 * to fit the version it finds, filling columns a schema lacks with NULL so ReadRun can keep fixed
 * positions. A run is inserted as 'running' by BeginRun, updated by UpdateLive while under way and
 * completed by FinishRun. Triggers keep per-hour totals in run_figures as those rows change.
 * Figures sums those totals, while Statistics recounts a list of runs in memory.
 */
#include "journal/journal.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "files/files.h"

namespace journal {

namespace {

// One statement, finalised on every path.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, which ok() reports; a length of -1 makes SQLite read the
  // SQL up to its terminating NUL.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  // Runs on every path out of the enclosing method, and finalising a null statement does nothing,
  // so a failed prepare needs no special case.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Empty text becomes SQL NULL unless null_when_empty is false; that is how an empty field in a
  // record is stored as absent. SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be
  // destroyed once the call returns.
  void Bind(int i, const std::string& text, bool null_when_empty = true) {
    if (text.empty() && null_when_empty) {
      sqlite3_bind_null(stmt_, i);
    } else {
      sqlite3_bind_text(stmt_, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }
  void Bind(int i, const std::optional<int64_t>& value) {
    if (value) {
      sqlite3_bind_int64(stmt_, i, *value);
    } else {
      sqlite3_bind_null(stmt_, i);
    }
  }
  void Bind(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }

  // A NULL column comes back as "", so a caller cannot tell NULL from empty text; Int is the
  // accessor that keeps that difference.
  std::string Text(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t != nullptr ? reinterpret_cast<const char*>(t) : "";
  }
  std::optional<int64_t> Int(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A null db means the connection could never be allocated, so there is no handle to ask for a
// message.
std::string Error(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Runs one or more statements with no result rows. On failure SQLite's own message is preferred,
// and the connection's last error is used when none was returned; the message is freed in either
// case.
bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = std::string("journal: ") + (message != nullptr ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

// The figures one run counts for in its hour, as SQL over the row `r`, each term written
// `op(expression)`: op is a sign for a trigger's add or take-away, SUM for a backfill. The
// stages counted as the identity's are those of Statistics.
#define FIGURE_TERMS(r, op)                                                                \
  op "(" r ".outcome = 'MODULE OK'), " op "(" r ".outcome <> 'running'), " op "(" r        \
     ".failed_stage IS 'reset'), " op "(COALESCE(" r                                       \
     ".failed_stage, '') IN ('identity', "                                                 \
     "'settings', 'duplicate', 'guard')), " op "(" r ".report_written = 0 AND COALESCE(" r \
     ".serial, '') <> '' AND " r ".outcome <> 'running'), " op "(" r                       \
     ".failed_stage IS 'download'), " op "(CASE WHEN " r                                   \
     ".outcome NOT IN ('running', "                                                        \
     "'interrupted') THEN COALESCE(" r ".duration_ms, 0) ELSE 0 END), " op "(" r           \
     ".outcome NOT IN ('running', 'interrupted') AND " r ".duration_ms IS NOT NULL)"
// Adds (sign "+") or takes away ("-") one run's figures.
#define FIGURES_UPSERT(r, sign) \
  "INSERT INTO run_figures VALUES (substr(" r ".started_at, 1, 13), COALESCE(" r            \
  ".slot, ''), " sign "1, " FIGURE_TERMS(r, sign)                                          \
  ") ON CONFLICT (hour, slot) DO UPDATE SET runs = runs + excluded.runs, "                 \
  "module_ok = module_ok + excluded.module_ok, finished = finished + excluded.finished, "  \
  "failed_reset = failed_reset + excluded.failed_reset, "                                  \
  "failed_identity = failed_identity + excluded.failed_identity, "                         \
  "failed_report = failed_report + excluded.failed_report, "                               \
  "failed_download = failed_download + excluded.failed_download, "                         \
  "cycle_ms = cycle_ms + excluded.cycle_ms, cycles = cycles + excluded.cycles;"

// The schema, step by step: step N brings user_version N-1 to N. A new version appends a step.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE runs ("
    "  id INTEGER PRIMARY KEY,"
    "  started_at TEXT NOT NULL,"
    "  finished_at TEXT,"
    "  duration_ms INTEGER,"
    "  outcome TEXT NOT NULL,"
    "  failed_stage TEXT,"
    "  driver_result TEXT,"
    "  site INTEGER,"
    "  pc INTEGER,"
    "  serial TEXT,"
    "  serial_source TEXT CHECK (serial_source IN ('new', 'module')),"
    "  counter_before INTEGER,"
    "  counter_after INTEGER,"
    "  report_written INTEGER NOT NULL DEFAULT 0,"
    "  identity_written INTEGER NOT NULL DEFAULT 0,"
    "  image_path TEXT,"
    "  image_bytes INTEGER,"
    "  blocks_acknowledged INTEGER NOT NULL DEFAULT 0,"
    "  reset_ms INTEGER,"
    "  identity_ms INTEGER,"
    "  download_ms INTEGER,"
    "  slot TEXT,"
    "  pid INTEGER"
    ");"
    "CREATE INDEX runs_by_serial ON runs (serial) WHERE identity_written = 1;"
    "CREATE INDEX runs_by_start ON runs (started_at);"
    "CREATE TABLE startups ("
    "  id INTEGER PRIMARY KEY,"
    "  at TEXT NOT NULL,"
    "  settings_path TEXT,"
    "  image_path TEXT,"
    "  image_bytes INTEGER,"
    "  checksum_expected INTEGER,"
    "  checksum_found INTEGER,"
    "  outcome TEXT NOT NULL"
    ");",
    // 1 -> 2: the identity's state, written ahead of the module. identity_written stays for
    // the readers of version 1; a stored identity of version 1 is "stored".
    "ALTER TABLE runs ADD COLUMN identity_state TEXT"
    "  CHECK (identity_state IN ('pending', 'stored', 'not stored', 'unknown'));"
    "UPDATE runs SET identity_state = 'stored' WHERE identity_written = 1;"
    "CREATE INDEX runs_by_given_serial ON runs (serial)"
    "  WHERE identity_state IN ('pending', 'stored', 'unknown');",
    // 2 -> 3: what of a run still has to reach the factory registry (the station's outbox).
    // NULL: nothing (no registry configured, or a row older than the registry).
    "ALTER TABLE runs ADD COLUMN registry TEXT"
    "  CHECK (registry IN ('reserve', 'settle', 'ship', 'shipped'));"
    "CREATE INDEX runs_to_ship ON runs (id) WHERE registry IN ('reserve', 'settle', 'ship');",
    // 3 -> 4: the live state of a run under way, and the indexes of the dashboard's readers.
    "ALTER TABLE runs ADD COLUMN stage TEXT;"
    "ALTER TABLE runs ADD COLUMN live_at TEXT;"
    "ALTER TABLE runs ADD COLUMN blocks_total INTEGER;"
    "CREATE INDEX runs_by_slot ON runs (slot, id);"
    "CREATE INDEX runs_by_any_serial ON runs (serial, id);"
    "CREATE INDEX runs_by_outcome ON runs (outcome, id);"
    // The figures per hour and slot, kept by triggers as rows come and change, so that a
    // reader sums a few rows per hour instead of every run (the stages counted as the
    // identity's are those of Statistics). The live state's columns fire nothing.
    "CREATE TABLE run_figures ("
    "  hour TEXT NOT NULL, slot TEXT NOT NULL,"
    "  runs INTEGER NOT NULL, module_ok INTEGER NOT NULL, finished INTEGER NOT NULL,"
    "  failed_reset INTEGER NOT NULL, failed_identity INTEGER NOT NULL,"
    "  failed_report INTEGER NOT NULL, failed_download INTEGER NOT NULL,"
    "  cycle_ms INTEGER NOT NULL, cycles INTEGER NOT NULL,"
    "  PRIMARY KEY (hour, slot)) WITHOUT ROWID;"
    "CREATE TRIGGER run_figures_insert AFTER INSERT ON runs BEGIN " FIGURES_UPSERT("new", "+")
    " END;"
    "CREATE TRIGGER run_figures_delete AFTER DELETE ON runs BEGIN " FIGURES_UPSERT("old", "-")
    " END;"
    "CREATE TRIGGER run_figures_update AFTER UPDATE OF started_at, slot, outcome, failed_stage,"
    "  report_written, serial, duration_ms ON runs BEGIN " FIGURES_UPSERT("old", "-")
        FIGURES_UPSERT("new", "+") " END;"
    "INSERT INTO run_figures SELECT substr(started_at, 1, 13), COALESCE(slot, ''), COUNT(*), "
    FIGURE_TERMS("runs", "SUM") " FROM runs WHERE true GROUP BY 1, 2;",
    // 4 -> 5: the image's SHA-256 beside its path and size, for tracing a module's firmware.
    "ALTER TABLE runs ADD COLUMN image_sha256 TEXT;",
};
// The static_assert ties the step count to kSchemaVersion, so adding a step without raising the
// version, or the reverse, fails to compile.
constexpr int kSteps = sizeof kMigrations / sizeof kMigrations[0];
static_assert(kSteps == kSchemaVersion, "one migration step per schema version");

// The trailing ", " lets the identity-state expression follow directly. The order here fixes
// ReadRun's indexes 0 to 22.
constexpr const char* kRunColumns =
    "id, started_at, finished_at, duration_ms, outcome, failed_stage, driver_result, site, pc, "
    "serial, serial_source, counter_before, counter_after, report_written, identity_written, "
    "image_path, image_bytes, blocks_acknowledged, reset_ms, identity_ms, download_ms, slot, pid, ";
// The identity's state; a journal of version 1 knows only whether it was stored.
constexpr const char* kIdentityStateColumn = "identity_state";
// Yields 'stored' or NULL, matching the backfill done by step 1 to 2.
constexpr const char* kIdentityStateOfVersion1 = "CASE WHEN identity_written = 1 THEN 'stored' END";

// Reads by position, so it depends on the column order built by RunColumns or RegistryOutbox: 23
// is the identity state, 24 to 26 the live state, 27 the image hash. NULL integers that the record
// keeps as plain numbers become 0 or false.
RunRecord ReadRun(const Statement& s) {
  RunRecord r;
  r.id = s.Int(0).value_or(0);
  r.started_at = s.Text(1);
  r.finished_at = s.Text(2);
  r.duration_ms = s.Int(3);
  r.outcome = s.Text(4);
  r.failed_stage = s.Text(5);
  r.driver_result = s.Text(6);
  r.site = s.Int(7);
  r.pc = s.Int(8);
  r.serial = s.Text(9);
  r.serial_source = s.Text(10);
  r.counter_before = s.Int(11);
  r.counter_after = s.Int(12);
  r.report_written = s.Int(13).value_or(0) != 0;
  r.identity_written = s.Int(14).value_or(0) != 0;
  r.image_path = s.Text(15);
  r.image_bytes = s.Int(16);
  r.blocks_acknowledged = s.Int(17).value_or(0);
  r.reset_ms = s.Int(18);
  r.identity_ms = s.Int(19);
  r.download_ms = s.Int(20);
  r.slot = s.Text(21);
  r.pid = s.Int(22).value_or(0);
  r.identity_state = s.Text(23);
  r.stage = s.Text(24);
  r.live_at = s.Text(25);
  r.blocks_total = s.Int(26).value_or(0);
  r.image_sha256 = s.Text(27);
  return r;
}

// SQLITE_OPEN_NOFOLLOW makes the open fail when the path is a symbolic link. The busy timeout
// makes a locked database retry for busy_ms before SQLITE_BUSY is returned. SQLite may hand back a
// handle even when the open fails, so it is closed before returning.
sqlite3* OpenDatabase(const std::string& path, int flags, std::string* error, int busy_ms = 2000) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    *error = "journal: " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busy_ms);
  return db;
}

}  // namespace

// Formats local time with a numeric UTC offset; tm_gmtoff is in seconds east of UTC. For example,
// -19800 seconds gives 330 minutes, which is written as "-05:30".
std::string IsoLocalTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(text) + zone;
}

int64_t NowUnixSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Matches the IN list of GivenRows and of the index runs_by_given_serial.
bool SerialGiven(const std::string& identity_state) {
  return identity_state == "pending" || identity_state == "stored" || identity_state == "unknown";
}

// The Journal owns db from this point, so each early return below closes the connection through
// its destructor.
std::unique_ptr<Journal> Journal::Open(const std::string& path, std::string* error, int busy_ms) {
  sqlite3* db = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error, busy_ms);
  if (db == nullptr) return nullptr;
  std::unique_ptr<Journal> journal(new Journal(db));
  // WAL: readers never wait for the station; FULL: a committed row survives a power loss.
  if (!Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) ||
      !journal->Migrate(error)) {
    return nullptr;
  }
  return journal;
}

namespace {

// Why the file at path cannot be a journal's, or "" when it is a regular file (or, with
// may_be_missing, not there): it is opened through the file layer, without blocking and never
// through a link, and looked at before SQLite ever opens it.
std::string NotARegularFile(const std::string& path, bool may_be_missing) {
  // errno is read immediately after this call, before anything else can overwrite it.
  const files::UniqueFd fd = files::OpenRegular(path, files::Links::kRefuse);
  // With may_be_missing, ENOENT passes, because SQLite's side files exist only while they are in
  // use.
  if (fd || (may_be_missing && errno == ENOENT)) return "";
  if (errno == EINVAL) return "not a regular file";
  if (errno == ELOOP) return "a symbolic link, not followed";
  return std::strerror(errno);
}

}  // namespace

// Checking each file before SQLite opens it means SQLite is never pointed at a link or a special
// file. Nothing is migrated here; the version check instead bounds what RunColumns and GivenRows
// have to handle.
std::unique_ptr<Journal> Journal::OpenForReading(const std::string& path, std::string* error) {
  // The journal itself, and the files SQLite keeps beside it when they exist.
  if (const std::string why = NotARegularFile(path, false); !why.empty()) {
    *error = "journal: " + path + ": " + why;
    return nullptr;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    if (const std::string why = NotARegularFile(side, true); !why.empty()) {
      *error = "journal: " + side + ": " + why;
      return nullptr;
    }
  }
  sqlite3* db = OpenDatabase(path, SQLITE_OPEN_READONLY, error);
  if (db == nullptr) return nullptr;
  std::unique_ptr<Journal> journal(new Journal(db));
  const int version = journal->SchemaVersion();
  // A new or foreign file reads as user_version 0 and a failed read as -1; both are refused along
  // with versions newer than this program.
  if (version < 1 || version > kSchemaVersion) {
    *error = "journal: " + path + ": not a journal of schema 1 to " +
             std::to_string(kSchemaVersion) + " (user_version " + std::to_string(version) + ")";
    return nullptr;
  }
  return journal;
}

// Every Statement in this file lives inside a single method and is finalised when it goes out of
// scope, so no prepared statement is left open to hold the close back.
Journal::~Journal() { sqlite3_close(db_); }

// IMMEDIATE takes the write lock at BEGIN, so a batch waits through the busy timeout at its start
// and not in the middle of its writes.
bool Journal::BeginBatch(std::string* error) { return Exec(db_, "BEGIN IMMEDIATE", error); }
bool Journal::CommitBatch(std::string* error) { return Exec(db_, "COMMIT", error); }
// TRUNCATE copies the write-ahead log into the database and then truncates the log file to zero
// bytes.
bool Journal::Checkpoint(std::string* error) {
  return Exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", error);
}

int Journal::SchemaVersion() {
  Statement s(db_, "PRAGMA user_version");
  if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) return -1;
  return static_cast<int>(s.Int(0).value_or(-1));
}

// Reading the version and applying the steps happen in one write transaction, so two processes
// cannot migrate at the same time, and a failed step leaves the earlier version complete. For
// example, version 3 runs steps 3 and 4 and then sets user_version to kSchemaVersion.
bool Journal::Migrate(std::string* error) {
  if (!Exec(db_, "BEGIN IMMEDIATE", error)) return false;
  const int version = SchemaVersion();
  if (version < 0 || version > kSchemaVersion) {
    Exec(db_, "ROLLBACK", error);
    *error = "journal: schema version " + std::to_string(version) +
             " is newer than this program's " + std::to_string(kSchemaVersion);
    return false;
  }
  for (int step = version; step < kSteps; ++step) {
    if (!Exec(db_, kMigrations[step], error)) {
      std::string ignored;
      Exec(db_, "ROLLBACK", &ignored);
      return false;
    }
  }
  const std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (!Exec(db_, set_version.c_str(), error) || !Exec(db_, "COMMIT", error)) {
    std::string ignored;
    Exec(db_, "ROLLBACK", &ignored);
    return false;
  }
  return true;
}

// Collects the dead rows first and updates them only after the SELECT statement is finalised. A
// pid of 0 or NULL counts as not alive.
int Journal::MarkInterrupted(std::string* error) {
  std::vector<int64_t> gone;
  {
    Statement s(db_, "SELECT id, pid FROM runs WHERE outcome = 'running'");
    if (!s.ok()) {
      *error = Error(db_, "journal");
      return 0;
    }
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      const int64_t pid = s.Int(1).value_or(0);
      // A row of a station that still runs (another slot) stays as it is.
      const bool alive =
          pid > 0 && (pid == getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
      if (!alive) gone.push_back(s.Int(0).value_or(0));
    }
  }
  int marked = 0;
  for (const int64_t id : gone) {
    Statement u(db_,
                "UPDATE runs SET outcome = 'interrupted' WHERE id = ? AND outcome = 'running'");
    u.Bind(1, id);
    if (!u.ok() || sqlite3_step(u.get()) != SQLITE_DONE) {
      *error = Error(db_, "journal");
      // Returns the count marked so far, together with the error.
      return marked;
    }
    marked += sqlite3_changes(db_);
  }
  return marked;
}

// Records the caller's pid so that MarkInterrupted can later tell a live run from an abandoned
// one. Returns 0 on failure.
int64_t Journal::BeginRun(const RunRecord& run, std::string* error) {
  Statement s(db_,
              "INSERT INTO runs (started_at, outcome, image_path, slot, pid) "
              "VALUES (?, 'running', ?, ?, ?)");
  s.Bind(1, run.started_at);
  s.Bind(2, run.image_path);
  s.Bind(3, run.slot);
  s.Bind(4, static_cast<int64_t>(getpid()));
  if (!s.ok() || sqlite3_step(s.get()) != SQLITE_DONE) {
    *error = Error(db_, "journal");
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

// Empty text fields are stored as NULL, except outcome, which the schema requires. The UPDATE
// fires run_figures_update, which moves this run's share of the hourly totals.
bool Journal::FinishRun(const RunRecord& r, std::string* error) {
  Statement s(
      db_,
      "UPDATE runs SET finished_at = ?, duration_ms = ?, outcome = ?, failed_stage = ?, "
      "driver_result = ?, site = ?, pc = ?, serial = ?, serial_source = ?, "
      "counter_before = ?, counter_after = ?, report_written = ?, identity_written = ?, "
      "image_path = ?, image_bytes = ?, blocks_acknowledged = ?, reset_ms = ?, "
      "identity_ms = ?, download_ms = ?, identity_state = ?, registry = ?, image_sha256 = ? "
      "WHERE id = ?");
  s.Bind(1, r.finished_at);
  s.Bind(2, r.duration_ms);
  s.Bind(3, r.outcome, false);
  s.Bind(4, r.failed_stage);
  s.Bind(5, r.driver_result);
  s.Bind(6, r.site);
  s.Bind(7, r.pc);
  s.Bind(8, r.serial);
  s.Bind(9, r.serial_source);
  s.Bind(10, r.counter_before);
  s.Bind(11, r.counter_after);
  s.Bind(12, static_cast<int64_t>(r.report_written ? 1 : 0));
  s.Bind(13, static_cast<int64_t>(r.identity_written ? 1 : 0));
  s.Bind(14, r.image_path);
  s.Bind(15, r.image_bytes);
  s.Bind(16, r.blocks_acknowledged);
  s.Bind(17, r.reset_ms);
  s.Bind(18, r.identity_ms);
  s.Bind(19, r.download_ms);
  // A caller that sets only identity_written still gets 'stored', the same mapping step 1 to 2
  // applied to old rows.
  s.Bind(20, r.identity_state.empty() && r.identity_written ? "stored" : r.identity_state);
  s.Bind(21, r.registry);
  s.Bind(22, r.image_sha256);
  s.Bind(23, r.id);
  if (!s.ok() || sqlite3_step(s.get()) != SQLITE_DONE) {
    *error = Error(db_, "journal");
    return false;
  }
  // A statement that succeeds but touches no row means the id is gone, for example because the row
  // was deleted, and this is reported as an error.
  if (sqlite3_changes(db_) != 1) {
    *error = "journal: run " + std::to_string(r.id) + " is no longer in the journal";
    return false;
  }
  return true;
}

bool Journal::RecordStartup(const StartupRecord& st, std::string* error) {
  Statement s(db_,
              "INSERT INTO startups (at, settings_path, image_path, image_bytes, "
              "checksum_expected, checksum_found, outcome) VALUES (?, ?, ?, ?, ?, ?, ?)");
  s.Bind(1, st.at);
  s.Bind(2, st.settings_path);
  s.Bind(3, st.image_path);
  s.Bind(4, st.image_bytes);
  s.Bind(5, st.checksum_expected);
  s.Bind(6, st.checksum_found);
  s.Bind(7, st.outcome, false);
  if (!s.ok() || sqlite3_step(s.get()) != SQLITE_DONE) {
    *error = Error(db_, "journal");
    return false;
  }
  return true;
}

// Version 1 has no identity_state column, and naming it there would make the prepare fail. From
// version 2 on, the identity_written test keeps version-1 rows counted.
std::string Journal::GivenRows() {
  if (SchemaVersion() < 2) return "identity_written = 1";
  return "(identity_state IN ('pending', 'stored', 'unknown') OR identity_written = 1)";
}

// Returns the earliest run that gave this serial. When none exists, error stays untouched; it is
// set only when a step fails.
std::optional<StoredSerial> Journal::FindStoredSerial(const std::string& serial,
                                                      std::string* error) {
  const std::string sql = "SELECT id, started_at FROM runs WHERE serial = ? AND " + GivenRows() +
                          " ORDER BY id LIMIT 1";
  Statement s(db_, sql.c_str());
  s.Bind(1, serial, false);
  if (!s.ok()) {
    *error = Error(db_, "journal");
    return std::nullopt;
  }
  const int step = sqlite3_step(s.get());
  if (step == SQLITE_ROW) return StoredSerial{s.Int(0).value_or(0), s.Text(1)};
  if (step != SQLITE_DONE) *error = Error(db_, "journal");
  return std::nullopt;
}

// MAX over no matching rows is NULL, and NULL + 1 is still NULL, so an empty journal returns
// nullopt with no error set. For example, counters_before of 41 and 57 give 58.
std::optional<int64_t> Journal::HighestCounterUsed(std::string* error) {
  // The number a serial was given from is the run's counter before it: its next is one more.
  const std::string sql =
      "SELECT MAX(counter_before) + 1 FROM runs WHERE serial_source = 'new' AND " + GivenRows();
  Statement s(db_, sql.c_str());
  if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) {
    *error = Error(db_, "journal");
    return std::nullopt;
  }
  return s.Int(0);
}

// An empty since, until or outcome binds NULL and so lifts that bound, through the ?N IS NULL
// tests. Start times are compared as text.
std::vector<RunRecord> Journal::Runs(const std::string& since, const std::string& until,
                                     const std::string& outcome, std::string* error) {
  std::vector<RunRecord> runs;
  const std::string sql = "SELECT " + RunColumns() +
                          " FROM runs WHERE (?1 IS NULL OR started_at >= ?1) AND (?2 IS NULL OR "
                          "started_at < ?2) AND (?3 IS NULL OR outcome = ?3) ORDER BY id";
  Statement s(db_, sql.c_str());
  if (!s.ok()) {
    *error = Error(db_, "journal");
    return runs;
  }
  s.Bind(1, since);
  s.Bind(2, until);
  s.Bind(3, outcome);
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) runs.push_back(ReadRun(s));
  if (step != SQLITE_DONE) *error = Error(db_, "journal");
  return runs;
}

// Fills each column a schema lacks with NULL or an equivalent expression, so ReadRun's positions
// hold for every version from 1 to kSchemaVersion.
std::string Journal::RunColumns() {
  const int version = SchemaVersion();
  return std::string(kRunColumns) +
         (version < 2 ? kIdentityStateOfVersion1 : kIdentityStateColumn) +
         (version < 4 ? ", NULL, NULL, NULL" : ", stage, live_at, blocks_total") +
         (version < 5 ? ", NULL" : ", image_sha256");
}

bool Journal::UpdateLive(int64_t run_id, const std::string& stage, int64_t blocks_acknowledged,
                         std::optional<int64_t> blocks_total, std::string* error) {
  // Progress is not worth a sync of its own: the next row written syncs it with everything
  // before it.
  if (!Exec(db_, "PRAGMA synchronous=NORMAL", error)) return false;
  // A missing blocks_total keeps the total stored earlier. live_at is stamped at the moment of
  // writing.
  Statement s(db_,
              "UPDATE runs SET stage = ?, blocks_acknowledged = ?, "
              "blocks_total = COALESCE(?, blocks_total), live_at = ? WHERE id = ?");
  s.Bind(1, stage);
  s.Bind(2, blocks_acknowledged);
  s.Bind(3, blocks_total);
  s.Bind(4, IsoLocalTime(NowUnixSeconds()));
  s.Bind(5, run_id);
  const bool done = s.ok() && sqlite3_step(s.get()) == SQLITE_DONE;
  if (!done) *error = Error(db_, "journal");
  std::string restore_error;
  // FULL is restored even when the update failed. An error from the update takes precedence over
  // one from the restore.
  const bool restored = Exec(db_, "PRAGMA synchronous=FULL", &restore_error);
  if (done && !restored) *error = restore_error;
  return done && restored;
}

namespace {

// The condition and the parameters selecting one slot's runs (a single station's: no slot).
void SlotCondition(const std::string& slot, std::string* sql, std::vector<std::string>* params) {
  if (slot.empty()) {
    *sql += " AND slot IS NULL";
  } else {
    *sql += " AND slot = ?";
    params->push_back(slot);
  }
}

}  // namespace

// Parameters are bound in the order their conditions were appended: the slot first, then the text
// filters, then before_id, then the limit. Newest first, with before_id as the paging cursor:
// passing the smallest id of one page, say 120, gives the page of ids below 120. A negative limit
// becomes 0, which returns no rows.
std::vector<RunRecord> Journal::FindRuns(const RunFilter& f, std::string* error) {
  std::vector<RunRecord> runs;
  std::string sql = "SELECT " + RunColumns() + " FROM runs WHERE 1";
  std::vector<std::string> params;
  if (!f.any_slot) SlotCondition(f.slot, &sql, &params);
  auto text = [&](const std::string& value, const char* condition) {
    if (value.empty()) return;
    sql += condition;
    params.push_back(value);
  };
  text(f.outcome, " AND outcome = ?");
  text(f.serial, " AND serial = ?");
  text(f.since, " AND started_at >= ?");
  text(f.until, " AND started_at < ?");
  if (f.before_id > 0) sql += " AND id < ?";
  sql += " ORDER BY id DESC LIMIT ?";
  Statement s(db_, sql.c_str());
  if (!s.ok()) {
    *error = Error(db_, "journal");
    return runs;
  }
  int i = 1;
  // false keeps every value as text; empty values were already skipped above.
  for (const std::string& p : params) s.Bind(i++, p, false);
  if (f.before_id > 0) s.Bind(i++, f.before_id);
  s.Bind(i, static_cast<int64_t>(std::max(f.limit, 0)));
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) runs.push_back(ReadRun(s));
  if (step != SQLITE_DONE) *error = Error(db_, "journal");
  return runs;
}

// The NULL slot is reported as "" ahead of the named slots. The named slots then follow in
// ascending order.
std::vector<std::string> Journal::Slots(std::string* error) {
  std::vector<std::string> slots;
  {
    Statement none(db_, "SELECT EXISTS (SELECT 1 FROM runs WHERE slot IS NULL)");
    if (!none.ok() || sqlite3_step(none.get()) != SQLITE_ROW) {
      *error = Error(db_, "journal");
      return slots;
    }
    if (none.Int(0).value_or(0) != 0) slots.push_back("");
  }
  // One index step per slot, however many runs each has.
  Statement s(db_,
              "WITH RECURSIVE s(slot) AS (SELECT MIN(slot) FROM runs UNION ALL "
              "SELECT (SELECT MIN(slot) FROM runs WHERE slot > s.slot) FROM s "
              "WHERE s.slot IS NOT NULL) SELECT slot FROM s WHERE slot IS NOT NULL");
  if (!s.ok()) {
    *error = Error(db_, "journal");
    return slots;
  }
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) slots.push_back(s.Text(0));
  if (step != SQLITE_DONE) *error = Error(db_, "journal");
  return slots;
}

// Rows of a station without slots are selected by an empty slot. Returns nullopt both when there
// is no run and when FindRuns set error.
std::optional<RunRecord> Journal::LatestRun(const std::string& slot, std::string* error) {
  RunFilter f;
  f.any_slot = false;
  f.slot = slot;
  f.limit = 1;
  std::vector<RunRecord> runs = FindRuns(f, error);
  if (runs.empty()) return std::nullopt;
  return runs.front();
}

std::vector<PeriodFigures> Journal::Figures(const std::string& by, const std::string& since,
                                            const std::string& until, const RunFilter& slot,
                                            std::string* error) {
  std::vector<PeriodFigures> out;
  // The period is a prefix of the ISO start time: 2026-12-12T14 (hour), 2026-12-12 (day), and
  // the range is taken to the hour. A journal older than the figures' table counts its runs.
  const int length = by == "hour" ? 13 : 10;
  // From version 4, the totals kept by the triggers are summed; older journals count their runs
  // directly with the same terms.
  const bool kept = SchemaVersion() >= 4;
  // Integer division gives the mean, and NULLIF turns zero cycles into NULL, so mean_ms stays
  // empty instead of dividing by zero. For example, 90000 ms over 4 cycles gives 22500.
  const std::string sums =
      kept
          ? "SUM(runs), SUM(module_ok), SUM(finished), SUM(failed_reset), SUM(failed_identity), "
            "SUM(failed_report), SUM(failed_download), SUM(cycle_ms) / NULLIF(SUM(cycles), 0) "
            "FROM run_figures WHERE hour >= substr(?, 1, 13) AND hour < ?"
          : "COUNT(*), " FIGURE_TERMS(
                "runs", "SUM") " FROM runs WHERE started_at >= substr(?, 1, 13) AND started_at < ?";
  std::string sql = "SELECT substr(" + std::string(kept ? "hour" : "started_at") + ", 1, " +
                    std::to_string(length) + ") AS period, " + sums;
  // Both bounds bind as text even when empty. An empty until matches nothing, because no hour
  // compares lower than ''.
  std::vector<std::string> params{since, until};
  if (!slot.any_slot) {
    // run_figures holds '' for a NULL slot, so a plain comparison works there, while the runs
    // table needs COALESCE to match the same way.
    sql += kept ? " AND slot = ?" : " AND COALESCE(slot, '') = ?";
    params.push_back(slot.slot);
  }
  sql += " GROUP BY period ORDER BY period";
  Statement s(db_, sql.c_str());
  if (!s.ok()) {
    *error = Error(db_, "journal");
    return out;
  }
  int i = 1;
  for (const std::string& p : params) s.Bind(i++, p, false);
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    PeriodFigures p;
    p.period = s.Text(0);
    p.runs = s.Int(1).value_or(0);
    p.module_ok = s.Int(2).value_or(0);
    p.finished = s.Int(3).value_or(0);
    p.failed_reset = s.Int(4).value_or(0);
    p.failed_identity = s.Int(5).value_or(0);
    p.failed_report = s.Int(6).value_or(0);
    p.failed_download = s.Int(7).value_or(0);
    if (kept) {
      p.mean_ms = s.Int(8);
    } else if (const auto cycles = s.Int(9); cycles && *cycles > 0) {
      p.mean_ms = s.Int(8).value_or(0) / *cycles;
    }
    // Hours whose runs were all deleted keep figure rows netted to zero, and this check drops
    // them.
    if (p.runs > 0) out.push_back(p);
  }
  if (step != SQLITE_DONE) *error = Error(db_, "journal");
  return out;
}

int64_t Journal::DataVersion() {
  Statement s(db_, "PRAGMA data_version");
  if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) return -1;
  return s.Int(0).value_or(-1);
}

std::vector<StartupRecord> Journal::Startups(std::string* error) {
  std::vector<StartupRecord> startups;
  Statement s(db_,
              "SELECT at, settings_path, image_path, image_bytes, checksum_expected, "
              "checksum_found, outcome FROM startups ORDER BY id");
  if (!s.ok()) {
    *error = Error(db_, "journal");
    return startups;
  }
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    // The fields are filled in the order of the SELECT's columns.
    startups.push_back({s.Text(0), s.Text(1), s.Text(2), s.Int(3), s.Int(4), s.Int(5), s.Text(6)});
  }
  if (step != SQLITE_DONE) *error = Error(db_, "journal");
  return startups;
}

// Names identity_state and image_sha256 directly, so it needs a journal at the current schema,
// such as one brought up to date by Open. A run still under way is never selected.
std::vector<RunRecord> Journal::RegistryOutbox(size_t limit, std::string* error) {
  std::vector<RunRecord> runs;
  const std::string sql = std::string("SELECT ") + kRunColumns + kIdentityStateColumn +
                          ", NULL, NULL, NULL, image_sha256, registry FROM runs WHERE registry IN ("
                          "'reserve', "
                          "'settle', 'ship') "
                          "AND outcome <> 'running' ORDER BY id LIMIT ?";
  Statement s(db_, sql.c_str());
  if (!s.ok()) {
    *error = Error(db_, "journal");
    return runs;
  }
  s.Bind(1, static_cast<int64_t>(limit));
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    runs.push_back(ReadRun(s));
    // registry is column 28, just past the positions that ReadRun reads.
    runs.back().registry = s.Text(28);
  }
  if (step != SQLITE_DONE) *error = Error(db_, "journal");
  return runs;
}

// Changes the state only if it is still from. For example, reserve to settle does nothing when
// another writer has already moved it on. In that case, or when the id is gone, it returns false
// and leaves error empty, which is how that outcome is told apart from a failed statement.
bool Journal::SetRegistryState(int64_t id, const std::string& from, const std::string& to,
                               std::string* error) {
  Statement s(db_, "UPDATE runs SET registry = ? WHERE id = ? AND registry = ?");
  s.Bind(1, to, false);
  s.Bind(2, id);
  s.Bind(3, from, false);
  if (!s.ok() || sqlite3_step(s.get()) != SQLITE_DONE) {
    *error = Error(db_, "journal");
    return false;
  }
  return sqlite3_changes(db_) == 1;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Returns "" for text without the YYYY-MM-DD digits, or with a month or day out of range.
// Characters after the tenth are ignored, so a full start time can be passed.
std::string IsoWeek(const std::string& date) {
  if (date.size() < 10 || date[4] != '-' || date[7] != '-') return "";
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return "";
  }
  const int y = std::stoi(date.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(date.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(date.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1 || d > 31) return "";
  const int64_t days = DaysFromCivil(y, m, d);
  // 1970-01-01 was a Thursday; Monday is 0.
  const int64_t weekday = ((days + 3) % 7 + 7) % 7;
  // The week belongs to the year of its Thursday.
  const int64_t thursday = days - weekday + 3;
  // A week's Thursday can fall in year y - 1, y or y + 1, so the search starts one year ahead and
  // steps back to the last January 1 on or before it.
  int year = y + 1;
  while (DaysFromCivil(year, 1, 1) > thursday) --year;
  // A Thursday 0 to 6 days after January 1 is in week 1, and one 7 days after is in week 2.
  const int64_t week = (thursday - DaysFromCivil(year, 1, 1)) / 7 + 1;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-W%02d", year, static_cast<int>(week));
  return text;
}

// Counts runs in memory, grouping by "hour", "day", "week" or "month"; any other value of by
// groups by day. The std::map keeps periods sorted as text, so the output comes in period order.
std::vector<PeriodStats> Statistics(const std::vector<RunRecord>& runs, const std::string& by) {
  // The period is a prefix of the ISO start time: 2026-12-12T14 (hour), 2026-12-12, 2026-12;
  // a week is named by its ISO number.
  const size_t length = by == "hour" ? 13 : by == "month" ? 7 : 10;
  std::map<std::string, PeriodStats> periods;
  std::map<std::string, std::vector<int64_t>> cycle_times;
  for (const RunRecord& r : runs) {
    std::string period = r.started_at.substr(0, length);
    if (by == "week") {
      const std::string week = IsoWeek(r.started_at);
      // A start time IsoWeek cannot read falls back to its day.
      period = week.empty() ? period : week;
    }
    PeriodStats& p = periods[period];
    p.period = period;
    ++p.runs;
    if (r.outcome == "MODULE OK") ++p.module_ok;
    if (r.outcome == "RESET NOK") ++p.reset_nok;
    if (r.outcome == "WRITE NOK") ++p.write_nok;
    if (r.outcome == "UPDATE NOK") ++p.update_nok;
    if (r.outcome == "interrupted") ++p.interrupted;
    if (r.outcome == "running") ++p.running;
    if (r.failed_stage == "reset") ++p.failed_reset;
    if (r.failed_stage == "identity" || r.failed_stage == "settings" ||
        r.failed_stage == "duplicate" || r.failed_stage == "guard" ||
        r.failed_stage == "registry") {
      ++p.failed_identity;
    }
    // A failed report is a run that was given a serial but whose report was not written, counted
    // only once the run has ended.
    if (!r.report_written && !r.serial.empty() && r.outcome != "running") ++p.failed_report;
    if (r.failed_stage == "download") ++p.failed_download;
    // Only ended runs with a recorded duration contribute a cycle time; interrupted runs never do.
    if (r.duration_ms && r.outcome != "running" && r.outcome != "interrupted") {
      cycle_times[period].push_back(*r.duration_ms);
    }
  }
  std::vector<PeriodStats> out;
  for (auto& [period, p] : periods) {
    const int64_t finished = p.runs - p.running;
    // Yield is measured against runs no longer in progress. For example, 12 runs with 2 running
    // and 8 'MODULE OK' give 8 / 10 = 0.8.
    p.yield = finished > 0 ? static_cast<double>(p.module_ok) / static_cast<double>(finished) : 0;
    auto& times = cycle_times[period];
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      // Nearest rank: the smallest value with at least p% of the values at or below it.
      auto rank = [&](double q) {
        // With 10 times, 0.5 gives rank 5, which is times[4], and 0.95 gives ceil(9.5) = 10, which
        // is times[9]. With one time, both give rank 1. The max keeps k at 1 or more, so k - 1
        // cannot wrap around.
        size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(times.size())));
        return times[std::max<size_t>(k, 1) - 1];
      };
      p.median_ms = rank(0.5);
      p.p95_ms = rank(0.95);
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace journal
