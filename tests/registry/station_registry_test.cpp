// The station with a factory registry, on the station's own code paths (the window, its
// journal, the link's worker) against a real PostgreSQL: run under scripts/with-postgres.sh.
// Each test makes its own database and login roles, reached through a private service file
// and password file as a station reaches them.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "journal/journal.h"
#include "platform/vcl.h"
#include "registry/registry.h"
#include "registry/station_link.h"
#include "tests/registry/registry_fixture.h"
#include "tests/station/station_fixture.h"
#include "tests/test_dir.h"

namespace station_test {
namespace {

using std::chrono::milliseconds;

using registry_fixture::Raw;
using registry_fixture::Server;
using registry_fixture::TheServer;

// One column of the journal of the current folder, row by row, NULL as "-".
std::vector<std::string> JournalColumn(const std::string& column) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(journal::kJournalFile, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<no journal>"};
  }
  sqlite3_stmt* s = nullptr;
  const std::string sql = "SELECT " + column + " FROM runs ORDER BY id";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "-");
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

std::string Settings(const std::string& info, const std::string& registry, int checksum) {
  return "[SECTION]\r\nBinary=fw.bin\r\nChecksumBin=" + std::to_string(checksum) +
         "\r\n[INFO]\r\n" + info + registry;
}

class StationRegistryTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    const Server* server = TheServer();
    if (server == nullptr) GTEST_SKIP() << "no PostgreSQL here: run through with-postgres.sh";
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++counter);
    database_ = "brenvik_s" + tag;
    const std::string a = "station_a" + tag, b = "station_b" + tag, viewer = "viewer" + tag;
    station_a_ = a;
    registry_fixture::WriteServiceFiles(dir_, *server, database_,
                                        {{"a", a}, {"b", b}, {"viewer", viewer}});
    Raw bootstrap("bootstrap");
    ASSERT_TRUE(bootstrap.ok());
    ASSERT_EQ(bootstrap.Exec("CREATE DATABASE " + database_), "");
    registry::Status s;
    auto admin = registry::Registry::Connect("admin", &s);
    ASSERT_TRUE(admin) << s.message;
    ASSERT_TRUE(admin->Init().ok());
    Raw raw("admin");
    for (const auto& role : {a, b}) {
      ASSERT_EQ(raw.Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + role +
                         "' IN ROLE brenvik_station"),
                "");
    }
    ASSERT_EQ(raw.Exec("CREATE ROLE " + viewer + " LOGIN PASSWORD 'pw-" + viewer +
                       "' IN ROLE brenvik_viewer"),
              "");
  }

  void TearDown() override {
    registry::link::Shutdown();
    StationTest::TearDown();
  }

  // A station of site 1, PC 23 (serials DV123992NN in March 1999) on this registry section.
  void Prepare(const std::string& registry, const std::string& info = "") {
    PrepareStation(300);
    WriteSettings(
        Settings(info.empty() ? "Month=2\r\nPCnumber=23\r\nCounter=57\r\nProdSite=1\r\n" : info,
                 registry, Checksum(image_)));
  }
  // The settings' [REGISTRY] section replaced, the rest kept (a restart with another one).
  void SetRegistry(const std::string& registry) {
    std::string text = ReadBytes(SettingsPath());
    text = text.substr(0, text.find("[REGISTRY]")) + registry;
    WriteSettings(text);
  }
  std::string RunBlankModule() {
    WriteModule("");
    boxes_.clear();
    PressStart();
    return Form1->Label1->Caption();
  }
  void Restart() {
    vcl::Application->ReleaseForms();
    Form1 = nullptr;
    Start();
  }
  // Another station (site 12, PC 3: the same serial texts as site 1, PC 23) in its own
  // folder and process, customizing modules FIRST .. FIRST+COUNT-1.
  void OtherStation(
      const std::string& registry, int first, int count,
      const std::string& info = "Month=2\r\nPCnumber=3\r\nCounter=57\r\nProdSite=12\r\n") {
    const fs::path other = dir_ / "b";
    fs::create_directories(other / "config" / "brenvik");
    std::ofstream(other / "fw.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()),
               static_cast<std::streamsize>(image_.size()));
    if (!fs::exists(other / "config" / "brenvik" / "osm106.ini")) {
      std::ofstream(other / "config" / "brenvik" / "osm106.ini", std::ios::binary)
          << Settings(info, registry, Checksum(image_));
    } else {
      std::string text = ReadBytes(other / "config" / "brenvik" / "osm106.ini");
      text = text.substr(0, text.find("[REGISTRY]")) + registry;
      std::ofstream(other / "config" / "brenvik" / "osm106.ini", std::ios::binary) << text;
    }
    const pid_t child = fork();
    if (child == 0) {
      execl(CRASH_RUNNER, CRASH_RUNNER, other.c_str(), std::to_string(first).c_str(),
            std::to_string(count).c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string database_, station_a_;
};

// What the settings' [REGISTRY] section makes of a station: none is today's station; a
// password or a section that cannot be used stops it at start-up with a box.
TEST(RegistrySettingsTest, TheSectionIsReadOrRefused) {
  const fs::path dir = FreshTestDir("brenvik-registry-settings-");
  const std::string file = (dir / "osm106.ini").string();
  struct Case {
    std::string section;
    bool configured;
    std::string service;
    bool stop;
    std::string refusal;  // a part of the box, "" for none
  };
  const Case cases[] = {
      {"", false, "", false, ""},
      {"[REGISTRY]\r\nService=factory\r\n", true, "factory", false, ""},
      {"[registry]\r\nservice=line-2.east\r\nOffline=STOP\r\n", true, "line-2.east", true, ""},
      {"[REGISTRY]\r\nService=factory\r\nOffline=continue\r\n", true, "factory", false, ""},
      {"[REGISTRY]\r\nService=factory\r\nOffline=maybe\r\n", true, "", false, "Offline=maybe"},
      {"[REGISTRY]\r\nService=factory\r\nPassword=secret\r\n", true, "", false, ".pgpass"},
      {"[REGISTRY]\r\nService=host=db password=secret\r\n", true, "", false, ".pgpass"},
      {"[REGISTRY]\r\nService=host=db\r\n", true, "", false, "no usable service"},
      {"[REGISTRY]\r\nService=\r\n", true, "", false, "no usable service"},
      {"[REGISTRY]\r\nOffline=stop\r\n", true, "", false, "no usable service"},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::binary) << "[INFO]\r\nProdSite=1\r\n" << c.section;
    const registry::link::Settings s = registry::link::ReadSettings(file.c_str());
    EXPECT_EQ(s.configured, c.configured) << c.section;
    if (c.refusal.empty()) {
      EXPECT_EQ(s.refusal, "") << c.section;
      EXPECT_EQ(s.service, c.service) << c.section;
      EXPECT_EQ(s.stop_when_offline, c.stop) << c.section;
    } else {
      EXPECT_NE(s.refusal.find(c.refusal), std::string::npos) << c.section << ": " << s.refusal;
    }
  }
  fs::remove_all(dir);
}

TEST_F(StationRegistryTest, APasswordInTheSettingsStopsTheStationAtStartUp) {
  Prepare("[REGISTRY]\r\nService=a\r\nPassword=pw\r\n");
  Start();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].text.find("Passwords belong in the .pgpass file"), std::string::npos);
  EXPECT_FALSE(Form1->Button1->Enabled());
  EXPECT_FALSE(registry::link::Active());
}

