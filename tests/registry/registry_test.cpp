// The factory registry against a real PostgreSQL: run under scripts/with-postgres.sh, which
// starts a throw-away cluster (pg_virtualenv) and exports PGHOST, PGPORT, PGUSER and
// PGPASSWORD. Each test makes its own database and login roles and reaches them through a
// private service file and password file, as a station would.
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "journal/journal.h"
#include "tests/registry/registry_fixture.h"
#include "tests/test_dir.h"

namespace registry {
namespace {

using Clock = std::chrono::steady_clock;

using registry_fixture::Raw;
using registry_fixture::Server;
using registry_fixture::TheServer;

// Each test gets a fresh database, three login roles and connections for admin and stations a and
// b. The viewer login is connected only when a test needs it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Server* server = TheServer();
    if (server == nullptr) {
      // GTEST_SKIP returns from SetUp, so nothing below runs without a server; TearDown still
      // runs.
      GTEST_SKIP() << "no PostgreSQL here: run through scripts/with-postgres.sh";
    }
    dir_ = FreshTestDir("brenvik-registry-");
    // The process id and counter keep names apart across tests and concurrent test processes
    // sharing the cluster: pid 4711's third test uses brenvik_t4711_3.
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++counter);
    database_ = "brenvik_t" + tag;
    station_a_ = "station_a" + tag;
    station_b_ = "station_b" + tag;
    viewer_ = "viewer" + tag;

    // Must come before every connection below, since those connections name services that only
    // these files define.
    registry_fixture::WriteServiceFiles(
        dir_, *server, database_, {{"a", station_a_}, {"b", station_b_}, {"viewer", viewer_}});

    Raw bootstrap("bootstrap");
    ASSERT_TRUE(bootstrap.ok()) << PQerrorMessage(bootstrap.get());
    // Made through bootstrap, because the admin service names this database, which does not exist
    // yet.
    ASSERT_EQ(bootstrap.Exec("CREATE DATABASE " + database_), "");

    Status s;
    admin_ = Registry::Connect("admin", &s);
    ASSERT_TRUE(admin_) << s.message;
    bool changed = false;
    // Init on a fresh database must report a change, unlike the second Init in
    // InitTwiceChangesNothing.
    s = admin_->Init(&changed);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_TRUE(changed);
    Raw raw("admin");
    // Created after Init, because IN ROLE names group roles that Init makes; the pw-ROLE passwords
    // match the password file's lines.
    for (const auto& role : {station_a_, station_b_}) {
      ASSERT_EQ(raw.Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + role +
                         "' IN ROLE brenvik_station"),
                "");
    }
    ASSERT_EQ(raw.Exec("CREATE ROLE " + viewer_ + " LOGIN PASSWORD 'pw-" + viewer_ +
                       "' IN ROLE brenvik_viewer"),
              "");
    // Made last, once their login roles exist; a failed connect is recorded by Connect and leaves
    // the pointer null.
    a_ = Connect("a");
    b_ = Connect("b");
  }

  void TearDown() override {
    admin_.reset();
    a_.reset();
    b_.reset();
    // dir_ is still empty when SetUp skipped, so nothing is removed then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);  // the service and password files
  }

  // Uses EXPECT rather than ASSERT so that it can return a value; callers get null when the
  // connect fails.
  std::unique_ptr<Registry> Connect(const std::string& service) {
    Status s;
    auto r = Registry::Connect(service, &s);
    EXPECT_TRUE(r) << s.message;
    return r;
  }

  // Host and folder both derive from folder, so a refusal can be matched to its station: "line-a"
  // gives host-line-a and /srv/line-a.
  int64_t Claim(Registry& r, int64_t site, int64_t pc, const std::string& folder) {
    const ClaimResult c = r.ClaimStation(site, pc, "host-" + folder, "/srv/" + folder);
    EXPECT_TRUE(c.status.ok()) << c.status.message;
    return c.station;
  }

  // A run of site 1, PC 23. started_at takes the last digit of id, so ids 5 and 15 share a start
  // time. The stored flag picks both the outcome and identity_written.
  static RunRow Row(int64_t id, const std::string& serial, bool stored) {
    RunRow row;
    row.journal_id = id;
    row.started_at = "2026-12-12T10:00:0" + std::to_string(id % 10) + "+01:00";
    row.finished_at = "2026-12-12T10:00:09+01:00";
    row.duration_ms = 900;
    row.outcome = stored ? "MODULE OK" : "WRITE NOK";
    row.site = 1;
    row.pc = 23;
    row.serial = serial;
    row.serial_source = "new";
    row.identity_written = stored;
    row.image_path = "/srv/image.bin";
    row.image_bytes = 166600;
    row.image_sha256 = std::string(64, 'a');
    row.blocks_acknowledged = 1401;
    row.slot = "1";
    row.pid = 4242;
    return row;
  }

  std::filesystem::path dir_;
  std::string database_, station_a_, station_b_, viewer_;
  std::unique_ptr<Registry> admin_, a_, b_;
};

