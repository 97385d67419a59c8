// The dashboard over a factory registry under load: 10^6 runs of four stations of two slots each
// (10^5 with --short), loaded in bulk, then the API and the pages requested over loopback (p50,
// p95, max per request) through a viewer's login, and 50 live streams that must all hear a
// station's report through LISTEN. Run inside scripts/with-postgres.sh. Exits 1 when a row
// fails: a request not answered 200, a stream that did not hear, or (full mode) a p95 over 50 ms.
#include <arpa/inet.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "dashboard/dashboard.h"
#include "registry/registry.h"

namespace {

using bench::Figures;
using bench::Ms;
using bench::Summary;

using Clock = std::chrono::steady_clock;

// The worst p95 over all requests must stay within 50 ms; it is judged only in the full mode.
constexpr double kBudgetMs = 50;
// Four stations, matching the four station ids bound as $1..$4 in kLoadRuns.
constexpr int kStations = 4;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints and flushes at once, so progress shows even when stdout is a pipe or a file. The format
// attribute lets the compiler check the arguments.
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// One statement on the admin service, its parameters as text; false (said) on an error.
bool Admin(const std::string& sql, const std::vector<std::string>& params = {}) {
  PGconn* c = PQconnectdb("service=admin");
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    // Parameter types are left to the server (nullptr), values go as text, and the result is asked
    // for in text form.
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "registry_dashboard_bench: %s", PQresultErrorMessage(r));
    PQclear(r);
  } else {
    std::fprintf(stderr, "registry_dashboard_bench: %s", PQerrorMessage(c));
  }
  PQfinish(c);
  return ok;
}

// The runs of every station in bulk, one statement per 10^5: four stations in turn, each run
// 20 s after the one before (the newest now), two slots each; 2 % RESET NOK, 2 % UPDATE NOK,
// 1 % WRITE NOK (not stored), the rest MODULE OK with a new serial.
constexpr const char* kLoadRuns = R"sql(
INSERT INTO brenvik.runs (station_id, journal_id, started_at, finished_at, duration_ms, outcome,
                          failed_stage, site, pc, serial, serial_source, report_written,
                          identity_written, image_path, image_bytes, image_sha256,
                          blocks_acknowledged, slot, pid)
SELECT (ARRAY[$1, $2, $3, $4]::bigint[])[1 + g % 4], g, t, t, 15000 + (g * 7919) % 5000,
       CASE WHEN k < 2 THEN 'RESET NOK' WHEN k < 4 THEN 'UPDATE NOK' WHEN k < 5 THEN 'WRITE NOK'
            ELSE 'MODULE OK' END,
       CASE WHEN k < 2 THEN 'reset' WHEN k < 4 THEN 'download' WHEN k < 5 THEN 'identity' END,
       1, 1 + g % 4,
       CASE WHEN k >= 2 THEN 'DV1' || (100000000 + g) END,
       CASE WHEN k >= 2 THEN 'new' END,
       k >= 2 AND k <> 4, k >= 2 AND k <> 4, '/srv/image.bin', 166600, repeat('a', 64),
       CASE WHEN k < 4 THEN 0 ELSE 400 END, (1 + (g / 4) % 2)::text, 4242
FROM (SELECT g, g % 100 AS k,
             to_char(timezone('UTC', now()) - ($7::bigint - g) * interval '20 seconds',
                     'YYYY-MM-DD"T"HH24:MI:SS') || '+00:00' AS t
        FROM generate_series($5::bigint, $6::bigint) g) s
)sql";

// The current UTC time less one hour, cut to the hour in the form YYYY-MM-DDTHH, for the since
// filter; gmtime_r keeps it independent of the local zone.
std::string UtcHourAgo() {
  const std::time_t t = std::time(nullptr) - 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H", &tm);
  return text;
}