TEST_F(StationRegistryTest, APairHeldByAnotherStationStopsTheStationAtStartUp) {
  registry::Status s;
  auto other = registry::Registry::Connect("b", &s);
  ASSERT_TRUE(other) << s.message;
  ASSERT_TRUE(other->ClaimStation(1, 23, "line-7", "/srv/line-7").status.ok());
  Prepare("[REGISTRY]\r\nService=a\r\n");
  Start();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text,
            "The factory registry says that ProdSite 1 with PCnumber 23 belongs to the station "
            "line-7 in /srv/line-7. Two stations must not give the same serials: call the "
            "engineer.");
  EXPECT_FALSE(Form1->Button1->Enabled());
  Raw raw("admin");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.incidents WHERE kind = 'pair claimed twice'"),
            "1");
}

// Two stations whose pairs make the same serial texts (site 1 PC 23, site 12 PC 3): the one
// that asks second is refused, keeps the number used up and goes on with the next; one that
// wrote while the registry was away learns of it when it ships, as an incident the tool names.
TEST_F(StationRegistryTest, ASerialGivenByAnotherStationIsRefusedAndAGapIsLeft) {
  Prepare("[REGISTRY]\r\nService=a\r\n");
  OtherStation("[REGISTRY]\r\nService=b\r\n", 1, 1);
  EXPECT_EQ(StoredSerial(dir_ / "b" / "module-1.state"), "DV12399257");
  Start();
  ASSERT_TRUE(boxes_.empty());
  EXPECT_EQ(RunBlankModule(), "WRITE NOK");
  ASSERT_EQ(boxes_.size(), 1u);
  const std::string box = boxes_[0].text;
  EXPECT_NE(box.find("The serial DV12399257 was already given by the station "), std::string::npos)
      << box;
  EXPECT_NE(box.find(" in " + (dir_ / "b").string() + " on 2"), std::string::npos) << box;
  EXPECT_NE(box.find("The module was not touched."), std::string::npos) << box;
  EXPECT_EQ(ModuleKey("identity"), "");
  EXPECT_EQ(SettingInt("Counter"), 58);  // DV12399257 stays used up here too
  EXPECT_EQ(RunBlankModule(), "MODULE OK");
  EXPECT_EQ(StoredSerial(dir_ / "module.state"), "DV12399258");
  EXPECT_EQ(JournalColumn("failed_stage"), (std::vector<std::string>{"registry", "-"}));

  // The other station is refused DV12399258 in turn and gives DV12399259; this one, cut off
  // from the registry, gives it again under its own guards, and its queued reservation meets
  // it when it is back.
  OtherStation("[REGISTRY]\r\nService=b\r\n", 2, 2);
  EXPECT_EQ(StoredSerial(dir_ / "b" / "module-2.state"), "");
  EXPECT_EQ(StoredSerial(dir_ / "b" / "module-3.state"), "DV12399259");
  SetRegistry("[REGISTRY]\r\nService=nowhere\r\n");
  Restart();
  EXPECT_EQ(RunBlankModule(), "MODULE OK");
  EXPECT_EQ(StoredSerial(dir_ / "module.state"), "DV12399259");
  EXPECT_EQ(JournalColumn("registry").back(), "reserve");
  SetRegistry("[REGISTRY]\r\nService=a\r\n");
  Restart();
  ASSERT_TRUE(registry::link::Drain(milliseconds(20000)));
  EXPECT_EQ(registry::link::CurrentFigures().queued_refused, 1);
  EXPECT_EQ(JournalColumn("registry"), (std::vector<std::string>{"shipped", "shipped", "shipped"}));
  const ToolResult audit = RunTool({"registry", "audit", "--service", "viewer"});
  EXPECT_EQ(audit.status, 1) << audit.out << audit.err;
  EXPECT_NE(audit.out.find("queued serial given elsewhere"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("DV12399259"), std::string::npos) << audit.out;
  const ToolResult status =
      RunTool({"registry", "status", "--service", "viewer", "--format", "csv"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(dir_.string() + ","), std::string::npos) << status.out;
}

// Unreachable: with Offline=continue the run goes on and its reservation waits in the journal
// (shipped at the next start that reaches the registry); with Offline=stop it ends WRITE NOK
// and the number goes back.
TEST_F(StationRegistryTest, OfflineContinueQueuesAndOfflineStopRefuses) {
  struct Case {
    std::string registry;
    std::string caption;
    int counter;
    std::string outbox;  // the run's registry state in the journal
    std::string box;     // a part of the box, "" for none
  };
  const Case cases[] = {
      {"[REGISTRY]\r\nService=nowhere\r\n", "MODULE OK", 58, "reserve", ""},
      {"[REGISTRY]\r\nService=nowhere\r\nOffline=stop\r\n", "WRITE NOK", 57, "ship",
       "Registry unreachable ("},
  };
  for (const Case& c : cases) {
    Prepare(c.registry);
    fs::remove(dir_ / "RepOsm123992.txt");
    Start();
    ASSERT_TRUE(boxes_.empty()) << c.registry;
    EXPECT_EQ(RunBlankModule(), c.caption) << c.registry;
    EXPECT_EQ(SettingInt("Counter"), c.counter) << c.registry;
    EXPECT_EQ(JournalColumn("registry"), std::vector<std::string>{c.outbox}) << c.registry;
    if (c.box.empty()) {
      EXPECT_TRUE(boxes_.empty()) << c.registry;
      EXPECT_EQ(StoredSerial(dir_ / "module.state"), "DV12399257");
    } else {
      ASSERT_EQ(boxes_.size(), 1u) << c.registry;
      EXPECT_NE(boxes_[0].text.find(c.box), std::string::npos) << boxes_[0].text;
      EXPECT_NE(boxes_[0].text.find("the number was given back"), std::string::npos);
      EXPECT_EQ(boxes_[0].text.find('\n'), std::string::npos) << boxes_[0].text;
      EXPECT_EQ(ModuleKey("identity"), "");
    }
    // What was left is shipped at the next start that reaches the registry.
    SetRegistry("[REGISTRY]\r\nService=a\r\n");
    Restart();
    ASSERT_TRUE(registry::link::Drain(milliseconds(20000))) << c.registry;
    EXPECT_EQ(JournalColumn("registry"), std::vector<std::string>{"shipped"});
    Raw raw("admin");
    EXPECT_EQ(raw.Value("SELECT string_agg(outcome, ',') FROM brenvik.runs"), c.caption);
    EXPECT_EQ(raw.Value("SELECT coalesce(string_agg(serial || ' ' || state, ','), '') FROM "
                        "brenvik.serials"),
              c.box.empty() ? "DV12399257 stored" : "");
    ASSERT_EQ(raw.Exec("TRUNCATE brenvik.runs, brenvik.serials, brenvik.live, "
                       "brenvik.incidents"),
              "");
    registry::link::Shutdown();
    vcl::Application->ReleaseForms();
    Form1 = nullptr;
  }
}

// With Offline=stop, a reservation that ran into the time limit (a lock held past it) is
// refused and its number given back; the next run asks for the same serial and is granted,
// whether or not the first reservation reached the registry.
TEST_F(StationRegistryTest, AReservationPastTheLimitIsRefusedAndItsNumberComesBack) {
  Prepare("[REGISTRY]\r\nService=a\r\nOffline=stop\r\n");
  Start();
  Raw locker("admin");
  ASSERT_EQ(locker.Exec("BEGIN"), "");
  ASSERT_EQ(locker.Exec("LOCK TABLE brenvik.serials IN ACCESS EXCLUSIVE MODE"), "");
  EXPECT_EQ(RunBlankModule(), "WRITE NOK");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].text.find("Registry unreachable ("), std::string::npos) << boxes_[0].text;
  EXPECT_EQ(SettingInt("Counter"), 57);
  ASSERT_EQ(locker.Exec("ROLLBACK"), "");
  EXPECT_EQ(RunBlankModule(), "MODULE OK");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(StoredSerial(dir_ / "module.state"), "DV12399257");
  // The window waited for the server's own limit, not longer.
  EXPECT_LE(registry::link::CurrentFigures().longest_window_ms,
            registry::kTimeLimitSeconds * 1000 + 1000);
  ASSERT_TRUE(registry::link::Drain(milliseconds(20000)));
  Raw raw("admin");
  EXPECT_EQ(raw.Value("SELECT string_agg(serial || ' ' || state, ',') FROM brenvik.serials"),
            "DV12399257 stored");
}