// What init leaves behind, in a form two inits can be compared by.
std::string Snapshot(Raw& raw) {
  // Joins, with | between them: the schema versions; each relation's ACL; each function's source
  // hash, ACL, security-definer flag and settings; the login flags of the brenvik roles; and the
  // schema's ACL. The ORDER BY clauses make equal states give equal strings.
  return raw.Value(
      "SELECT (SELECT string_agg(version::text, ',') FROM brenvik.schema_version) || '|' || "
      "(SELECT string_agg(relname || ':' || coalesce(relacl::text, ''), ',' ORDER BY relname) "
      "   FROM pg_class WHERE relnamespace = 'brenvik'::regnamespace) || '|' || "
      "(SELECT string_agg(proname || ':' || md5(prosrc) || ':' || coalesce(proacl::text, '') || "
      "   ':' || prosecdef || ':' || coalesce(array_to_string(proconfig, ' '), ''), ',' "
      "   ORDER BY proname) FROM pg_proc WHERE pronamespace = 'brenvik'::regnamespace) || '|' || "
      "(SELECT string_agg(rolname || ':' || rolcanlogin, ',' ORDER BY rolname) FROM pg_roles "
      "   WHERE rolname LIKE 'brenvik%') || '|' || "
      "(SELECT nspacl::text FROM pg_namespace WHERE nspname = 'brenvik')");
}

TEST_F(RegistryTest, InitTwiceChangesNothing) {
  Raw raw("admin");
  const std::string before = Snapshot(raw);
  // Two failed snapshots would also compare equal, so an error text is ruled out first.
  ASSERT_EQ(before.find("<error"), std::string::npos) << before;
  EXPECT_NE(before.find("reserve_serial"), std::string::npos);
  // Starts true, so that Init must set it to false itself.
  bool changed = true;
  const Status s = admin_->Init(&changed);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_FALSE(changed);
  EXPECT_EQ(Snapshot(raw), before);
  // Still one row: the second Init added no version.
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.schema_version"), "1");
  // A registry newer than this program is refused, not rewritten.
  ASSERT_EQ(raw.Exec("UPDATE brenvik.schema_version SET version = 99"), "");
  // The stored version was raised above this program's, so Init must end in an error that names
  // the registry as newer.
  const Status newer = admin_->Init();
  EXPECT_EQ(newer.code, Code::kError);
  EXPECT_NE(newer.message.find("newer"), std::string::npos) << newer.message;
}

