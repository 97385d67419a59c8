// The dashboard over the factory registry against a real PostgreSQL: run under
// scripts/with-postgres.sh (a throw-away cluster from pg_virtualenv, which exports PGHOST, PGPORT,
// PGUSER and PGPASSWORD). The same ten runs sit in a journal and in a registry; the App must
// answer the same over both. Then the live channel, hostile text, a server that goes away and
// the tool's door.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dashboard/dashboard.h"
#include "registry/registry.h"
#include "tests/registry/registry_fixture.h"
#include "tests/test_dir.h"

namespace dashboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostile = "<script>alert(1)</script>";
constexpr const char* kHostileHost = "<img src=x onerror=alert(2)>";
// 2026-12-12T18:30 UTC, as the journal's dashboard tests take it.
constexpr int64_t kNow = 1797100200;

// What only an administrator types: "" when it went through, else the SQLSTATE or why the
// connection failed.
std::string Exec(const std::string& service, const std::string& sql) {
  registry_fixture::Raw admin(service);
  if (!admin.ok()) return PQerrorMessage(admin.get());
  return admin.Exec(sql);
}

// Waits for `done` to turn true, looking every few milliseconds; false past the deadline.
bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RegistrySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const registry_fixture::Server* server = registry_fixture::TheServer();
    if (server == nullptr) {
      GTEST_SKIP() << "no PostgreSQL here: run through scripts/with-postgres.sh";
    }
    dir_ = FreshTestDir("brenvik-regsource-");
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++counter);
    const std::string database = "brenvik_d" + tag;
    const std::string station = "station_d" + tag;
    const std::string viewer = "viewer_d" + tag;
    registry_fixture::WriteServiceFiles(dir_, *server, database,
                                        {{"station", station}, {"viewer", viewer}});

    ASSERT_EQ(Exec("bootstrap", "CREATE DATABASE " + database), "");
    registry::Status s;
    {
      auto admin = registry::Registry::Connect("admin", &s);
      ASSERT_TRUE(admin) << s.message;
      s = admin->Init();
      ASSERT_TRUE(s.ok()) << s.message;
    }
    ASSERT_EQ(Exec("admin", "CREATE ROLE " + station + " LOGIN PASSWORD 'pw-" + station +
                                "' IN ROLE brenvik_station"),
              "");
    ASSERT_EQ(Exec("admin", "CREATE ROLE " + viewer + " LOGIN PASSWORD 'pw-" + viewer +
                                "' IN ROLE brenvik_viewer"),
              "");
    station_ = registry::Registry::Connect("station", &s);
    ASSERT_TRUE(station_) << s.message;
    const registry::ClaimResult claim = station_->ClaimStation(1, 23, "line-1", "/srv/line-1");
    ASSERT_TRUE(claim.status.ok()) << claim.status.message;
    station_id_ = claim.station;

    // Ten runs, alternately in slot 1 and 2, an hour apart on 2026-12-12 from 08:00: the fourth
    // (slot 2) failed its download, the ninth carries a hostile identity, the tenth is under
    // way in its download. The same rows go to the journal and to the registry.
    std::string error;
    auto j = journal::Journal::Open((dir_ / journal::kJournalFile).string(), &error);
    ASSERT_TRUE(j) << error;
    std::vector<journal::RunRecord> runs;
    for (int i = 1; i <= 10; ++i) {
      journal::RunRecord r;
      char at[64];
      std::snprintf(at, sizeof at, "2026-12-12T%02d:00:00+00:00", 7 + i);
      r.started_at = at;
      r.slot = i % 2 == 1 ? "1" : "2";
      r.id = j->BeginRun(r, &error);
      ASSERT_GT(r.id, 0) << error;
      if (i == 10) {
        ASSERT_TRUE(j->UpdateLive(r.id, "download", 7, 41, &error)) << error;
        r.blocks_acknowledged = 7;
      } else {
        r.finished_at = at;
        r.duration_ms = 1000 * i;
        r.outcome = i == 4 ? "UPDATE NOK" : "MODULE OK";
        r.failed_stage = i == 4 ? "download" : "";
        r.serial = i == 9 ? kHostile : "DV1220" + std::to_string(100 + i);
        r.serial_source = i == 9 ? "module" : "new";
        r.identity_state = i == 9 ? "" : "stored";
        r.identity_written = i != 9;
        r.report_written = true;
        ASSERT_TRUE(j->FinishRun(r, &error)) << error;
        if (r.serial_source == "new") {
          ASSERT_TRUE(station_->ReserveSerial(station_id_, r.serial, r.slot, r.id).status.ok());
          ASSERT_TRUE(station_->SettleSerial(station_id_, r.serial, registry::kStored).ok());
        }
      }
      runs.push_back(r);
    }
    // Each run reaches the registry three times: first as an interrupted row with another
    // start hour, then as it is, then again unchanged (an outbox retried after a lost answer).
    // The figures count each run once, as it is.
    for (int round = 0; round < 3; ++round) {
      for (const journal::RunRecord& r : runs) {
        registry::RunRow row = registry::link::RowOf(r);
        if (round == 0) {
          row.outcome = "interrupted";
          row.started_at = "2026-12-11T23:00:00+00:00";
          row.failed_stage.clear();
          row.report_written = false;
        }
        const registry::Status shipped = station_->ShipRun(station_id_, row);
        ASSERT_TRUE(shipped.ok()) << shipped.message;
      }
    }
    ASSERT_TRUE(Report("1", "idle", "", 0, "MODULE OK"));
    ASSERT_TRUE(Report("2", "working", "download", 7, "UPDATE NOK"));

    journal_ = OpenJournalSource((dir_ / journal::kJournalFile).string(), &error);
    ASSERT_TRUE(journal_) << error;
    registry_ = OpenRegistrySource("viewer", &error);
    ASSERT_TRUE(registry_) << error;
    journal_app_ = std::make_unique<App>(journal_.get(), "", [] { return kNow; });
    registry_app_ = std::make_unique<App>(registry_.get(), "", [] { return kNow; });
  }
  void TearDown() override {
    registry_app_.reset();
    registry_.reset();
    station_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool Report(const std::string& slot, const std::string& state, const std::string& stage,
              int64_t blocks, const std::string& last_outcome) {
    const registry::Status s =
        station_->ReportLive(station_id_, {slot, state, stage, blocks, last_outcome});
    EXPECT_TRUE(s.ok()) << s.message;
    return s.ok();
  }

  static Reply Get(const App& app, const std::string& path,
                   std::multimap<std::string, std::string> params = {}) {
    Request r;
    r.path = path;
    r.target = path;
    r.params = std::move(params);
    return app.Handle(r);
  }

  // The runs of a reply without what only one of the sources knows: the station's id, and the
  // live columns of a run under way (the registry keeps those in its live state).
  static json Comparable(const json& runs) {
    json out = runs;
    for (json& r : out) {
      r.erase("station");
      r.erase("stage");
      r.erase("blocks_total");
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<registry::Registry> station_;
  int64_t station_id_ = 0;
  std::unique_ptr<Source> journal_, registry_;
  std::unique_ptr<App> journal_app_, registry_app_;
};

TEST_F(RegistrySourceTest, RunsAreTheSameOverAJournalAndARegistry) {
  const std::string registry_station = std::to_string(station_id_);
  struct Case {
    std::multimap<std::string, std::string> params;
    std::vector<int64_t> ids;
    std::optional<int64_t> next_before;
  } cases[] = {
      {{}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, std::nullopt},
      {{{"limit", "3"}}, {10, 9, 8}, 8},
      {{{"limit", "3"}, {"before", "8"}}, {7, 6, 5}, 5},
      {{{"limit", "3"}, {"before", "2"}}, {1}, std::nullopt},
      {{{"slot", "2"}}, {10, 8, 6, 4, 2}, std::nullopt},
      {{{"slot", "2"}, {"limit", "2"}, {"before", "8"}}, {6, 4}, 4},
      {{{"outcome", "UPDATE NOK"}}, {4}, std::nullopt},
      {{{"outcome", "running"}}, {10}, std::nullopt},
      {{{"serial", "DV1220103"}}, {3}, std::nullopt},
      {{{"serial", kHostile}}, {9}, std::nullopt},
      {{{"since", "2026-12-12T15"}}, {10, 9, 8}, std::nullopt},
      {{{"since", "2026-12-12T10:00:00"}, {"until", "2026-12-12T12"}}, {4, 3}, std::nullopt},
      {{{"until", "2026-12-11"}}, {}, std::nullopt},
      {{{"station", "*"}, {"slot", "1"}, {"outcome", "MODULE OK"}}, {9, 7, 5, 3, 1}, std::nullopt},
      {{{"station", "*"}, {"limit", "4"}, {"before", "9"}}, {8, 7, 6, 5}, 5},
      {{{"slot", ""}}, {}, std::nullopt},  // a single station's runs: none in a gang
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.params) label += k + "=" + v + " ";
    auto with_station = [&](const std::string& id) {
      std::multimap<std::string, std::string> params;
      for (const auto& [k, v] : c.params) params.emplace(k, k == "station" ? id : v);
      return params;
    };
    const Reply from_journal = Get(*journal_app_, "/api/v1/runs", with_station("local"));
    const Reply from_registry = Get(*registry_app_, "/api/v1/runs", with_station(registry_station));
    ASSERT_EQ(from_journal.status, 200) << label << from_journal.body;
    ASSERT_EQ(from_registry.status, 200) << label << from_registry.body;
    const json j = json::parse(from_journal.body);
    const json r = json::parse(from_registry.body);
    std::vector<int64_t> ids;
    for (const json& run : r.at("runs")) {
      ids.push_back(run.at("id"));
      EXPECT_EQ(run.at("station"), registry_station) << label;
    }
    EXPECT_EQ(ids, c.ids) << label;
    EXPECT_EQ(Comparable(r.at("runs")), Comparable(j.at("runs"))) << label;
    EXPECT_EQ(r.at("next_before"), j.at("next_before")) << label;
    if (c.next_before) {
      EXPECT_EQ(r.at("next_before"), *c.next_before) << label;
    } else {
      EXPECT_TRUE(r.at("next_before").is_null()) << label;
    }
  }
  // A serial's records, and the CSV of a page, alike.
  for (const std::string& path :
       {std::string("/api/v1/serials/DV1220105"), std::string("/api/v1/serials/none")}) {
    const json j = json::parse(Get(*journal_app_, path).body);
    const json r = json::parse(Get(*registry_app_, path).body);
    EXPECT_EQ(Comparable(r.at("records")), Comparable(j.at("records"))) << path;
  }
  EXPECT_EQ(json::parse(Get(*registry_app_, "/api/v1/serials/DV1220105").body)
                .at("records")
                .at(0)
                .at("identity_state"),
            "stored");
  // A station the registry does not hold, or a journal's name for one.
  for (const std::string& id : {std::string("local"), std::string("999"), std::string("1e3")}) {
    const Reply reply = Get(*registry_app_, "/api/v1/runs", {{"station", id}});
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(json::parse(reply.body).at("status"), 404) << id;
  }
}

TEST_F(RegistrySourceTest, StationsFiguresAndLiveAreTheSameOverBoth) {
  const json stations = json::parse(Get(*registry_app_, "/api/v1/stations").body);
  ASSERT_EQ(stations.size(), 1u) << stations;
  EXPECT_EQ(stations[0].at("id"), std::to_string(station_id_));
  EXPECT_EQ(stations[0].at("name"), "line-1:/srv/line-1");
  EXPECT_EQ(stations[0].at("slots"),
            json::parse(Get(*journal_app_, "/api/v1/stations").body)[0].at("slots"));

  // Figures, over every station and over this one.
  const std::string id = std::to_string(station_id_);
  struct Case {
    std::multimap<std::string, std::string> params;
    size_t periods;
  } cases[] = {
      {{{"by", "hour"}, {"since", "2026-12-12"}, {"slot", "2"}}, 5},
      {{{"by", "hour"}, {"since", "2026-12-12T10"}, {"until", "2026-12-12T14"}}, 4},
      {{{"by", "day"}, {"since", "2026-12-01"}}, 1},
      {{{"by", "day"}, {"since", "2026-12-01"}, {"station", "*"}, {"slot", "1"}}, 1},
      {{{"by", "hour"}, {"since", "2026-12-13"}}, 0},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.params) label += k + "=" + v + " ";
    auto params = [&](const std::string& station) {
      std::multimap<std::string, std::string> p;
      for (const auto& [k, v] : c.params) p.emplace(k, k == "station" ? station : v);
      return p;
    };
    const Reply j = Get(*journal_app_, "/api/v1/stats", params("local"));
    const Reply r = Get(*registry_app_, "/api/v1/stats", params(id));
    ASSERT_EQ(r.status, 200) << label << r.body;
    EXPECT_EQ(json::parse(r.body), json::parse(j.body)) << label;
    EXPECT_EQ(json::parse(r.body).at("periods").size(), c.periods) << label;
  }
  const json day =
      json::parse(
          Get(*registry_app_, "/api/v1/stats", {{"by", "day"}, {"since", "2026-12-01"}}).body)
          .at("periods")[0];
  EXPECT_EQ(day.at("runs"), 10);
  EXPECT_EQ(day.at("module_ok"), 8);
  EXPECT_EQ(day.at("finished"), 9);
  EXPECT_EQ(day.at("failed_download"), 1);

  // The floor: what the station last said of each slot.
  std::string error;
  const json live = json::parse(registry_app_->LiveJson(&error));
  ASSERT_TRUE(error.empty()) << error;
  const json journal_live = json::parse(journal_app_->LiveJson(&error));
  ASSERT_EQ(live.at("tiles").size(), 2u) << live;
  for (size_t i = 0; i < 2; ++i) {
    const json& t = live.at("tiles")[i];
    const json& expected = journal_live.at("tiles")[i];
    for (const char* field :
         {"slot", "status", "colour", "stage", "blocks_acknowledged", "serial"}) {
      EXPECT_EQ(t.at(field), expected.at(field)) << i << " " << field;
    }
    EXPECT_EQ(t.at("station"), id);
  }
  EXPECT_EQ(live.at("shift"), journal_live.at("shift"));

  // What the station says next is what the floor shows, in the window's words and colours.
  struct Said {
    std::string state, stage;
    int64_t blocks;
    std::string last_outcome, status, colour;
  } said[] = {
      {"working", "reset", 0, "MODULE OK", "WORKING", "blue"},
      {"idle", "", 41, "WRITE NOK", "WRITE NOK", "red"},
      {"idle", "", 41, "MODULE OK", "MODULE OK", "green"},
      {"idle", "", 0, "", "READY", "blue"},
  };
  for (const Said& s : said) {
    ASSERT_TRUE(Report("1", s.state, s.stage, s.blocks, s.last_outcome));
    const json tile = json::parse(registry_app_->LiveJson(&error)).at("tiles")[0];
    EXPECT_EQ(tile.at("status"), s.status) << s.state << " " << s.last_outcome;
    EXPECT_EQ(tile.at("colour"), s.colour) << s.state << " " << s.last_outcome;
  }
}

