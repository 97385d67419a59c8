// The factory registry: every station of a factory on one PostgreSQL server. A station claims its
// (ProdSite, PCnumber) pair, reserves each serial before it is written, settles it afterwards and
// ships its journal rows; the engineer's tool creates the schema and reads the factory-wide view.
// The rules live in the engine (roles, SECURITY DEFINER functions); this client only calls them.
// Every call answers within the connect and statement limits (2 s each) and returns what
// happened as a value; nothing here prints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"

struct pg_conn;

namespace registry {

// The PostgreSQL schema holding the registry and the version this code creates.
inline constexpr const char* kSchema = "brenvik";
inline constexpr int kSchemaVersion = 2;
// The roles: stations log in as members of the first; viewers read only.
inline constexpr const char* kStationRole = "brenvik_station";
inline constexpr const char* kViewerRole = "brenvik_viewer";
inline constexpr const char* kOwnerRole = "brenvik_owner";
// The channel report_live notifies on.
inline constexpr const char* kLiveChannel = "brenvik_live";
// Connect and statement limits, seconds.
inline constexpr int kTimeLimitSeconds = 2;
// Rows of a backlog shipped per transaction.
inline constexpr size_t kShipBatch = 200;

enum class Code {
  kOk,
  kRefused,      // the registry said no: a pair held, a serial already given
  kUnreachable,  // no connection, or it was lost; the next call connects again
  kTimeout,      // the statement (or a lock it waited for) ran past the limit
  kDenied,       // the engine's rights: not this role's station, no right on a table
  kError,        // anything else the server or the input said
};

struct Status {
  Code code = Code::kOk;
  std::string message;  // empty when ok
  bool ok() const { return code == Code::kOk; }
};

const char* CodeName(Code code);

struct ClaimResult {
  Status status;
  int64_t station = 0;      // the station's id when claimed
  std::string holder_host;  // when refused: who holds the pair
  std::string holder_folder;
};

// Where and when a serial was given, as much as a station may learn of another one.
struct Given {
  std::string host, folder, slot, at;
};

struct ReserveResult {
  Status status;
  Given given;  // when refused
};

// States of a reserved serial after its run.
inline constexpr const char* kStored = "stored";
inline constexpr const char* kNotStored = "not stored";
inline constexpr const char* kUnknown = "unknown";

// One journal row as shipped: every column of the journal's runs plus the image's SHA-256.
struct RunRow {
  int64_t journal_id = 0;
  std::string started_at, finished_at;
  std::optional<int64_t> duration_ms;
  std::string outcome;
  std::string failed_stage, driver_result;
  std::optional<int64_t> site, pc;
  std::string serial, serial_source;
  std::optional<int64_t> counter_before, counter_after;
  bool report_written = false;
  bool identity_written = false;
  std::string image_path;
  std::optional<int64_t> image_bytes;
  std::string image_sha256;
  int64_t blocks_acknowledged = 0;
  std::optional<int64_t> reset_ms, identity_ms, download_ms;
  std::string slot;
  int64_t pid = 0;
};

struct StartupRow {
  int64_t journal_id = 0;
  std::string at, settings_path, image_path;
  std::optional<int64_t> image_bytes, checksum_expected, checksum_found;
  std::string outcome;
};

struct LiveState {
  std::string slot;
  std::string state = "idle";  // idle or working
  std::string stage;
  int64_t blocks = 0;
  std::string last_outcome;
};

// The reads of the tool (a viewer's or the owner's connection).
struct StationStatus {
  int64_t id = 0;
  int64_t site = 0, pc = 0;
  std::string host, folder, role, first_seen, last_seen;
  int64_t runs_today = 0, incidents = 0;
  // Serials reserved whose run has not reached the registry yet: what the station still owes
  // it (a run under way, or its outbox waiting while the registry was away).
  int64_t not_shipped = 0;
};

struct SerialRecord {
  std::string record;  // reservation or run
  int64_t station = 0;
  std::string host, folder, slot, at;
  std::string outcome;  // a reservation's state, or the run's outcome
  bool identity_written = false;
  std::string image_sha256;
};

struct Finding {
  std::string kind;  // serial stored twice, pair claimed twice, or an incident's kind
  std::string subject;
  std::string detail;
};

// The dashboard's reads (a viewer's connection): the stations with their slots, runs paged and
// filtered as the journal's (ids are the registry's own run ids), the figures per period, and
// the live state of each station and slot beside its latest run.
struct StationView {
  int64_t id = 0;
  int64_t site = 0, pc = 0;
  std::string host, folder;
  std::vector<std::string> slots;  // "" is a single station's
};

struct RunView {
  int64_t station = 0;
  journal::RunRecord run;  // run.id: the registry's run id
};

struct LiveView {
  int64_t station = 0;
  std::string slot;
  bool reported = false;  // false: the station has said nothing of this slot yet
  LiveState live;
  std::string updated_at;
  std::optional<journal::RunRecord> latest;  // the slot's latest run in the registry
};

class Registry {
 public:
  // Connects through a libpq service name (pg_service.conf and .pgpass carry host, database,
  // user, password and TLS). Nothing and the reason when it cannot within the limit.
  static std::unique_ptr<Registry> Connect(const std::string& service, Status* status);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Creates or migrates the schema, its functions and roles. Idempotent; needs a connection
  // that may create roles and schemas. `changed` says whether a migration step ran.
  Status Init(bool* changed = nullptr);