TEST_F(RegistryTest, ClaimIsRefusedWhenThePairIsHeldNamingTheHolder) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  ASSERT_GT(a, 0);
  // Station b asks for the pair that a holds. The refusal names a's host and folder, and the
  // message joins them as host:folder.
  const ClaimResult refused = b_->ClaimStation(1, 23, "host-line-b", "/srv/line-b");
  EXPECT_EQ(refused.status.code, Code::kRefused);
  EXPECT_EQ(refused.station, 0);
  EXPECT_EQ(refused.holder_host, "host-line-a");
  EXPECT_EQ(refused.holder_folder, "/srv/line-a");
  EXPECT_NE(refused.status.message.find("host-line-a:/srv/line-a"), std::string::npos);
  // The holder claims again (a restart, a moved folder) and keeps its station.
  const ClaimResult again = a_->ClaimStation(1, 23, "host-line-a", "/srv/moved");
  ASSERT_TRUE(again.status.ok()) << again.status.message;
  EXPECT_EQ(again.station, a);
  // Site 12 with PC 3 is another pair than site 1 with PC 23.
  EXPECT_GT(Claim(*b_, 12, 3, "line-b"), 0);
}

TEST_F(RegistryTest, ASerialIsGivenOnceAcrossStations) {
  // Two stations whose settings make the same serial (the pair forced apart by hand).
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  // Site 2 with PC 23 is another pair, so both claims succeed; the test chooses the shared serial
  // text itself.
  const int64_t b = Claim(*b_, 2, 23, "line-b");
  // The last argument identifies the run: a's retry below with 7 is granted, while 8 is refused.
  ASSERT_TRUE(a_->ReserveSerial(a, "0123456789", "1", 7).status.ok());
  const ReserveResult refused = b_->ReserveSerial(b, "0123456789", "2", 3);
  EXPECT_EQ(refused.status.code, Code::kRefused);
  EXPECT_EQ(refused.given.host, "host-line-a");
  EXPECT_EQ(refused.given.folder, "/srv/line-a");
  EXPECT_EQ(refused.given.slot, "1");
  // `at` is a timestamp text. A length of at least 22 with T at index 10 checks its date-time
  // shape without fixing its value.
  EXPECT_GE(refused.given.at.size(), 22u) << refused.given.at;  // 2026-12-12T19:39:06+00
  EXPECT_EQ(refused.given.at[10], 'T') << refused.given.at;
  // The same station asking again for the same run (its answer lost) is granted; for another
  // run it is refused like anyone.
  EXPECT_TRUE(a_->ReserveSerial(a, "0123456789", "1", 7).status.ok());
  EXPECT_EQ(a_->ReserveSerial(a, "0123456789", "1", 8).status.code, Code::kRefused);
  // An empty serial, or one longer than any identity holds, is never reserved.
  EXPECT_EQ(a_->ReserveSerial(a, "", "1", 9).status.code, Code::kError);
  EXPECT_EQ(a_->ReserveSerial(a, std::string(65, '7'), "1", 9).status.code, Code::kError);
  // A reservation made after the fact (the registry was away) that meets the serial given
  // elsewhere is refused the same way and recorded as such.
  EXPECT_EQ(b_->ReserveSerial(b, "0123456789", "2", 4, true).status.code, Code::kRefused);
  Raw raw("admin");
  // In order: b's refusal, a's refusal for run 8, then b's queued reservation. The empty and
  // overlong serials were errors and recorded nothing.
  EXPECT_EQ(raw.Value("SELECT string_agg(kind, ',' ORDER BY id) FROM brenvik.incidents"),
            "serial refused,serial refused,queued serial given elsewhere");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.serials"), "1");
  // Until its run settles it, the serial is what station a still owes the registry.
  auto not_shipped = [&](int64_t station) {
    Status s;
    auto viewer = Registry::Connect("viewer", &s);
    EXPECT_TRUE(viewer) << s.message;
    // When the viewer fails to connect, the loop runs over an empty list and the lambda returns
    // -1.
    for (const StationStatus& st : viewer ? viewer->Stations(&s) : std::vector<StationStatus>{}) {
      if (st.id == station) return st.not_shipped;
    }
    return int64_t{-1};
  };
  EXPECT_EQ(not_shipped(a), 1);
  EXPECT_EQ(not_shipped(b), 0);
  // Settling as stored ends what a owes, so its count drops to 0.
  ASSERT_TRUE(a_->SettleSerial(a, "0123456789", "stored").ok());
  EXPECT_EQ(not_shipped(a), 0);
}