// Opens a plain loopback socket to the events endpoint and writes the request by hand, since the
// answer is a stream that does not end and its reads are paced by ReadUntil. Returns -1 when the
// connection fails, so the caller opens fewer streams.
int OpenStream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: bench\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads a stream until `text` came, within 30 s.
bool ReadUntil(int fd, const std::string& text) {
  // One deadline covers the whole wait, so repeated polls cannot stretch it beyond 30 s.
  const auto until = Clock::now() + std::chrono::seconds(30);
  std::string seen;
  char buffer[8192];
  // Bytes may arrive in any split, so they are gathered in seen and searched as a whole. seen
  // starts empty on every call, so anything that followed the text in the last recv is lost to the
  // next call.
  while (seen.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout goes round once more, where the spent deadline returns false.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 means the server closed the stream and below 0 is an error; either way the text will not
    // come.
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is checked for --short.
  const bool short_mode = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  // 10^5 or 10^6 runs, with each request repeated 40 or 200 times.
  const int64_t runs = short_mode ? 100000 : 1000000;
  const int rounds = short_mode ? 40 : 200;
  const char* host = std::getenv("PGHOST");
  const char* port = std::getenv("PGPORT");
  const char* user = std::getenv("PGUSER");
  const char* password = std::getenv("PGPASSWORD");
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    std::fprintf(stderr,
                 "registry_dashboard_bench: no PostgreSQL here; run it as\n"
                 "  bash scripts/with-postgres.sh %s [--short]\n",
                 argv[0]);
    return 2;
  }
  char folder[] = "/tmp/brenvik-registry-dashboard-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 2;
  struct RemoveAtEnd {
    std::filesystem::path folder;
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_at_end{folder};
  const std::filesystem::path dir = folder;
  const std::string database = "brenvik_dashboard_bench";
  {
    std::ofstream service(dir / "pg_service.conf");
    auto entry = [&](const std::string& name, const std::string& role, const std::string& db) {
      service << "[" << name << "]\nhost=" << host << "\nport=" << port << "\ndbname=" << db
              << "\nuser=" << role << "\nsslmode=disable\n\n";
    };
    entry("bootstrap", user, "postgres");
    entry("admin", user, database);
    // The station and viewer logins each get a service of their own; the dashboard reads the
    // registry only through the viewer.
    entry("station", "bench_dash_station", database);
    entry("viewer", "bench_dash_viewer", database);
    std::ofstream pgpass(dir / "pgpass");
    pgpass << "*:*:*:" << user << ":" << password << "\n"
           << "*:*:*:bench_dash_station:bench-station\n"
           << "*:*:*:bench_dash_viewer:bench-viewer\n";
  }
  chmod((dir / "pgpass").c_str(), 0600);
  setenv("PGSERVICEFILE", (dir / "pg_service.conf").c_str(), 1);
  setenv("PGPASSFILE", (dir / "pgpass").c_str(), 1);
  unsetenv("PGPASSWORD");
  {
    PGconn* c = PQconnectdb("service=bootstrap");
    PGresult* r = PQexec(c, ("CREATE DATABASE " + database).c_str());
    const bool created = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!created) std::fprintf(stderr, "registry_dashboard_bench: %s", PQerrorMessage(c));
    PQclear(r);
    PQfinish(c);
    if (!created) return 2;
  }
  registry::Status s;
  {
    auto admin = registry::Registry::Connect("admin", &s);
    if (admin) s = admin->Init();
  }
  // The two roles join brenvik_station and brenvik_viewer, which must exist by now, so they are
  // made after Init.
  if (!s.ok() ||
      !Admin("CREATE ROLE bench_dash_station LOGIN PASSWORD 'bench-station' "
             "IN ROLE brenvik_station") ||
      !Admin(
          "CREATE ROLE bench_dash_viewer LOGIN PASSWORD 'bench-viewer' IN ROLE brenvik_viewer")) {
    if (!s.ok()) std::fprintf(stderr, "registry_dashboard_bench: %s\n", s.message.c_str());
    return 2;
  }
  auto station = registry::Registry::Connect("station", &s);
  std::vector<std::string> ids;
  // Four stations are claimed on one connection; ids holds their numbers as text, bound as the
  // first four load parameters.
  for (int i = 1; station && i <= kStations; ++i) {
    const auto claim = station->ClaimStation(1, i, "bench-" + std::to_string(i), "/srv/line");
    if (!claim.status.ok()) {
      std::fprintf(stderr, "registry_dashboard_bench: %s\n", claim.status.message.c_str());
      return 2;
    }
    ids.push_back(std::to_string(claim.station));
  }
  if (!station) return 2;

  // The registry, in bulk.
  auto t0 = Clock::now();
  constexpr int64_t kChunk = 100000;
  // Loads in chunks of 10^5, so a full run makes ten statements starting at 1, 100001, …, 900001,
  // the last capped at runs. $7 stays runs in every chunk, so run number runs finishes now and run
  // g finishes (runs − g) × 20 s earlier.
  for (int64_t first = 1; first <= runs; first += kChunk) {
    const int64_t last = std::min(runs, first + kChunk - 1);
    // For g = 104, k = 4 gives WRITE NOK at stage identity. The station is the one in $1 (104 % 4
    // = 0), with PC 1 and slot 1 (104 / 4 = 26, even). The serial is DV1100000104, with neither
    // report nor identity written and 400 blocks.
    if (!Admin(kLoadRuns, {ids[0], ids[1], ids[2], ids[3], std::to_string(first),
                           std::to_string(last), std::to_string(runs)})) {
      return 1;
    }
  }
  const double load_s = Ms(Clock::now() - t0) / 1000;
  t0 = Clock::now();
  // Every run with a serial gets a serials row: identity_written decides between stored and not
  // stored, and run_id takes the journal id.
  if (!Admin("INSERT INTO brenvik.serials (serial, station_id, slot, run_id, state) "
             "SELECT serial, station_id, slot, journal_id, "
             "  CASE WHEN identity_written THEN 'stored' ELSE 'not stored' END "
             "FROM brenvik.runs WHERE serial IS NOT NULL") ||
      !Admin("ANALYZE")) {
    return 1;
  }
  Say("registry: %lld runs of %d stations loaded in %.1f s (figures kept by the triggers), "
      "serials and ANALYZE %.1f s\n",
      static_cast<long long>(runs), kStations, load_s, Ms(Clock::now() - t0) / 1000);
  // Eight reports in all, one for slots 1 and 2 of each of the four stations.
  for (const char* slot : {"1", "2"}) {
    for (int i = 0; i < kStations; ++i) {
      s = station->ReportLive(std::stoll(ids[static_cast<size_t>(i)]),
                              {slot, "idle", "", 400, "MODULE OK"});
      if (!s.ok()) {
        std::fprintf(stderr, "registry_dashboard_bench: %s\n", s.message.c_str());
        return 1;
      }
    }
  }

  std::string error;
  auto source = dashboard::OpenRegistrySource("viewer", &error);
  if (!source) {
    std::fprintf(stderr, "registry_dashboard_bench: %s\n", error.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::promise<int> bound;
  dashboard::ServeOptions o;
  // Port 0 lets the system pick a free port. on_listening hands it back through the promise, and
  // get() blocks until the server listens.
  o.port = 0;
  o.static_dir = (dir / "static").string();
  o.on_listening = [&bound](int p) { bound.set_value(p); };
  std::thread server([&] { dashboard::Serve(o, source.get(), &stop); });
  const int http_port = bound.get_future().get();

  // Keep-alive reuses one connection, so the times measure requests rather than connection setup.
  httplib::Client client("127.0.0.1", http_port);
  client.set_keep_alive(true);
  // Half the run count as the before cursor pages from the middle of the table.
  const std::string middle = std::to_string(runs / 2);
  // Run runs/2 + 10 has k = 10, a MODULE OK run with its identity written, so this serial exists:
  // DV1100050010 in the short mode and DV1100500010 in the full one.
  const std::string serial = "DV1" + std::to_string(100000000 + runs / 2 + 10);
  const std::string one = ids[0];
  const std::vector<std::string> targets = {
      "/api/v1/runs",
      "/api/v1/runs?limit=500",
      "/api/v1/runs?before=" + middle,
      "/api/v1/runs?station=" + one,
      "/api/v1/runs?station=" + one + "&slot=1&outcome=RESET%20NOK",
      "/api/v1/runs?outcome=WRITE%20NOK&before=" + middle,
      "/api/v1/runs?since=" + UtcHourAgo(),
      "/api/v1/serials/" + serial,
      "/api/v1/stations",
      "/api/v1/live",
      "/api/v1/stats?by=hour",
      "/api/v1/stats?by=day&station=" + one + "&slot=2",
      "/api/v1/runs?format=csv&limit=500",
      "/",
      "/station/" + one,
      "/station/" + one + "?slot=2&outcome=UPDATE%20NOK&before=" + middle,
      "/module?serial=" + serial,
  };
  Say("%-62s %8s %8s %8s\n", "request", "p50 ms", "p95 ms", "max ms");
  int exit_status = 0;
  double worst = 0;
  for (const std::string& target : targets) {
    std::vector<double> times;
    // The time is recorded before the status is checked, so a failed request still counts. That
    // target then stops, and its figures cover only the requests made.
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto reply = client.Get(target.c_str());
      times.push_back(Ms(Clock::now() - start));
      if (!reply || reply->status != 200) {
        Say("%s: status %d: FAILED\n", target.c_str(), reply ? reply->status : -1);
        exit_status = 1;
        break;
      }
    }
    const Figures f = Summary(times);
    // Only the worst p95 over all targets is judged, not each target on its own.
    worst = std::max(worst, f.p95);
    Say("%-62s %8.2f %8.2f %8.2f\n", target.substr(0, 62).c_str(), f.p50, f.p95, f.max);
  }
  const bool within = worst <= kBudgetMs;
  Say("worst p95: %.2f ms (budget %.0f ms): %s\n", worst, kBudgetMs,
      within       ? "ok"
      : short_mode ? "over, not judged in the short mode"
                   : "FAILED");
  if (!within && !short_mode) exit_status = 1;

  // 50 live streams; a station's report reaches every one through LISTEN.
  std::vector<int> streams;
  // Up to 50 streams; a connection that fails is left out and lowers opened.
  for (int i = 0; i < 50; ++i) {
    const int fd = OpenStream(http_port);
    if (fd >= 0) streams.push_back(fd);
  }
  int opened = 0;
  // Each stream must show a "\n\n" before the report is made, so a stream counts as open only once
  // the server has sent it something.
  for (int fd : streams) opened += ReadUntil(fd, "\n\n") ? 1 : 0;
  const auto said = Clock::now();
  s = station->ReportLive(std::stoll(one), {"1", "working", "download", 123456, "MODULE OK"});
  int heard = 0;
  // Streams are read one after another, so all_heard is the time until the last of them has the
  // report, with up to 30 s allowed per stream.
  for (int fd : streams) heard += ReadUntil(fd, "\"blocks_acknowledged\":123456") ? 1 : 0;
  const double all_heard = Ms(Clock::now() - said);
  // The pass needs the report itself to succeed, all 50 streams open and all 50 hearing the 123456
  // blocks.
  const bool streams_ok = s.ok() && opened == 50 && heard == 50;
  Say("live streams: %d open, %d heard a report within %.0f ms: %s\n", opened, heard, all_heard,
      streams_ok ? "ok" : "FAILED");
  if (!streams_ok) exit_status = 1;
  for (int fd : streams) ::close(fd);
  stop = true;
  server.join();
  if (exit_status != 0) Say("registry_dashboard_bench: a row FAILED\n");
  return exit_status;
}