// A write the module refused (read back: not stored) gives its number back; the next run asks
// the registry for the same serial again and is granted it.
TEST_F(StationRegistryTest, ANumberGivenBackAfterANotStoredWriteIsGrantedAgain) {
  Prepare("[REGISTRY]\r\nService=a\r\n");
  Start();
  WriteModule("fault_write_error = 2\n");
  boxes_.clear();
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "WRITE NOK");
  EXPECT_EQ(SettingInt("Counter"), 57);
  ASSERT_TRUE(registry::link::Drain(milliseconds(20000)));
  {
    Raw raw("admin");
    EXPECT_EQ(raw.Value("SELECT string_agg(serial || ' ' || state, ',') FROM brenvik.serials"),
              "DV12399257 not stored");
  }
  EXPECT_EQ(RunBlankModule(), "MODULE OK");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(StoredSerial(dir_ / "module.state"), "DV12399257");
  ASSERT_TRUE(registry::link::Drain(milliseconds(20000)));
  Raw raw("admin");
  EXPECT_EQ(raw.Value("SELECT string_agg(serial || ' ' || state, ',') FROM brenvik.serials"),
            "DV12399257 stored");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.incidents"), "0");
  EXPECT_EQ(raw.Value("SELECT string_agg(outcome, ',' ORDER BY journal_id) FROM brenvik.runs"),
            "WRITE NOK,MODULE OK");
}