TEST_F(RegistryTest, ManySameSerialReservationsAtOnceGrantExactlyOne) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  const int64_t b = Claim(*b_, 2, 23, "line-b");
  std::atomic<int> granted{0}, refused{0};
  // Each thread has its own connection, and both walk S0..S199 in the same order, so each serial
  // is contested by both stations at about the same time.
  auto race = [&](const std::string& service, int64_t station) {
    Status s;
    auto r = Registry::Connect(service, &s);
    if (!r) return;
    for (int i = 0; i < 200; ++i) {
      // The requests come from two different stations, so the second request for a serial can
      // never count as a retry and must be refused.
      const ReserveResult result = r->ReserveSerial(station, "S" + std::to_string(i), service, i);
      if (result.status.ok()) ++granted;
      if (result.status.code == Code::kRefused) ++refused;
    }
  };
  std::thread t1(race, "a", a), t2(race, "b", b);
  t1.join();
  t2.join();
  // 200 grants and 200 refusals mean exactly one winner per serial, with no request ending in any
  // other error.
  EXPECT_EQ(granted.load(), 200);
  EXPECT_EQ(refused.load(), 200);
}

TEST_F(RegistryTest, AStationRoleHasNoRightOnAnyTable) {
  Claim(*a_, 1, 23, "line-a");
  Raw station("a");
  ASSERT_TRUE(station.ok());
  Raw viewer("viewer");
  ASSERT_TRUE(viewer.ok());
  struct Case {
    std::string sql;
    bool viewer_may;
  };
  const Case cases[] = {
      {"SELECT * FROM brenvik.stations", true},
      {"SELECT * FROM brenvik.serials", true},
      {"SELECT * FROM brenvik.runs", true},
      {"SELECT * FROM brenvik.incidents", true},
      {"SELECT * FROM brenvik.live", true},
      {"INSERT INTO brenvik.serials (serial, station_id) VALUES ('X', 1)", false},
      {"UPDATE brenvik.stations SET host = 'mine'", false},
      {"DELETE FROM brenvik.serials", false},
      {"DELETE FROM brenvik.runs", false},
      {"TRUNCATE brenvik.serials", false},
      {"SELECT brenvik.own_station(1)", false},
      {"SELECT nextval('brenvik.stations_id_seq')", false},
      {"CREATE TABLE brenvik.mine (x int)", false},
  };
  for (const Case& c : cases) {
    // 42501 is SQLSTATE insufficient_privilege. A station role gets it for every listed statement,
    // reads included.
    EXPECT_EQ(station.Exec(c.sql), "42501") << c.sql;
    // Viewers may read the five relations but may not change data, call own_station, take a
    // sequence value or create a table.
    EXPECT_EQ(viewer.Exec(c.sql), c.viewer_may ? "" : "42501") << c.sql;
  }
  // Nor may a viewer call what stations call.
  EXPECT_EQ(viewer.Exec("SELECT * FROM brenvik.claim_station(5, 5, 'h', 'f')"), "42501");
}

TEST_F(RegistryTest, AStationCannotActForAnother) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  Claim(*b_, 2, 23, "line-b");
  ASSERT_TRUE(a_->ReserveSerial(a, "0000000001", "1", 1).status.ok());
  // Each call uses b's login with a's station id; each one must end in a denial, not in a refusal
  // or an error.
  const std::vector<std::pair<const char*, Status>> attempts = {
      {"settle", b_->SettleSerial(a, "0000000001", kNotStored)},
      {"reserve", b_->ReserveSerial(a, "0000000002", "1", 2).status},
      {"ship run", b_->ShipRun(a, Row(1, "0000000001", true))},
      {"ship startup",
       b_->ShipStartup(a, StartupRow{1, "2026-12-12T10:00:00+01:00", "", "", {}, {}, {}, "ready"})},
      {"report live", b_->ReportLive(a, LiveState{"1", "working", "download", 3, ""})},
  };
  for (const auto& [what, status] : attempts) {
    EXPECT_EQ(status.code, Code::kDenied) << what << ": " << status.message;
  }
  Raw raw("admin");
  // The denied settle left a's serial reserved, and no run was stored.
  EXPECT_EQ(raw.Value("SELECT state FROM brenvik.serials WHERE serial = '0000000001'"), "reserved");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.runs"), "0");
  // The owner settles its own serial; a state outside the three is refused.
  EXPECT_EQ(a_->SettleSerial(a, "0000000001", "lost").code, Code::kError);
  EXPECT_TRUE(a_->SettleSerial(a, "0000000001", kStored).ok());
  EXPECT_EQ(raw.Value("SELECT state FROM brenvik.serials WHERE serial = '0000000001'"), "stored");
}