TEST_F(RegistrySourceTest, HostileTextIsShownAsText) {
  // A second station whose host is hostile, with a run in a slot of its own.
  ASSERT_EQ(Exec("admin", "UPDATE brenvik.stations SET host = '" + std::string(kHostileHost) +
                              "' WHERE id = " + std::to_string(station_id_)),
            "");
  const std::string id = std::to_string(station_id_);
  for (const std::string& path :
       {std::string("/"), std::string("/station/") + id, std::string("/module")}) {
    std::multimap<std::string, std::string> params;
    if (path == "/module") params.emplace("serial", kHostile);
    const Reply page = Get(*registry_app_, path, params);
    ASSERT_EQ(page.status, 200) << path << page.body;
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos) << path;
    EXPECT_EQ(page.body.find("<img src=x"), std::string::npos) << path;
    if (path != "/module") {
      EXPECT_NE(page.body.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos) << path;
    }
    if (path != std::string("/station/") + id) {
      EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << path;
    }
  }
  // The API carries it as a JSON string, as it is.
  const json stations = json::parse(Get(*registry_app_, "/api/v1/stations").body);
  EXPECT_EQ(stations[0].at("name"), std::string(kHostileHost) + ":/srv/line-1");
}

// A registry of the first schema, with its runs, brought to the second by init: every run gets
// its id and counts in the figures as if it had come after.
TEST_F(RegistrySourceTest, MigratedRunsCountAsShippedOnes) {
  const json before = json::parse(
      Get(*registry_app_, "/api/v1/stats", {{"by", "hour"}, {"since", "2026-12-11"}}).body);
  ASSERT_EQ(before.at("periods").size(), 10u) << before;
  registry_app_.reset();
  registry_.reset();
  // What the second step added, taken away again.
  ASSERT_EQ(Exec("admin",
                 "DROP TABLE brenvik.run_figures; "
                 "DROP TRIGGER run_figures_kept ON brenvik.runs; "
                 "DROP TRIGGER run_figures_changed ON brenvik.runs; "
                 "DROP FUNCTION brenvik.run_figures_kept(); "
                 "DROP FUNCTION brenvik.run_figure_terms(brenvik.runs, integer); "
                 "ALTER TABLE brenvik.runs DROP COLUMN id; "  // and the indexes that hold it
                 "DROP INDEX brenvik.runs_by_start; "
                 "UPDATE brenvik.schema_version SET version = 1"),
            "");
  std::string error;
  EXPECT_FALSE(OpenRegistrySource("viewer", &error));  // the first schema cannot be shown
  registry::Status s;
  auto admin = registry::Registry::Connect("admin", &s);
  ASSERT_TRUE(admin) << s.message;
  bool changed = false;
  s = admin->Init(&changed);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_TRUE(changed);
  registry_ = OpenRegistrySource("viewer", &error);
  ASSERT_TRUE(registry_) << error;
  registry_app_ = std::make_unique<App>(registry_.get(), "", [] { return kNow; });
  EXPECT_EQ(
      json::parse(
          Get(*registry_app_, "/api/v1/stats", {{"by", "hour"}, {"since", "2026-12-11"}}).body),
      before);
  const json runs = json::parse(Get(*registry_app_, "/api/v1/runs").body).at("runs");
  ASSERT_EQ(runs.size(), 10u);
  std::set<int64_t> ids;
  for (const json& r : runs) ids.insert(r.at("id").get<int64_t>());
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(*ids.begin(), 1);
}