// The registry is the last guard: the same station in a process of its own, without a journal
// (its runs have no row id), gave DV12399257; this process, also without a journal and with no
// report file, its counter set back by hand, is refused it.
TEST_F(StationRegistryTest, ACounterSetBackIsRefusedWhenOnlyTheRegistryRemembers) {
  Prepare("[REGISTRY]\r\nService=a\r\n");
  fs::create_directories(dir_ / "b" / journal::kJournalFile);
  OtherStation("[REGISTRY]\r\nService=a\r\n", 1, 1,
               "Month=2\r\nPCnumber=23\r\nCounter=57\r\nProdSite=1\r\n");
  EXPECT_EQ(StoredSerial(dir_ / "b" / "module-1.state"), "DV12399257");
  fs::create_directory(dir_ / journal::kJournalFile);
  Start();
  ASSERT_EQ(boxes_.size(), 1u);  // the journal's
  EXPECT_EQ(RunBlankModule(), "WRITE NOK");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].text.find("The serial DV12399257 was already given by the station "),
            std::string::npos)
      << boxes_[0].text;
  EXPECT_EQ(ModuleKey("identity"), "");
  EXPECT_EQ(SettingInt("Counter"), 58);
  EXPECT_EQ(RunBlankModule(), "MODULE OK");
  EXPECT_EQ(StoredSerial(dir_ / "module.state"), "DV12399258");
}