TEST_F(RegistryTest, ShippingTwiceIsHarmlessAndAnUpdateWins) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  // The same run id is shipped first as running, then twice as finished; exactly one row must
  // remain, holding the last version.
  RunRow row = Row(5, "0000000005", false);
  row.outcome = "running";
  ASSERT_TRUE(a_->ShipRun(a, row).ok());
  row = Row(5, "0000000005", true);
  ASSERT_TRUE(a_->ShipRun(a, row).ok());
  ASSERT_TRUE(a_->ShipRun(a, row).ok());
  const StartupRow startup{
      1, "2026-12-12T09:00:00+01:00", "/srv/a.ini", "/srv/image.bin", 166600, 0x5a, 0x5a, "ready"};
  ASSERT_TRUE(a_->ShipStartup(a, startup).ok());
  ASSERT_TRUE(a_->ShipStartup(a, startup).ok());
  Raw raw("admin");
  // Packs the count, the outcome and bool_and into one value: one row, MODULE OK, identity
  // written.
  EXPECT_EQ(raw.Value("SELECT count(*) || ' ' || min(outcome) || ' ' || bool_and(identity_written)"
                      " FROM brenvik.runs"),
            "1 MODULE OK true");
  // A backlog over several transactions, shipped twice, is there once.
  std::vector<RunRow> backlog;
  // Twice kShipBatch plus 50 rows force at least three batches, the last one partial. With a batch
  // of 100, ids 100..349 split into 100, 100 and 50.
  for (int64_t id = 100; id < 100 + 2 * static_cast<int64_t>(kShipBatch) + 50; ++id) {
    backlog.push_back(Row(id, "S" + std::to_string(id), true));
  }
  for (int round = 0; round < 2; ++round) {
    size_t shipped = 0;
    ASSERT_TRUE(a_->ShipRuns(a, backlog, &shipped).ok());
    // The second round also reports every row as shipped, even though each row is already there.
    EXPECT_EQ(shipped, backlog.size());
  }
  // The extra one is run 5, shipped above.
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.runs"), std::to_string(backlog.size() + 1));
  // Another station's id ships nothing.
  size_t shipped = 1;
  // shipped was preset to 1, so the denied call must reset it to 0.
  EXPECT_EQ(b_->ShipRuns(a, backlog, &shipped).code, Code::kDenied);
  EXPECT_EQ(shipped, 0u);
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.startups"), "1");
  Status s;
  // Only the run matches, because no reservation was made for this serial; the temporary viewer
  // lives for this statement only.
  const auto found = Connect("viewer")->Lookup("0000000005", &s);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].image_sha256, std::string(64, 'a'));
  EXPECT_EQ(found[0].outcome, "MODULE OK");
}