  ClaimResult ClaimStation(int64_t site, int64_t pc, const std::string& host,
                           const std::string& folder);
  // `queued`: a reservation made after the fact (the registry was away during the run); a
  // refusal then is recorded as an incident.
  ReserveResult ReserveSerial(int64_t station, const std::string& serial, const std::string& slot,
                              int64_t run, bool queued = false);
  Status SettleSerial(int64_t station, const std::string& serial, const std::string& state);
  Status ShipRun(int64_t station, const RunRow& row);
  // A backlog: the rows in transactions of kShipBatch, one commit each. `shipped` counts the
  // rows of the batches committed before a failure.
  Status ShipRuns(int64_t station, const std::vector<RunRow>& rows, size_t* shipped);
  Status ShipStartup(int64_t station, const StartupRow& row);
  Status ReportLive(int64_t station, const LiveState& live);

  std::vector<StationStatus> Stations(Status* status);
  std::vector<SerialRecord> Lookup(const std::string& serial, Status* status);
  std::vector<Finding> Audit(Status* status);

  // Whether this login may only read the registry: no right to change any of its tables (a
  // viewer's login; an owner's or a superuser's may change them).
  bool ReadsOnly(Status* status);
  std::vector<StationView> StationsAndSlots(Status* status);
  // `station` 0: every station.
  std::vector<RunView> FindRuns(int64_t station, const journal::RunFilter& filter, Status* status);
  // Periods `by` hour or day of [since, until) (ISO texts, taken to the hour), for one station
  // (0: all) and the slot of `slot` (any_slot: all).
  std::vector<journal::PeriodFigures> Figures(int64_t station, const std::string& by,
                                              const std::string& since, const std::string& until,
                                              const journal::RunFilter& slot, Status* status);
  std::vector<LiveView> Live(Status* status);

  // The server's process id of this connection (tests end it from another one).
  int BackendPid() const;

 private:
  explicit Registry(std::string service) : service_(std::move(service)) {}
  bool Reconnect(Status* status);
  std::string service_;
  pg_conn* conn_ = nullptr;
  friend class Query;
  friend class Listener;
};

// A connection that listens on kLiveChannel: each report_live of any station wakes it.
class Listener {
 public:
  static std::unique_ptr<Listener> Open(const std::string& service, Status* status);
  ~Listener();
  // Waits up to `timeout_ms` for notifications and counts those that came. Not ok when the
  // connection is lost: open a new listener (what was said meanwhile is not kept).
  Status Wait(int timeout_ms, int* notified);

 private:
  explicit Listener(std::unique_ptr<Registry> r) : registry_(std::move(r)) {}
  std::unique_ptr<Registry> registry_;
};

}  // namespace registry

// The station's side of the registry: the claim, reservations, the worker over the outbox.
#include "registry/station_link.h"  // IWYU pragma: export