// The live state: every stage of a run in order, the blocks of the download, and the end with
// its outcome, as rows of brenvik.live and notifications on its channel.
TEST_F(StationRegistryTest, EveryStageOfARunIsReportedLive) {
  Prepare("[REGISTRY]\r\nService=a\r\n");
  WriteImage(PatternImage(119 * 40));
  WriteSettings(Settings("Month=2\r\nPCnumber=23\r\nCounter=57\r\nProdSite=1\r\n",
                         "[REGISTRY]\r\nService=a\r\n", Checksum(image_)));
  PGconn* listener = PQconnectdb("service=admin");
  ASSERT_EQ(PQstatus(listener), CONNECTION_OK);
  PQclear(PQexec(listener, "LISTEN brenvik_live"));
  Start();
  EXPECT_EQ(RunBlankModule(), "MODULE OK");
  ASSERT_TRUE(registry::link::Drain(milliseconds(20000)));
  std::vector<std::string> stages;
  int64_t last_blocks = -1;
  bool blocks_grow = true;
  const std::regex fields(R"re("state" : "(\w+)", "stage" : (?:"(\w+)"|null), "blocks" : (\d+))re");
  // Delivered at each commit, read until the run's end arrives.
  std::vector<std::string> payloads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((payloads.empty() || payloads.back().find("\"idle\"") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{PQsocket(listener), POLLIN, 0};
    poll(&p, 1, 200);
    PQconsumeInput(listener);
    while (PGnotify* n = PQnotifies(listener)) {
      payloads.push_back(n->extra);
      PQfreemem(n);
    }
  }
  PQfinish(listener);
  for (const std::string& payload : payloads) {
    std::smatch m;
    if (std::regex_search(payload, m, fields)) {
      const std::string stage = m[1].str() + (m[2].matched ? " " + m[2].str() : "");
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      const int64_t blocks = std::stoll(m[3].str());
      if (m[2].str() == "download") blocks_grow &= blocks > last_blocks;
      if (m[2].str() == "download") last_blocks = blocks;
    } else {
      ADD_FAILURE() << payload;
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"working reset", "working identity",
                                              "working download", "idle"}));
  EXPECT_TRUE(blocks_grow);
  // 40 full blocks and the empty last one.
  Raw raw("admin");
  EXPECT_EQ(raw.Value("SELECT state || ' ' || blocks || ' ' || last_outcome FROM brenvik.live"),
            "idle 41 MODULE OK");
}