TEST_F(RegistryTest, ARegistryHeldByALockAnswersWithATimeoutNotAHang) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  Raw locker("admin");
  // The open transaction's ACCESS EXCLUSIVE lock blocks even reads of serials until the ROLLBACK.
  ASSERT_EQ(locker.Exec("BEGIN"), "");
  ASSERT_EQ(locker.Exec("LOCK TABLE brenvik.serials IN ACCESS EXCLUSIVE MODE"), "");
  // Comparing the backend pid before and after shows whether the client dropped its connection.
  const int backend = a_->BackendPid();
  const auto start = Clock::now();
  const ReserveResult held = a_->ReserveSerial(a, "0000000001", "1", 1);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(held.status.code, Code::kTimeout) << held.status.message;
  // 3.5 s leaves room above the server's time limit, so a hang would fail here.
  EXPECT_LT(waited, std::chrono::milliseconds(3500));
  // The server's own limit answered (not the client's last resort): the connection stays.
  EXPECT_NE(held.status.message.find("timeout"), std::string::npos) << held.status.message;
  // Same pid: only the statement was cancelled, and the connection was kept.
  EXPECT_EQ(a_->BackendPid(), backend);
  ASSERT_EQ(locker.Exec("ROLLBACK"), "");
  // Nothing was reserved, and the same connection goes on once the lock is gone.
  EXPECT_TRUE(a_->ReserveSerial(a, "0000000001", "1", 1).status.ok());
}

TEST_F(RegistryTest, AConnectionEndedByTheServerIsAnErrorThenConnectsAgain) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  Raw raw("admin");
  // pg_terminate_backend returns t once the termination is signalled, so a_'s next statement finds
  // the connection gone.
  ASSERT_EQ(raw.Value("SELECT pg_terminate_backend(" + std::to_string(a_->BackendPid()) + ")"),
            "t");
  const ReserveResult lost = a_->ReserveSerial(a, "0000000001", "1", 1);
  // The first call after the termination reports unreachable. The second reconnects and is
  // granted, and the serial exists only once.
  EXPECT_EQ(lost.status.code, Code::kUnreachable) << lost.status.message;
  const ReserveResult again = a_->ReserveSerial(a, "0000000001", "1", 1);
  EXPECT_TRUE(again.status.ok()) << again.status.message;
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.serials"), "1");
}

TEST_F(RegistryTest, AServerThatStopsAnsweringIsATimeoutNotAHang) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  const pid_t backend = a_->BackendPid();
  ASSERT_GT(backend, 0);
  // The server process serving this station freezes (a host paused, a cable pulled).
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  const auto start = Clock::now();
  const ReserveResult frozen = a_->ReserveSerial(a, "0000000001", "1", 1);
  const auto waited = Clock::now() - start;
  // Resumed right after the call, before any check, so that the backend is not left stopped.
  kill(backend, SIGCONT);
  EXPECT_EQ(frozen.status.code, Code::kTimeout) << frozen.status.message;
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
  // Whether or not the frozen statement went through, the same reservation asked again on a
  // new connection is granted, and the serial is there once.
  const ReserveResult again = a_->ReserveSerial(a, "0000000001", "1", 1);
  EXPECT_TRUE(again.status.ok()) << again.status.message;
  // A new pid: after this client-side timeout the old connection was replaced, unlike the lock
  // timeout above, which kept it.
  EXPECT_NE(a_->BackendPid(), backend);
  Raw raw("admin");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.serials"), "1");
}

TEST_F(RegistryTest, NoServerIsUnreachableWithinTheLimit) {
  const auto start = Clock::now();
  Status s;
  EXPECT_FALSE(Registry::Connect("nowhere", &s));
  EXPECT_EQ(s.code, Code::kUnreachable) << s.message;
  // Connecting must give up within 2.5 s.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  // A service the file does not name, or none, never falls back on the environment.
  for (const char* service : {"no-such-service", ""}) {
    // An empty service name must fail too, rather than fall back on PGHOST and the other variables
    // that are still set.
    EXPECT_FALSE(Registry::Connect(service, &s)) << service;
    EXPECT_NE(s.code, Code::kOk) << service;
  }
}