// The server on a kernel-chosen port over the registry, and a client of its live stream.
class RegistryServedTest : public RegistrySourceTest {
 protected:
  void Start() {
    std::promise<int> bound;
    auto port = bound.get_future();
    ServeOptions o;
    o.port = 0;
    o.on_listening = [&bound](int p) { bound.set_value(p); };
    server_ = std::thread([this, o] { Serve(o, registry_.get(), &stop_); });
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = port.get();
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) ::close(fd_);
    RegistrySourceTest::TearDown();
  }
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval timeout{20, 0};  // generous: the stream's cue comes well within it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  }
  std::string Get(const std::string& target) {
    const int fd = Connect();
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    return answer;
  }
  static int StatusOf(const std::string& answer) {
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }
  void OpenStream() {
    fd_ = Connect();
    const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), 0);
  }
  // Reads the stream until `text` came (true), or the stream ended or the deadline passed
  // (false; the stream's keep-alives alone never satisfy it).
  bool ReadUntil(const std::string& text,
                 std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto until = Clock::now() + deadline;
    char buffer[4096];
    while (seen_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen_.append(buffer, n);
    }
    return true;
  }

  std::atomic<bool> stop_{false};
  std::thread server_;
  int port_ = 0;
  int fd_ = -1;
  std::string seen_;
};