// A series through the registry's worst hours: stopped at once and started again, its
// connections ended by the server, a lock held past the limit. No run is lost, no serial given
// twice, the window never waits beyond the limit, and every row reaches the registry.
TEST_F(StationRegistryTest, ASeriesThroughFaultsLosesNothing) {
  const char* version = std::getenv("PGVERSION");
  if (version == nullptr || std::getenv("PG_CLUSTER_CONF_ROOT") == nullptr) {
    GTEST_SKIP() << "the cluster is not pg_virtualenv's: it cannot be stopped here";
  }
  const std::string cluster = std::string("pg_ctlcluster ") + version + " regress ";
  Prepare("[REGISTRY]\r\nService=a\r\n");
  Start();
  ASSERT_TRUE(registry::link::Active());
  std::vector<std::string> outcomes;
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) outcomes.push_back(RunBlankModule());
  };
  run(5);
  ASSERT_EQ(std::system((cluster + "stop -m immediate >/dev/null 2>&1").c_str()), 0);
  run(5);
  ASSERT_EQ(std::system((cluster + "start >/dev/null 2>&1").c_str()), 0);
  run(3);
  {
    Raw raw("admin");
    ASSERT_TRUE(raw.ok());
    for (int round = 0; round < 3; ++round) {
      EXPECT_NE(raw.Value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                          "WHERE usename = '" +
                          station_a_ + "'"),
                "");
      run(2);
    }
  }
  {
    Raw locker("admin");
    ASSERT_EQ(locker.Exec("BEGIN"), "");
    ASSERT_EQ(locker.Exec("LOCK TABLE brenvik.serials IN ACCESS EXCLUSIVE MODE"), "");
    run(3);
    ASSERT_EQ(locker.Exec("ROLLBACK"), "");
  }
  run(5);
  const size_t runs = outcomes.size();
  EXPECT_EQ(std::set<std::string>(outcomes.begin(), outcomes.end()),
            std::set<std::string>{"MODULE OK"});
  const registry::link::Figures during = registry::link::CurrentFigures();
  EXPECT_GT(during.queued, 0);
  EXPECT_GT(during.reserved, 0);
  EXPECT_LE(during.longest_window_ms, registry::kTimeLimitSeconds * 1000 + 1000);

  ASSERT_TRUE(registry::link::Drain(milliseconds(60000)));
  EXPECT_EQ(JournalColumn("registry"), std::vector<std::string>(runs, "shipped"));
  const std::vector<std::string> serials = JournalColumn("serial");
  EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), runs);
  Raw raw("admin");
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.runs WHERE outcome = 'MODULE OK' AND "
                      "identity_written"),
            std::to_string(runs));
  EXPECT_EQ(raw.Value("SELECT count(DISTINCT serial) FROM brenvik.runs"), std::to_string(runs));
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.serials WHERE state = 'stored'"),
            std::to_string(runs));
  EXPECT_EQ(raw.Value("SELECT count(*) FROM brenvik.incidents"), "0");
  EXPECT_EQ(raw.Value("SELECT state || ' ' || last_outcome FROM brenvik.live"), "idle MODULE OK");
}

}  // namespace
}  // namespace station_test