TEST_F(RegistryTest, LookupAndAuditFindASerialStoredTwice) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  const int64_t b = Claim(*b_, 2, 23, "line-b");
  ASSERT_TRUE(a_->ReserveSerial(a, "0000000042", "1", 42).status.ok());
  ASSERT_TRUE(a_->ShipRun(a, Row(42, "0000000042", true)).ok());
  Status s;
  auto viewer = Connect("viewer");
  // One reservation and its matching run give no findings.
  EXPECT_TRUE(viewer->Audit(&s).empty()) << s.message;
  // What the functions never allow, an administrator forces in.
  Raw raw("admin");
  // An administrator's direct insert: a run of station b that stores a's serial.
  ASSERT_EQ(raw.Exec("INSERT INTO brenvik.runs (station_id, journal_id, started_at, outcome, "
                     "serial, identity_written) VALUES (" +
                     std::to_string(b) +
                     ", 9, '2026-12-12T11:00:00+01:00', 'MODULE OK', '0000000042', true)"),
            "");
  const auto records = viewer->Lookup("0000000042", &s);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(records.size(), 3u);  // the reservation and both runs
  std::multiset<std::string> seen;
  for (const SerialRecord& r : records) {
    // One key per record; identity_written adds "stored", so the reservation shows only its state.
    seen.insert(r.record + " " + r.host + " " + r.outcome + (r.identity_written ? " stored" : ""));
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"reservation host-line-a reserved",
                                              "run host-line-a MODULE OK stored",
                                              "run host-line-b MODULE OK stored"}));
  const auto findings = viewer->Audit(&s);
  ASSERT_TRUE(s.ok()) << s.message;
  std::set<std::string> kinds;
  for (const Finding& f : findings) {
    kinds.insert(f.kind);
    EXPECT_EQ(f.subject, "0000000042");
  }
  // Both findings concern 0000000042, which station b stored after a and which was stored twice
  // overall.
  EXPECT_EQ(kinds, (std::set<std::string>{"serial stored elsewhere", "serial stored twice"}));
  // A refused claim is named too.
  EXPECT_EQ(b_->ClaimStation(1, 23, "intruder", "/x").status.code, Code::kRefused);
  // b's claim on the pair that a holds is refused and recorded, and Audit then reports it.
  bool pair = false;
  for (const Finding& f : viewer->Audit(&s)) pair |= f.kind == "pair claimed twice";
  EXPECT_TRUE(pair);
  // An unknown serial gives no records.
  EXPECT_TRUE(viewer->Lookup("9999999999", &s).empty());
}

TEST_F(RegistryTest, LiveStateIsStoredAndNotified) {
  const int64_t a = Claim(*a_, 1, 23, "line-a");
  Raw listener("admin");
  // LISTEN comes before the reports, since notifications sent before it are not delivered to this
  // session.
  ASSERT_EQ(listener.Exec("LISTEN brenvik_live"), "");
  ASSERT_TRUE(a_->ReportLive(a, LiveState{"2", "working", "download", 700, "MODULE OK"}).ok());
  ASSERT_TRUE(a_->ReportLive(a, LiveState{"2", "idle", "", 1401, "MODULE OK"}).ok());
  Raw raw("admin");
  // Two reports leave one row holding the latest: idle with 1401 blocks.
  EXPECT_EQ(raw.Value("SELECT count(*) || ' ' || min(state) || ' ' || min(blocks) FROM "
                      "brenvik.live"),
            "1 idle 1401");
  std::vector<std::string> payloads;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  // Notifications arrive asynchronously, so this reads until both have come or 2 s have passed,
  // waiting up to 500 ms on the socket between reads.
  while (payloads.size() < 2 && Clock::now() < deadline) {
    // PQnotifies returns only notifications already read from the socket, so PQconsumeInput must
    // run first.
    PQconsumeInput(listener.get());
    while (PGnotify* n = PQnotifies(listener.get())) {
      payloads.push_back(n->extra);
      PQfreemem(n);
    }
    if (payloads.size() < 2) {
      pollfd p{PQsocket(listener.get()), POLLIN, 0};
      poll(&p, 1, 500);
    }
  }
  ASSERT_EQ(payloads.size(), 2u);
  // Notifications keep the order of the reports, so the first one carries working and 700 blocks.
  EXPECT_NE(payloads[0].find("\"state\" : \"working\""), std::string::npos) << payloads[0];
  EXPECT_NE(payloads[0].find("\"blocks\" : 700"), std::string::npos) << payloads[0];
}