TEST_F(RegistryServedTest, AWordOnTheLiveChannelReachesTheStream) {
  Start();
  OpenStream();
  ASSERT_TRUE(ReadUntil("\"blocks_acknowledged\":7")) << seen_;
  EXPECT_NE(seen_.find("Content-Type: text/event-stream"), std::string::npos);
  // Only the channel's word moves the mark: nothing else in the registry is watched.
  const int64_t before = registry_->ChangeMark();
  ASSERT_TRUE(Report("2", "working", "download", 30, "UPDATE NOK"));
  EXPECT_TRUE(ReadUntil("\"blocks_acknowledged\":30")) << seen_;
  EXPECT_NE(registry_->ChangeMark(), before);
  ASSERT_TRUE(Report("2", "idle", "", 41, "MODULE OK"));
  EXPECT_TRUE(ReadUntil("\"blocks_acknowledged\":41,\"blocks_total\":null,\"colour\":\"green\""))
      << seen_;
  // A NOTIFY from elsewhere on the channel is a cue too.
  const int64_t mark = registry_->ChangeMark();
  ASSERT_EQ(Exec("admin", "NOTIFY brenvik_live, 'x'"), "");
  EXPECT_TRUE(Eventually([&] { return registry_->ChangeMark() != mark; }));
}

