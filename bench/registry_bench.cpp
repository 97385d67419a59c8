// The factory registry under load: N stations (threads, each its own connection and login role)
// reserving serials at once against one registry, and one station shipping a backlog of journal
// rows. Run inside a throw-away cluster:
//   bash scripts/with-postgres.sh build/default/bin/registry_bench [--short]
// Prints reservations per second and the reservation round trip (median, p95) for 1, 4, 16 and
// 32 clients, and the time to ship 10 000 rows. Exits 1 when a reservation or a row fails, or
// when the p95 at 16 clients exceeds 10 ms.
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "registry.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool Admin(const std::string& sql) {
  PGconn* c = PQconnectdb("service=admin");
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "registry_bench: %s", PQresultErrorMessage(r));
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

struct Round {
  int clients = 0;
  long reservations = 0, failed = 0;
  double seconds = 0, median_ms = 0, p95_ms = 0;
};

Round Reserve(int clients, double seconds) {
  Round round;
  round.clients = clients;
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::atomic<long> failed{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      registry::Status s;
      auto r = registry::Registry::Connect("s" + std::to_string(i + 1), &s);
      const auto claim = r ? r->ClaimStation(clients, i + 1, "bench", "/bench/" + std::to_string(i))
                           : registry::ClaimResult{s, 0, "", ""};
      if (!claim.status.ok()) {
        std::fprintf(stderr, "registry_bench: client %d: %s\n", i + 1,
                     claim.status.message.c_str());
        ++failed;
      }
      ++ready;
      while (!go) std::this_thread::yield();
      if (!claim.status.ok()) return;
      for (long k = 0; Clock::now() < end; ++k) {
        const std::string serial =
            std::to_string(clients) + "-" + std::to_string(i) + "-" + std::to_string(k);
        const auto t0 = Clock::now();
        const auto result = r->ReserveSerial(claim.station, serial, "1", k);
        times[static_cast<size_t>(i)].push_back(Ms(Clock::now() - t0));
        if (!result.status.ok()) {
          if (failed++ == 0) {
            std::fprintf(stderr, "registry_bench: %s\n", result.status.message.c_str());
          }
        }
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  round.reservations = static_cast<long>(all.size());
  round.failed = failed;
  round.median_ms = Percentile(all, 0.5);
  round.p95_ms = Percentile(all, 0.95);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_mode = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  const char* host = std::getenv("PGHOST");
  const char* port = std::getenv("PGPORT");
  const char* user = std::getenv("PGUSER");
  const char* password = std::getenv("PGPASSWORD");
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    std::fprintf(stderr,
                 "registry_bench: no PostgreSQL here; run it as\n"
                 "  bash scripts/with-postgres.sh %s [--short]\n",
                 argv[0]);
    return 2;
  }
  char folder[] = "/tmp/brenvik-registry-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 2;
  const std::filesystem::path dir = folder;
  // The service and password files go with the folder, whichever way the program ends.
  struct RemoveAtEnd {
    std::filesystem::path folder;
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_at_end{dir};
  constexpr int kMostClients = 32;
  {
    std::ofstream service(dir / "pg_service.conf");
    auto entry = [&](const std::string& name, const std::string& role, const std::string& db) {
      service << "[" << name << "]\nhost=" << host << "\nport=" << port << "\ndbname=" << db
              << "\nuser=" << role << "\nsslmode=disable\n\n";
    };
    entry("bootstrap", user, "postgres");
    entry("admin", user, "brenvik_bench");
    for (int i = 1; i <= kMostClients; ++i) {
      entry("s" + std::to_string(i), "bench_station" + std::to_string(i), "brenvik_bench");
    }
    std::ofstream pgpass(dir / "pgpass");
    pgpass << "*:*:*:" << user << ":" << password << "\n";
    for (int i = 1; i <= kMostClients; ++i) {
      pgpass << "*:*:*:bench_station" << i << ":bench-" << i << "\n";
    }
  }
  chmod((dir / "pgpass").c_str(), 0600);
  setenv("PGSERVICEFILE", (dir / "pg_service.conf").c_str(), 1);
  setenv("PGPASSFILE", (dir / "pgpass").c_str(), 1);
  unsetenv("PGPASSWORD");

  int exit_status = 0;
  {
    PGconn* c = PQconnectdb("service=bootstrap");
    PGresult* r = PQexec(c, "CREATE DATABASE brenvik_bench");
    const bool created = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!created) std::fprintf(stderr, "registry_bench: %s", PQerrorMessage(c));
    PQclear(r);
    PQfinish(c);
    if (!created) return 2;
  }
  registry::Status s;
  auto admin = registry::Registry::Connect("admin", &s);
  if (admin) s = admin->Init();
  if (!s.ok()) {
    std::fprintf(stderr, "registry_bench: %s\n", s.message.c_str());
    return 2;
  }
  for (int i = 1; i <= kMostClients; ++i) {
    if (!Admin("CREATE ROLE bench_station" + std::to_string(i) + " LOGIN PASSWORD 'bench-" +
               std::to_string(i) + "' IN ROLE brenvik_station")) {
      return 2;
    }
  }

  std::string fsync = "?";
  {
    PGconn* c = PQconnectdb("service=admin");
    PGresult* r = PQexec(c, "SHOW fsync");
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) fsync = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
  }
  const double seconds = short_mode ? 1.0 : 5.0;
  std::printf("registry_bench: %s, %.0f s per round, server fsync %s\n",
              short_mode ? "short" : "full", seconds, fsync.c_str());
  std::printf("%8s %14s %12s %10s %10s %8s\n", "clients", "reservations", "per second", "median ms",
              "p95 ms", "failed");
  for (int clients : {1, 4, 16, 32}) {
    const Round r = Reserve(clients, seconds);
    std::printf("%8d %14ld %12.0f %10.2f %10.2f %8ld\n", r.clients, r.reservations,
                static_cast<double>(r.reservations) / r.seconds, r.median_ms, r.p95_ms, r.failed);
    std::fflush(stdout);
    if (r.failed > 0 || r.reservations == 0) exit_status = 1;
    if (clients == 16 && r.p95_ms > 10.0) {
      std::printf("registry_bench: FAIL p95 at 16 clients %.2f ms > 10 ms\n", r.p95_ms);
      exit_status = 1;
    }
  }

  // A station back after a day away ships its backlog, one upsert per row.
  constexpr int kBacklog = 10000;
  auto station = registry::Registry::Connect("s1", &s);
  const auto claim = station ? station->ClaimStation(99, 1, "bench", "/bench/backlog")
                             : registry::ClaimResult{s, 0, "", ""};
  if (!claim.status.ok()) {
    std::fprintf(stderr, "registry_bench: %s\n", claim.status.message.c_str());
    return 1;
  }
  std::vector<registry::RunRow> rows;
  for (int i = 1; i <= kBacklog; ++i) {
    registry::RunRow row;
    row.journal_id = i;
    row.started_at = "2026-12-12T10:00:00+01:00";
    row.finished_at = "2026-12-12T10:00:01+01:00";
    row.duration_ms = 1000;
    row.outcome = "MODULE OK";
    row.site = 99;
    row.pc = 1;
    row.serial = "099001" + std::to_string(1000000 + i);
    row.serial_source = "new";
    row.identity_written = true;
    row.report_written = true;
    row.image_path = "/srv/image.bin";
    row.image_bytes = 166600;
    row.image_sha256 = std::string(64, 'f');
    row.blocks_acknowledged = 1401;
    row.slot = "1";
    row.pid = 1;
    rows.push_back(row);
  }
  const auto start = Clock::now();
  size_t shipped = 0;
  s = station->ShipRuns(claim.station, rows, &shipped);
  const double ship_s = std::chrono::duration<double>(Clock::now() - start).count();
  const int failed = static_cast<int>(rows.size() - shipped);
  if (!s.ok()) std::fprintf(stderr, "registry_bench: %s\n", s.message.c_str());
  std::printf(
      "backlog of %d rows shipped in %.2f s (%.0f rows per second, %zu per commit), "
      "%d failed\n",
      kBacklog, ship_s, kBacklog / ship_s, registry::kShipBatch, failed);
  if (failed > 0) exit_status = 1;
  if (exit_status != 0) std::printf("registry_bench: a row FAILED\n");
  return exit_status;
}