// The tool's exit status and what it printed on stdout.
std::pair<int, std::string> Tool(const std::string& arguments) {
  // stderr is discarded, so the returned text is stdout only.
  const std::string command = std::string(BRENVIK_TOOL) + " " + arguments + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  const int status = pclose(out);
  // A tool ended by a signal gives exit -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST_F(RegistryTest, TheToolShipsAJournalTwiceAndReadsTheFactory) {
  const std::string path = (dir_ / "brenvik-journal.sqlite").string();
  {
    // The journal is written and closed inside this block, before the tool opens the file.
    std::string error;
    auto j = journal::Journal::Open(path, &error);
    ASSERT_TRUE(j) << error;
    journal::RunRecord run;
    run.started_at = "2026-12-12T10:00:00+01:00";
    run.image_path = "/srv/image.bin";
    run.id = j->BeginRun(run, &error);
    ASSERT_GT(run.id, 0) << error;
    run.finished_at = "2026-12-12T10:00:01+01:00";
    run.outcome = "MODULE OK";
    run.site = 1;
    run.pc = 23;
    run.serial = "0100230000001";
    run.serial_source = "new";
    run.identity_written = true;
    ASSERT_TRUE(j->FinishRun(run, &error)) << error;
    // A second, failed run, so the ship line counts 2 runs.
    journal::RunRecord failed;
    failed.started_at = "2026-12-12T10:01:00+01:00";
    failed.id = j->BeginRun(failed, &error);
    failed.outcome = "RESET NOK";
    ASSERT_TRUE(j->FinishRun(failed, &error)) << error;
    ASSERT_TRUE(j->RecordStartup(
        {"2026-12-12T09:59:00+01:00", "/srv/a.ini", "/srv/image.bin", 166600, 90, 90, "ready"},
        &error));
  }
  struct Case {
    std::string arguments;
    int exit;
    std::string printed;  // a part of stdout
  };
  // The cases run in order and depend on each other. a ships twice with the same counts. b's ship
  // is refused because a holds pair 1/23, and audit then reports that refusal. The CSV folder is
  // the journal's directory. Exit 2 marks bad input: a missing journal, an empty serial or no
  // service.
  const Case cases[] = {
      {"registry init --service admin", 0, "already up to date"},
      {"registry ship --service a --journal " + path + " --site 1 --pc 23 --host line-a", 0,
       "2 runs and 1 start-ups shipped, 0 failed"},
      {"registry ship --service a --journal " + path + " --site 1 --pc 23 --host line-a", 0,
       "2 runs and 1 start-ups shipped, 0 failed"},
      // Another login cannot ship under a pair it does not hold.
      {"registry ship --service b --journal " + path + " --site 1 --pc 23", 1, ""},
      {"registry ship --service a --journal " + (dir_ / "missing.sqlite").string() +
           " --site 1 --pc 23",
       2, ""},
      {"registry lookup 0100230000001 --service viewer --format csv", 0,
       "run,1,line-a," + dir_.string() + ",,2026-12-12T10:00:00+01:00,MODULE OK,1,"},
      {"registry lookup 0100239999999 --service viewer", 1, ""},
      {"registry lookup '' --service viewer", 2, ""},
      {"registry status --service viewer --format json", 0, "\"runs_today\""},
      {"registry audit --service viewer", 1, "pair claimed twice"},
      {"registry status --service nowhere", 1, ""},
      {"registry lookup 1", 2, ""},
  };
  // An empty expected part matches any output, so those cases check only the exit status.
  for (const Case& c : cases) {
    const auto [exit, printed] = Tool(c.arguments);
    EXPECT_EQ(exit, c.exit) << c.arguments << "\n" << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << c.arguments << "\n" << printed;
  }
  Raw raw("admin");
  // Two runs and one start-up, though the journal was shipped twice.
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.runs"), "2");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.startups"), "1");
}

}  // namespace
}  // namespace registry