TEST_F(RegistryServedTest, TheServerGoingAwayIsA503ThenItRecovers) {
  Start();
  ASSERT_EQ(StatusOf(Get("/api/v1/runs?limit=2")), 200);
  // The server ends every connection of the dashboard: the next request is still answered,
  // and the listener finds its way back (its mark moves, and a word reaches it).
  const int64_t before = registry_->ChangeMark();
  ASSERT_EQ(Exec("admin",
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                 "WHERE usename LIKE 'viewer_d%' AND pid <> pg_backend_pid()"),
            "");
  EXPECT_EQ(StatusOf(Get("/api/v1/runs?limit=2")), 200);
  ASSERT_TRUE(Eventually([&] { return registry_->ChangeMark() != before; }));

  const char* version = std::getenv("PGVERSION");
  if (version == nullptr || std::getenv("PG_CLUSTER_CONF_ROOT") == nullptr) {
    GTEST_SKIP() << "the cluster is not pg_virtualenv's: it cannot be stopped here";
  }
  const std::string cluster = std::string("pg_ctlcluster ") + version + " regress ";
  const int64_t running = registry_->ChangeMark();
  ASSERT_EQ(std::system((cluster + "stop -m immediate >/dev/null 2>&1").c_str()), 0);
  for (const std::string target : {"/api/v1/runs", "/api/v1/stations", "/api/v1/live",
                                   "/api/v1/stats", "/api/v1/serials/DV1220101"}) {
    const std::string answer = Get(target);
    EXPECT_EQ(StatusOf(answer), 503) << target << answer.substr(0, 300);
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << target;
    const json j = json::parse(answer.substr(body + 4));
    EXPECT_EQ(j.at("status"), 503) << target;
    EXPECT_NE(j.at("message").get<std::string>().find("registry"), std::string::npos) << target;
  }
  EXPECT_EQ(StatusOf(Get("/")), 503);
  // The listener noticed the loss (the mark moves once), and moves it again once it is back.
  ASSERT_TRUE(Eventually([&] { return registry_->ChangeMark() != running; }));
  const int64_t away = registry_->ChangeMark();
  ASSERT_EQ(std::system((cluster + "start >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(StatusOf(Get("/api/v1/runs?limit=2")), 200);
  EXPECT_EQ(StatusOf(Get("/")), 200);
  ASSERT_TRUE(Eventually([&] { return registry_->ChangeMark() != away; }));
  // The stream follows the registry again.
  registry::Status s;
  station_ = registry::Registry::Connect("station", &s);
  ASSERT_TRUE(station_) << s.message;
  OpenStream();
  ASSERT_TRUE(ReadUntil("\"blocks_acknowledged\":7")) << seen_;
  ASSERT_TRUE(Report("2", "working", "download", 33, ""));
  EXPECT_TRUE(ReadUntil("\"blocks_acknowledged\":33")) << seen_;
}

// The tool serves the registry as it serves a journal, and ends on SIGTERM.
TEST_F(RegistrySourceTest, TheToolServesTheRegistry) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    ::close(out[0]);
    execl(BRENVIK_TOOL, BRENVIK_TOOL, "serve", "--registry", "viewer", "--port", "0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string first;
  char c;
  while (first.size() < 200 && ::read(out[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(out[0]);
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const int port = std::stoi(first.substr(prefix.size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request =
      "GET /api/v1/stations HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"name\":\"line-1:/srv/line-1\""), std::string::npos) << answer;
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RegistrySourceTest, ABadServiceIsRefusedBeforeListening) {
  // Unreachable, unknown, a station's login (it may not read), and the administrator's (it may
  // change the registry: not a login to serve it through).
  std::string error;
  for (const std::string& service : {std::string("nowhere"), std::string("no-such-service"),
                                     std::string("station"), std::string("admin")}) {
    error.clear();
    EXPECT_FALSE(OpenRegistrySource(service, &error)) << service;
    EXPECT_NE(error.find("registry"), std::string::npos) << service << ": " << error;
  }
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"serve", "--registry", "nowhere", "--port", "0"}, 2},
      {{"serve", "--registry", "station", "--port", "0"}, 2},  // a station's login cannot read
      {{"serve", "--registry", "admin", "--port", "0"}, 2},    // the administrator's may write
      {{"serve", "--registry", "viewer", "--journal", "x.sqlite", "--port", "0"}, 2},
  };
  for (const Case& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(BRENVIK_TOOL)};
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(BRENVIK_TOOL, argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args[2];
  }
}

}  // namespace
}  // namespace dashboard
