/*
 * Connects to the registry's PostgreSQL database through libpq and wraps each of its statements.
 * Registry owns one connection; Query::Run sends each statement without blocking, waits with poll
 * until the server's own time limit plus a second's grace, and turns the outcome into a Status. It
 * drops the connection when it is lost or timed out, so the next Run reconnects through Reconnect.
 * Init creates or migrates the brenvik schema in one transaction; the other methods call its
 * functions or read its tables, passing values only as parameters and copying rows into plain
 * structs. Listener keeps its own Registry, on which it LISTENs and waits for notifications.
 */
#include "registry/registry.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "registry/schema.h"

namespace registry {

namespace {

using Clock = std::chrono::steady_clock;

// A parameter of a statement: text, or NULL.
using Param = std::optional<std::string>;

// An empty text is sent as NULL, not as ''.
Param Text(const std::string& s) { return s.empty() ? Param() : Param(s); }
Param Int(const std::optional<int64_t>& v) { return v ? Param(std::to_string(*v)) : Param(); }
Param Int(int64_t v) { return std::to_string(v); }
// Sent as text that the server reads as a boolean.
Param Bool(bool b) { return std::string(b ? "true" : "false"); }

// One result, cleared on every path.
class Result {
 public:
  explicit Result(PGresult* r = nullptr) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  // Swapping hands the old result to the moved-from object, which clears it when destroyed: in
  // Run, `last = Result(next)` clears the previous result at the end of that statement.
  Result& operator=(Result&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  PGresult* get() const { return r_; }
  // Zero for an empty Result, so callers may loop over rows even after a failed statement.
  int rows() const { return r_ != nullptr ? PQntuples(r_) : 0; }
  // SQL NULL reads as "", so callers cannot tell NULL from empty text here.
  std::string Get(int row, int column) const {
    return PQgetisnull(r_, row, column) ? "" : PQgetvalue(r_, row, column);
  }
  int64_t GetInt(int row, int column) const {
    const std::string v = Get(row, column);
    // Empty or NULL reads as 0; text that is not a number gives what strtoll gives.
    return v.empty() ? 0 : std::strtoll(v.c_str(), nullptr, 10);
  }
  // Keeps NULL apart from 0, which GetInt cannot.
  std::optional<int64_t> GetOptional(int row, int column) const {
    if (PQgetisnull(r_, row, column)) return std::nullopt;
    return GetInt(row, column);
  }

 private:
  PGresult* r_;
};

// The class of an error the server sent, by its SQLSTATE.
Code CodeOf(const char* sqlstate) {
  // A missing SQLSTATE gives a general error.
  if (sqlstate == nullptr) return Code::kError;
  const std::string s = sqlstate;
  if (s == "57014" || s == "55P03") return Code::kTimeout;  // statement or lock timeout
  if (s == "42501") return Code::kDenied;
  // SQLSTATE class 08 holds connection errors and the 57P codes report an administrator or crash
  // shutdown, so both mean the server cannot be used now.
  if (s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0) return Code::kUnreachable;
  return Code::kError;
}

// Drops the trailing newline and spaces that libpq messages end with, so they fit on one line.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Installed on each new connection so server notices are not printed by libpq's default processor.
void IgnoreNotice(void*, const char*) {}

// What the client allows a statement beyond the server's own limit before it gives up on the
// connection (a server that stopped answering altogether).
constexpr auto kClientGrace = std::chrono::milliseconds(1000);

}  // namespace

// One statement on the registry's connection: sent, waited for within the limit, its result
// classified. The connection is dropped when it is no longer usable, and made again by the
// next statement.
class Query {
 public:
  // Resets *status first; a missing or broken connection is rebuilt before sending, and a failed
  // rebuild returns an empty Result with Reconnect's status.
  static Result Run(Registry& r, const char* sql, const std::vector<Param>& params,
                    Status* status) {
    *status = Status{};
    if ((r.conn_ == nullptr || PQstatus(r.conn_) != CONNECTION_OK) && !r.Reconnect(status)) {
      return Result();
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    // A NULL parameter travels as a null pointer, which libpq sends as SQL NULL.
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    // Values travel only as parameters. A text without any (the schema's constant scripts)
    // may hold several statements, which only the simple protocol takes.
    const int sent = params.empty()
                         ? PQsendQuery(r.conn_, sql)
                         : PQsendQueryParams(r.conn_, sql, static_cast<int>(values.size()), nullptr,
                                             values.data(), nullptr, nullptr, 0);
    // A send that fails means the connection is unusable.
    if (sent == 0) {
      return Lost(r, status);
    }
    // The server's statement and lock timeouts use kTimeLimitSeconds; the grace lets the server's
    // timeout error arrive before the client gives up.
    const auto deadline = Clock::now() + std::chrono::seconds(kTimeLimitSeconds) + kClientGrace;
    Result last;
    for (;;) {
      // Collects results while libpq can hand them over without blocking; only the last one
      // survives, so a multi-statement text is judged by its final result.
      while (PQisBusy(r.conn_) == 0) {
        PGresult* next = PQgetResult(r.conn_);
        if (next == nullptr) return Finish(r, std::move(last), status);
        last = Result(next);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // After the deadline the query is cancelled without checking whether that worked, and the
      // connection is closed so no late result can be read as the answer to the next statement.
      if (left <= 0) {
        if (PGcancel* cancel = PQgetCancel(r.conn_)) {
          char ignored[256];
          PQcancel(cancel, ignored, sizeof ignored);
          PQfreeCancel(cancel);
        }
        PQfinish(r.conn_);
        r.conn_ = nullptr;
        *status = {Code::kTimeout,
                   "registry: no answer within " + std::to_string(kTimeLimitSeconds) + " s"};
        return Result();
      }
      pollfd p{PQsocket(r.conn_), POLLIN, 0};
      if (p.fd < 0) return Lost(r, status);
      // Waits at most the milliseconds left; an interrupted poll loops and recomputes the time
      // left.
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return Lost(r, status);
      // Reads whatever arrived; a zero return means the connection broke.
      if (ready > 0 && PQconsumeInput(r.conn_) == 0) return Lost(r, status);
    }
  }

 private:
  // The message is read before PQfinish, which frees the connection that holds it.
  static Result Lost(Registry& r, Status* status) {
    *status = {Code::kUnreachable, "registry: " + Trim(PQerrorMessage(r.conn_))};
    PQfinish(r.conn_);
    r.conn_ = nullptr;
    return Result();
  }

  // No result at all counts as unreachable. A statement error on a healthy connection keeps the
  // connection; only a broken one is dropped.
  static Result Finish(Registry& r, Result last, Status* status) {
    const ExecStatusType s = last.get() != nullptr ? PQresultStatus(last.get()) : PGRES_FATAL_ERROR;
    if (s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK) return last;
    Code code = last.get() != nullptr ? CodeOf(PQresultErrorField(last.get(), PG_DIAG_SQLSTATE))
                                      : Code::kUnreachable;
    const std::string message = last.get() != nullptr ? Trim(PQresultErrorMessage(last.get())) : "";
    if (PQstatus(r.conn_) != CONNECTION_OK) {
      code = Code::kUnreachable;
      PQfinish(r.conn_);
      r.conn_ = nullptr;
    }
    *status = {code, "registry: " + (message.empty() ? std::string("no answer") : message)};
    return Result();
  }
};

// The return after the switch covers values outside the enum.
const char* CodeName(Code code) {
  switch (code) {
    case Code::kOk:
      return "ok";
    case Code::kRefused:
      return "refused";
    case Code::kUnreachable:
      return "unreachable";
    case Code::kTimeout:
      return "timeout";
    case Code::kDenied:
      return "denied";
    case Code::kError:
      return "error";
  }
  return "error";
}

// No Registry is returned when the first connection fails; *status says why.
std::unique_ptr<Registry> Registry::Connect(const std::string& service, Status* status) {
  std::unique_ptr<Registry> r(new Registry(service));
  if (!r->Reconnect(status)) return nullptr;
  return r;
}

Registry::~Registry() { PQfinish(conn_); }

// Always closes the old connection first, so on any failure conn_ is null.
bool Registry::Reconnect(Status* status) {
  PQfinish(conn_);
  conn_ = nullptr;
  if (service_.empty()) {
    // Without a service libpq would fall back on the environment's defaults.
    *status = {Code::kError, "registry: no service named"};
    return false;
  }
  const std::string timeout = std::to_string(kTimeLimitSeconds);
  // The limits are in milliseconds: a 5 s limit gives "-c statement_timeout=5000 -c
  // lock_timeout=5000".
  const std::string options = "-c statement_timeout=" + std::to_string(kTimeLimitSeconds * 1000) +
                              " -c lock_timeout=" + std::to_string(kTimeLimitSeconds * 1000);
  // Explicit values win over the service file's; host, database, user, password and TLS come
  // from the service file and .pgpass. The keepalives end a connection whose peer vanished.
  const char* keys[] = {"service",
                        "connect_timeout",
                        "options",
                        "application_name",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        nullptr};
  // Keepalives start after 5 s idle, probe every 2 s and give up after 2 unanswered probes.
  const char* values[] = {
      service_.c_str(), timeout.c_str(), options.c_str(), "brenvik", "1", "5", "2", "2", nullptr};
  // With expand_dbname 0, the service value is taken only as a service name, never as a connection
  // string.
  conn_ = PQconnectdbParams(keys, values, 0);
  if (conn_ == nullptr) {
    *status = {Code::kUnreachable, "registry: out of memory"};
    return false;
  }
  PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
  // Denial is told from absence only by the text of libpq's message.
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = Trim(PQerrorMessage(conn_));
    // A refused password or role is the engine's answer, not an absence.
    const bool denied = message.find("authentication failed") != std::string::npos ||
                        message.find("does not exist") != std::string::npos;
    *status = {denied ? Code::kDenied : Code::kUnreachable,
               "registry: service " + service_ + ": " + message};
    PQfinish(conn_);
    conn_ = nullptr;
    return false;
  }
  *status = Status{};
  return true;
}

// 0 when there is no connection.
int Registry::BackendPid() const { return conn_ != nullptr ? PQbackendPID(conn_) : 0; }

// Everything runs in one transaction: prologue and version table, then the migrations from the
// stored version up, the version row, then functions and rights. With stored version 2 and kSteps
// 4, kMigrations[2] and [3] run, the row becomes 4 and *changed is true.
Status Registry::Init(bool* changed) {
  if (changed != nullptr) *changed = false;
  Status s;
  Query::Run(*this, "BEGIN", {}, &s);
  if (!s.ok()) return s;
  // ROLLBACK is sent only on a live connection; a dropped connection ends its transaction on the
  // server.
  auto rollback = [this](Status failed) {
    Status ignored;
    if (conn_ != nullptr) Query::Run(*this, "ROLLBACK", {}, &ignored);  // a lost one rolled back
    return failed;
  };
  // A multi-statement text has no parameters: these carry none.
  for (const char* sql : {schema::kPrologue, schema::kVersionTable}) {
    Query::Run(*this, sql, {}, &s);
    if (!s.ok()) return rollback(s);
  }
  Result v =
      Query::Run(*this, "SELECT coalesce(max(version), 0) FROM brenvik.schema_version", {}, &s);
  if (!s.ok()) return rollback(s);
  const int version = static_cast<int>(v.GetInt(0, 0));
  if (version > schema::kSteps) {
    return rollback({Code::kError, "registry: schema version " + std::to_string(version) +
                                       " is newer than this program's " +
                                       std::to_string(kSchemaVersion)});
  }
  for (int step = version; step < schema::kSteps; ++step) {
    Query::Run(*this, schema::kMigrations[step], {}, &s);
    if (!s.ok()) return rollback(s);
  }
  // Delete then insert leaves exactly one version row.
  if (version != schema::kSteps) {
    Query::Run(*this, "DELETE FROM brenvik.schema_version", {}, &s);
    if (s.ok()) {
      Query::Run(*this, "INSERT INTO brenvik.schema_version (version) VALUES ($1)",
                 {Int(int64_t{schema::kSteps})}, &s);
    }
    if (!s.ok()) return rollback(s);
  }
  // Functions and rights run on every Init, not only after a migration.
  for (const char* sql : {schema::kFunctions, schema::kRights}) {
    Query::Run(*this, sql, {}, &s);
    if (!s.ok()) return rollback(s);
  }
  Query::Run(*this, "COMMIT", {}, &s);
  // *changed is set only once COMMIT succeeded.
  if (s.ok() && changed != nullptr) *changed = version != schema::kSteps;
  return s;
}

ClaimResult Registry::ClaimStation(int64_t site, int64_t pc, const std::string& host,
                                   const std::string& folder) {
  ClaimResult out;
  Result r = Query::Run(*this, "SELECT * FROM brenvik.claim_station($1, $2, $3, $4)",
                        {Int(site), Int(pc), Param(host), Param(folder)}, &out.status);
  if (!out.status.ok()) return out;
  // The function answers one row: column 0 is the verdict word, column 1 the station id, columns 2
  // and 3 the holder's host and folder. Any word other than "claimed" is a refusal.
  if (r.rows() != 1) {
    out.status = {Code::kError, "registry: claim_station gave no answer"};
  } else if (r.Get(0, 0) == "claimed") {
    out.station = r.GetInt(0, 1);
  } else {
    out.holder_host = r.Get(0, 2);
    out.holder_folder = r.Get(0, 3);
    out.status = {Code::kRefused, "registry: site " + std::to_string(site) + " PC " +
                                      std::to_string(pc) + " is held by " + out.holder_host + ":" +
                                      out.holder_folder};
  }
  return out;
}

// Any word but "reserved" is a refusal; columns 1 to 4 fill `given`, whose host, folder, slot and
// time are named in the message.
ReserveResult Registry::ReserveSerial(int64_t station, const std::string& serial,
                                      const std::string& slot, int64_t run, bool queued) {
  ReserveResult out;
  Result r =
      Query::Run(*this, "SELECT * FROM brenvik.reserve_serial($1, $2, $3, $4, $5)",
                 {Int(station), Param(serial), Param(slot), Int(run), Bool(queued)}, &out.status);
  if (!out.status.ok()) return out;
  if (r.rows() != 1) {
    out.status = {Code::kError, "registry: reserve_serial gave no answer"};
  } else if (r.Get(0, 0) != "reserved") {
    out.given = {r.Get(0, 1), r.Get(0, 2), r.Get(0, 3), r.Get(0, 4)};
    out.status = {Code::kRefused, "registry: serial " + serial + " was given at " + out.given.host +
                                      ":" + out.given.folder +
                                      (out.given.slot.empty() ? "" : " slot " + out.given.slot) +
                                      " on " + out.given.at};
  }
  return out;
}

// Only the status is kept; the function's result is not read.
Status Registry::SettleSerial(int64_t station, const std::string& serial,
                              const std::string& state) {
  Status s;
  Query::Run(*this, "SELECT brenvik.settle_serial($1, $2, $3)",
             {Int(station), Param(serial), Param(state)}, &s);
  return s;
}

// Required fields go through Param, so an empty text stays ''; optional ones go through Text and
// Int, so empty text or no value becomes NULL.
Status Registry::ShipRun(int64_t station, const RunRow& row) {
  Status s;
  Query::Run(*this,
             "SELECT brenvik.ship_run($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
             "$14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25)",
             {Int(station),
              Int(row.journal_id),
              Param(row.started_at),
              Text(row.finished_at),
              Int(row.duration_ms),
              Param(row.outcome),
              Text(row.failed_stage),
              Text(row.driver_result),
              Int(row.site),
              Int(row.pc),
              Text(row.serial),
              Text(row.serial_source),
              Int(row.counter_before),
              Int(row.counter_after),
              Bool(row.report_written),
              Bool(row.identity_written),
              Text(row.image_path),
              Int(row.image_bytes),
              Text(row.image_sha256),
              Int(row.blocks_acknowledged),
              Int(row.reset_ms),
              Int(row.identity_ms),
              Int(row.download_ms),
              Text(row.slot),
              Int(row.pid)},
             &s);
  return s;
}

// Each batch of kShipBatch rows is its own transaction, and *shipped counts rows of committed
// batches only: with 250 rows, batches of 100 and a failure in the second, *shipped is 100 and
// those rows are in the registry.
Status Registry::ShipRuns(int64_t station, const std::vector<RunRow>& rows, size_t* shipped) {
  *shipped = 0;
  Status s;
  for (size_t first = 0; first < rows.size(); first += kShipBatch) {
    const size_t last = std::min(rows.size(), first + kShipBatch);
    Query::Run(*this, "BEGIN", {}, &s);
    // The first failing row ends the batch; the rest are not sent.
    for (size_t i = first; s.ok() && i < last; ++i) s = ShipRun(station, rows[i]);
    if (s.ok()) Query::Run(*this, "COMMIT", {}, &s);
    if (!s.ok()) {
      Status ignored;
      if (conn_ != nullptr) Query::Run(*this, "ROLLBACK", {}, &ignored);
      return s;
    }
    *shipped = last;
  }
  return s;
}

Status Registry::ShipStartup(int64_t station, const StartupRow& row) {
  Status s;
  Query::Run(*this, "SELECT brenvik.ship_startup($1, $2, $3, $4, $5, $6, $7, $8, $9)",
             {Int(station), Int(row.journal_id), Param(row.at), Text(row.settings_path),
              Text(row.image_path), Int(row.image_bytes), Int(row.checksum_expected),
              Int(row.checksum_found), Param(row.outcome)},
             &s);
  return s;
}

// slot and state are sent as '' when empty; stage and last outcome become NULL.
Status Registry::ReportLive(int64_t station, const LiveState& live) {
  Status s;
  Query::Run(*this, "SELECT brenvik.report_live($1, $2, $3, $4, $5, $6)",
             {Int(station), Param(live.slot), Param(live.state), Text(live.stage), Int(live.blocks),
              Text(live.last_outcome)},
             &s);
  return s;
}

// Today's runs are those whose started_at text begins with the server's current date. On failure
// no rows are read and *status holds the reason.
std::vector<StationStatus> Registry::Stations(Status* status) {
  std::vector<StationStatus> out;
  Result r = Query::Run(*this,
                        "SELECT s.id, s.site, s.pc, s.host, s.folder, s.owner_role, "
                        "  to_char(s.first_seen, 'YYYY-MM-DD\"T\"HH24:MI:SSOF'), "
                        "  to_char(s.last_seen, 'YYYY-MM-DD\"T\"HH24:MI:SSOF'), "
                        "  (SELECT count(*) FROM brenvik.runs r WHERE r.station_id = s.id "
                        "     AND left(r.started_at, 10) = to_char(now(), 'YYYY-MM-DD')), "
                        "  (SELECT count(*) FROM brenvik.incidents i WHERE i.station_id = s.id), "
                        "  (SELECT count(*) FROM brenvik.serials v WHERE v.station_id = s.id "
                        "     AND v.state = 'reserved') "
                        "FROM brenvik.stations s ORDER BY s.site, s.pc",
                        {}, status);
  for (int i = 0; i < r.rows(); ++i) {
    out.push_back({r.GetInt(i, 0), r.GetInt(i, 1), r.GetInt(i, 2), r.Get(i, 3), r.Get(i, 4),
                   r.Get(i, 5), r.Get(i, 6), r.Get(i, 7), r.GetInt(i, 8), r.GetInt(i, 9),
                   r.GetInt(i, 10)});
  }
  return out;
}

// Reservations and runs in one list, ordered by their time text; column 7 arrives as PostgreSQL's
// 't' or 'f'.
std::vector<SerialRecord> Registry::Lookup(const std::string& serial, Status* status) {
  std::vector<SerialRecord> out;
  Result r = Query::Run(
      *this,
      "SELECT 'reservation', s.station_id, st.host, st.folder, s.slot, "
      "  to_char(s.reserved_at, 'YYYY-MM-DD\"T\"HH24:MI:SSOF'), s.state, s.state = 'stored', '' "
      "FROM brenvik.serials s JOIN brenvik.stations st ON st.id = s.station_id "
      "WHERE s.serial = $1 "
      "UNION ALL "
      "SELECT 'run', r.station_id, st.host, st.folder, coalesce(r.slot, ''), r.started_at, "
      "  r.outcome, r.identity_written, coalesce(r.image_sha256, '') "
      "FROM brenvik.runs r JOIN brenvik.stations st ON st.id = r.station_id "
      "WHERE r.serial = $1 ORDER BY 6",
      {Param(serial)}, status);
  for (int i = 0; i < r.rows(); ++i) {
    out.push_back({r.Get(i, 0), r.GetInt(i, 1), r.Get(i, 2), r.Get(i, 3), r.Get(i, 4), r.Get(i, 5),
                   r.Get(i, 6), r.Get(i, 7) == "t", r.Get(i, 8)});
  }
  return out;
}

// Each finding is kind, subject and detail, sorted by kind and then subject.
std::vector<Finding> Registry::Audit(Status* status) {
  std::vector<Finding> out;
  // A serial stored by more than one run, a run that stored a serial reserved by another
  // station, and every incident the functions recorded.
  Result r = Query::Run(
      *this,
      "SELECT 'serial stored twice', r.serial, "
      "  string_agg(st.host || ':' || st.folder || ' run ' || r.journal_id || ' at ' || "
      "             r.started_at, '; ' ORDER BY r.started_at) "
      "FROM brenvik.runs r JOIN brenvik.stations st ON st.id = r.station_id "
      "WHERE r.identity_written AND r.serial IS NOT NULL "
      "GROUP BY r.serial HAVING count(*) > 1 "
      "UNION ALL "
      "SELECT 'serial stored elsewhere', r.serial, "
      "  st.host || ':' || st.folder || ' run ' || r.journal_id || ' stored it; reserved by ' || "
      "  so.host || ':' || so.folder "
      "FROM brenvik.runs r JOIN brenvik.stations st ON st.id = r.station_id "
      "JOIN brenvik.serials s ON s.serial = r.serial AND s.station_id <> r.station_id "
      "JOIN brenvik.stations so ON so.id = s.station_id "
      "WHERE r.identity_written "
      "UNION ALL "
      "SELECT 'pair claimed twice', 'site ' || site || ' pc ' || pc, "
      "  string_agg(host || ':' || folder, '; ') "
      "FROM brenvik.stations GROUP BY site, pc HAVING count(*) > 1 "
      "UNION ALL "
      "SELECT i.kind, i.subject, "
      "  to_char(i.at, 'YYYY-MM-DD\"T\"HH24:MI:SSOF') || ' ' || i.detail "
      "FROM brenvik.incidents i "
      "ORDER BY 1, 2",
      {}, status);
  for (int i = 0; i < r.rows(); ++i) out.push_back({r.Get(i, 0), r.Get(i, 1), r.Get(i, 2)});
  return out;
}

namespace {

// A run as the dashboard reads it; the identity's state is its serial's settled state when the
// run reserved one, else what the run says it wrote.
constexpr const char* kRunViewColumns =
    "SELECT r.id, r.station_id, r.started_at, r.finished_at, r.duration_ms, r.outcome, "
    "  r.failed_stage, r.driver_result, r.site, r.pc, r.serial, r.serial_source, "
    "  r.counter_before, r.counter_after, r.report_written, r.identity_written, "
    "  CASE WHEN s.state IS NOT NULL AND s.state <> 'reserved' THEN s.state "
    "       WHEN r.identity_written THEN 'stored' END, "
    "  r.image_path, r.image_bytes, r.image_sha256, r.blocks_acknowledged, r.reset_ms, "
    "  r.identity_ms, r.download_ms, coalesce(r.slot, ''), r.pid "
    "FROM brenvik.runs r LEFT JOIN brenvik.serials s "
    "  ON s.serial = r.serial AND s.station_id = r.station_id ";

// Column positions follow kRunViewColumns; booleans arrive as 't' or 'f', and a NULL identity
// state reads as "".
RunView ReadRunView(const Result& r, int i) {
  RunView v;
  v.station = r.GetInt(i, 1);
  journal::RunRecord& run = v.run;
  run.id = r.GetInt(i, 0);
  run.started_at = r.Get(i, 2);
  run.finished_at = r.Get(i, 3);
  run.duration_ms = r.GetOptional(i, 4);
  run.outcome = r.Get(i, 5);
  run.failed_stage = r.Get(i, 6);
  run.driver_result = r.Get(i, 7);
  run.site = r.GetOptional(i, 8);
  run.pc = r.GetOptional(i, 9);
  run.serial = r.Get(i, 10);
  run.serial_source = r.Get(i, 11);
  run.counter_before = r.GetOptional(i, 12);
  run.counter_after = r.GetOptional(i, 13);
  run.report_written = r.Get(i, 14) == "t";
  run.identity_written = r.Get(i, 15) == "t";
  run.identity_state = r.Get(i, 16);
  run.image_path = r.Get(i, 17);
  run.image_bytes = r.GetOptional(i, 18);
  run.image_sha256 = r.Get(i, 19);
  run.blocks_acknowledged = r.GetInt(i, 20);
  run.reset_ms = r.GetOptional(i, 21);
  run.identity_ms = r.GetOptional(i, 22);
  run.download_ms = r.GetOptional(i, 23);
  run.slot = r.Get(i, 24);
  run.pid = r.GetInt(i, 25);
  return v;
}

// Every (station, slot) a station reported or ran in: the live rows, and the figures' slots
// walked one index step per slot (a skip scan), not one row per hour.
#define BRENVIK_SLOTS                                                                       \
  "WITH RECURSIVE f(station_id, slot) AS ("                                                 \
  "  (SELECT station_id, slot FROM brenvik.run_figures ORDER BY station_id, slot LIMIT 1) " \
  "  UNION ALL "                                                                            \
  "  SELECT n.station_id, n.slot FROM f, LATERAL ("                                         \
  "    SELECT g.station_id, g.slot FROM brenvik.run_figures g "                             \
  "    WHERE (g.station_id, g.slot) > (f.station_id, f.slot) "                              \
  "    ORDER BY g.station_id, g.slot LIMIT 1) n), "                                         \
  "slots AS (SELECT station_id, slot FROM f UNION SELECT station_id, slot FROM brenvik.live) "

}  // namespace

// True only when the query worked and no table in the schema grants the current role any of the
// four write rights; a failed query gives false.
bool Registry::ReadsOnly(Status* status) {
  Result r = Query::Run(*this,
                        "SELECT count(*) FROM pg_class c "
                        "WHERE c.relnamespace = 'brenvik'::regnamespace AND c.relkind = 'r' "
                        "  AND has_table_privilege(c.oid, 'INSERT, UPDATE, DELETE, TRUNCATE')",
                        {}, status);
  return status->ok() && r.rows() == 1 && r.GetInt(0, 0) == 0;
}

// Two queries matched in memory: each station scans every slot row for its id, and a station with
// none keeps an empty list.
std::vector<StationView> Registry::StationsAndSlots(Status* status) {
  std::vector<StationView> out;
  Result stations = Query::Run(*this,
                               "SELECT id, site, pc, host, folder FROM brenvik.stations "
                               "ORDER BY site, pc, id",
                               {}, status);
  if (!status->ok()) return out;
  Result slots = Query::Run(*this, BRENVIK_SLOTS "SELECT station_id, slot FROM slots ORDER BY 1, 2",
                            {}, status);
  if (!status->ok()) return out;
  for (int i = 0; i < stations.rows(); ++i) {
    StationView v{stations.GetInt(i, 0), stations.GetInt(i, 1), stations.GetInt(i, 2),
                  stations.Get(i, 3),    stations.Get(i, 4),    {}};
    for (int k = 0; k < slots.rows(); ++k) {
      if (slots.GetInt(k, 0) == v.id) v.slots.push_back(slots.Get(k, 1));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Each filter adds a numbered placeholder: station 3 and outcome "ok" with any slot give "WHERE
// true AND r.station_id = $1 AND r.outcome = $2 ORDER BY r.id DESC LIMIT $3". A negative limit
// becomes 0.
std::vector<RunView> Registry::FindRuns(int64_t station, const journal::RunFilter& f,
                                        Status* status) {
  std::vector<RunView> out;
  std::string sql = std::string(kRunViewColumns) + "WHERE true";
  std::vector<Param> params;
  auto condition = [&](const char* text, Param value) {
    params.push_back(std::move(value));
    sql += std::string(" AND ") + text + "$" + std::to_string(params.size());
  };
  if (station > 0) condition("r.station_id = ", Int(station));
  // coalesce lets an empty slot match runs whose slot is NULL.
  if (!f.any_slot) condition("coalesce(r.slot, '') = ", Param(f.slot));
  if (!f.outcome.empty()) condition("r.outcome = ", Param(f.outcome));
  if (!f.serial.empty()) condition("r.serial = ", Param(f.serial));
  if (!f.since.empty()) condition("r.started_at >= ", Param(f.since));
  if (!f.until.empty()) condition("r.started_at < ", Param(f.until));
  if (f.before_id > 0) condition("r.id < ", Int(f.before_id));
  params.push_back(Int(int64_t{std::max(f.limit, 0)}));
  sql += " ORDER BY r.id DESC LIMIT $" + std::to_string(params.size());
  Result r = Query::Run(*this, sql.c_str(), params, status);
  for (int i = 0; i < r.rows(); ++i) out.push_back(ReadRunView(r, i));
  return out;
}

std::vector<journal::PeriodFigures> Registry::Figures(int64_t station, const std::string& by,
                                                      const std::string& since,
                                                      const std::string& until,
                                                      const journal::RunFilter& slot,
                                                      Status* status) {
  std::vector<journal::PeriodFigures> out;
  // The period is a prefix of the ISO start time, as the journal's: 2026-12-12T14 (hour),
  // 2026-12-12 (day).
  const int length = by == "hour" ? 13 : 10;
  std::string sql =
      "SELECT substr(hour, 1, $1::int) AS period, sum(runs), sum(module_ok), sum(finished), "
      "  sum(failed_reset), sum(failed_identity), sum(failed_report), sum(failed_download), "
      "  sum(cycle_ms) / nullif(sum(cycles), 0) "
      "FROM brenvik.run_figures WHERE hour >= substr($2, 1, 13) AND hour < $3";
  // since is cut to its hour, so since "2026-12-12T14:30" still takes the row for hour
  // "2026-12-12T14"; until is compared as given.
  std::vector<Param> params{Int(int64_t{length}), Param(since), Param(until)};
  if (station > 0) {
    params.push_back(Int(station));
    sql += " AND station_id = $" + std::to_string(params.size());
  }
  if (!slot.any_slot) {
    params.push_back(Param(slot.slot));
    sql += " AND slot = $" + std::to_string(params.size());
  }
  // Periods without runs are left out; the mean is NULL, and so unset, when no cycles were
  // counted.
  sql += " GROUP BY period HAVING sum(runs) > 0 ORDER BY period";
  Result r = Query::Run(*this, sql.c_str(), params, status);
  for (int i = 0; i < r.rows(); ++i) {
    journal::PeriodFigures p;
    p.period = r.Get(i, 0);
    p.runs = r.GetInt(i, 1);
    p.module_ok = r.GetInt(i, 2);
    p.finished = r.GetInt(i, 3);
    p.failed_reset = r.GetInt(i, 4);
    p.failed_identity = r.GetInt(i, 5);
    p.failed_report = r.GetInt(i, 6);
    p.failed_download = r.GetInt(i, 7);
    p.mean_ms = r.GetOptional(i, 8);
    out.push_back(p);
  }
  return out;
}

std::vector<LiveView> Registry::Live(Status* status) {
  std::vector<LiveView> out;
  // Every slot a station spoke of or ran in, its last word and its latest run (one index step
  // each).
  Result r = Query::Run(
      *this,
      BRENVIK_SLOTS
      "SELECT k.station_id, k.slot, l.state, l.stage, l.blocks, l.last_outcome, "
      "  to_char(l.updated_at, 'YYYY-MM-DD\"T\"HH24:MI:SSOF'), "
      "  x.id, x.serial, x.outcome, x.started_at, x.finished_at, x.blocks_acknowledged "
      "FROM slots k "
      "LEFT JOIN brenvik.live l ON l.station_id = k.station_id AND l.slot = k.slot "
      "LEFT JOIN LATERAL (SELECT id, serial, outcome, started_at, finished_at, "
      "                          blocks_acknowledged FROM brenvik.runs "
      "                   WHERE station_id = k.station_id AND coalesce(slot, '') = k.slot "
      "                   ORDER BY id DESC LIMIT 1) x ON true "
      "ORDER BY k.station_id, k.slot",
      {}, status);
  for (int i = 0; i < r.rows(); ++i) {
    LiveView v;
    v.station = r.GetInt(i, 0);
    v.slot = r.Get(i, 1);
    // A slot known only from figures has no live row, so its state reads empty and reported is
    // false.
    v.reported = !r.Get(i, 2).empty();
    v.live = {v.slot, r.Get(i, 2), r.Get(i, 3), r.GetInt(i, 4), r.Get(i, 5)};
    v.updated_at = r.Get(i, 6);
    // An empty run id means the slot has no run yet, and latest stays unset.
    if (!r.Get(i, 7).empty()) {
      journal::RunRecord run;
      run.id = r.GetInt(i, 7);
      run.serial = r.Get(i, 8);
      run.outcome = r.Get(i, 9);
      run.started_at = r.Get(i, 10);
      run.finished_at = r.Get(i, 11);
      run.blocks_acknowledged = r.GetInt(i, 12);
      run.slot = v.slot;
      v.latest = run;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Uses a connection of its own, so its LISTEN does not share a Registry used for statements.
std::unique_ptr<Listener> Listener::Open(const std::string& service, Status* status) {
  auto r = Registry::Connect(service, status);
  if (!r) return nullptr;
  // The channel is a constant name, not a value: LISTEN takes no parameter.
  Query::Run(*r, (std::string("LISTEN ") + kLiveChannel).c_str(), {}, status);
  if (!status->ok()) return nullptr;
  return std::unique_ptr<Listener>(new Listener(std::move(r)));
}

Listener::~Listener() = default;

// Counts notifications without keeping their payloads. An OK status with *notified 0 means the
// time ran out or the wait was interrupted. Wait never reconnects: a lost connection stays lost.
Status Listener::Wait(int timeout_ms, int* notified) {
  *notified = 0;
  pg_conn* c = registry_->conn_;
  auto lost = [&] {
    Status s{Code::kUnreachable, "registry: " + (c != nullptr ? Trim(PQerrorMessage(c))
                                                              : std::string("no connection"))};
    // libpq may have no message for the loss; a fixed text stands in.
    if (s.message == "registry: ") s.message = "registry: the connection was lost";
    return s;
  };
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) return lost();
  auto drain = [&] {
    while (PGnotify* n = PQnotifies(c)) {
      ++*notified;
      PQfreemem(n);
    }
  };
  if (PQconsumeInput(c) == 0) return lost();
  drain();
  // Notifications already received return at once, without waiting.
  if (*notified > 0) return {};
  pollfd p{PQsocket(c), POLLIN, 0};
  if (p.fd < 0) return lost();
  const int ready = poll(&p, 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return lost();
  if (ready > 0) {
    if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) return lost();
    drain();
  }
  return {};
}

}  // namespace registry
