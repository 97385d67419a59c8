// The factory registry under load: N stations (threads, each its own connection and login role)
// reserving serials at once against one registry, and one station shipping a backlog of journal
// rows. Run inside a throw-away cluster:
//   bash scripts/with-postgres.sh build/default/bin/registry_bench [--short]
// Prints reservations per second and the reservation round trip (median, p95) for 1, 4, 16 and
// 32 clients, and the time to ship 10 000 rows. Exits 1 when a reservation or a row fails, or
// when the p95 at 16 clients exceeds 10 ms.
//
// With --factory: a series of 10 000 modules (--short: 320) across 16 headless station
// processes (the gang benchmark's slot_runner) on one registry, with faults injected while it
// runs: connections ended by the server, a lock held past the time limit, the server stopped
// at once and started again. Half of the stations come in pairs whose (ProdSite, PCnumber)
// make the same serial texts (site 1 PC 2k beside site 12 PC k) and run with Offline=stop;
// the others with Offline=continue. Afterwards every journal and the registry are compared:
// exits 1 on a serial stored twice, a run missing from the registry or a row left unshipped.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "journal/journal.h"
#include "registry/registry.h"

namespace {

using bench::Ms;
using bench::Percentile;

using Clock = std::chrono::steady_clock;

// Runs one statement on a connection of its own to the admin service and counts both a finished
// command and a row-returning query as success. The connection is opened and finished on every
// call, so it suits setup rather than measurement. A failed connection returns false and prints no
// message.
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

// Figures of one load round: the reservations attempted, how many of them went wrong (failed
// station claims included), the round's wall time, and the median and p95 of every reservation's
// round trip in milliseconds.
struct Round {
  int clients = 0;
  long reservations = 0, failed = 0;
  double seconds = 0, median_ms = 0, p95_ms = 0;
};

// Starts one thread per client. Each connects under its own service s1..sN and claims its station
// before the clock starts, so connection and claim costs stay out of the figures. All threads then
// reserve serials until a shared deadline. clients must not exceed the 32 services that main
// writes.
Round Reserve(int clients, double seconds) {
  Round round;
  round.clients = clients;
  // One vector of times per thread, so threads push without locking; they are merged only after
  // every thread is joined.
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::atomic<long> failed{0};
  // ready counts threads that have finished their claim, whether it succeeded or not; go then
  // releases them all at once.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      registry::Status s;
      // Client i uses service s(i+1), a login of its own, so every thread has its own connection
      // and role.
      auto r = registry::Registry::Connect("s" + std::to_string(i + 1), &s);
      const auto claim = r ? r->ClaimStation(clients, i + 1, "bench", "/bench/" + std::to_string(i))
                           : registry::ClaimResult{s, 0, "", ""};
      if (!claim.status.ok()) {
        std::fprintf(stderr, "registry_bench: client %d: %s\n", i + 1,
                     claim.status.message.c_str());
        ++failed;
      }
      // A thread whose claim failed still counts itself ready, or the main thread would wait
      // forever; it then leaves without reserving.
      ++ready;
      while (!go) std::this_thread::yield();
      if (!claim.status.ok()) return;
      // end is written by the main thread before go is set, and each thread reads go first, so
      // every thread sees the deadline. The last call may finish after end, so a round runs
      // slightly over.
      for (long k = 0; Clock::now() < end; ++k) {
        // Serials are distinct within and across rounds because they carry the client count, the
        // thread index and the loop counter: with 16 clients, thread 3's eighth reservation is
        // "16-3-7".
        const std::string serial =
            std::to_string(clients) + "-" + std::to_string(i) + "-" + std::to_string(k);
        const auto t0 = Clock::now();
        const auto result = r->ReserveSerial(claim.station, serial, "1", k);
        // Failed reservations are timed too, so the percentiles cover every attempt.
        times[static_cast<size_t>(i)].push_back(Ms(Clock::now() - t0));
        if (!result.status.ok()) {
          // Only the first error of a round is printed, so a failing server does not flood stderr.
          // If a claim has already failed, failed is above 0 and no reservation error is printed
          // at all.
          if (failed++ == 0) {
            std::fprintf(stderr, "registry_bench: %s\n", result.status.message.c_str());
          }
        }
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  start = Clock::now();
  // The deadline must be in place before go is set; see the threads' loop.
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  // Measured from the release to the last join, so it includes the overrun of the final calls;
  // main divides the reservations by this for the per-second figure.
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  // Every timed call counts as a reservation, failed ones included; the failed count is reported
  // beside it.
  round.reservations = static_cast<long>(all.size());
  round.failed = failed;
  round.median_ms = Percentile(all, 0.5);
  round.p95_ms = Percentile(all, 0.95);
  return round;
}

// One value of a query on the admin service ("" on an error, said on stderr).
std::string AdminValue(const std::string& sql) {
  PGconn* c = PQconnectdb("service=admin");
  std::string v;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    // A query that returns no rows also counts as an error, so callers get "" and, through atoi or
    // atol, 0.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      v = PQgetvalue(r, 0, 0);
    } else {
      std::fprintf(stderr, "registry_bench: %s", PQresultErrorMessage(r));
    }
    PQclear(r);
  }
  PQfinish(c);
  return v;
}

// One headless station process and what the benchmark keeps of it: the site and PC that shape its
// serials, its Offline mode and its working folder. to writes to the runner's stdin and from reads
// its stdout. outcomes counts how often each outcome line came back.
struct Station {
  int number = 0;
  int site = 0, pc = 0;
  bool stop_when_offline = false;
  std::filesystem::path dir;
  pid_t pid = 0;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::map<std::string, int> outcomes;
};

// Writes each station's folder and settings, starts sixteen slot_runner processes and drives each
// one with an operator thread. Meanwhile the main thread injects faults as the count of finished
// modules passes set marks. It then waits for every runner to end and compares the journals with
// the registry. Returns 0 on a pass and 1 on a mismatch or an unreadable journal. Returns 2 when a
// pipe cannot be made or the cluster does not start again.
int Factory(const std::filesystem::path& dir, const std::string& runner, bool short_mode) {
  constexpr int kStations = 16;
  // 16 × 625 = 10 000 modules, or 16 × 20 = 320 in the short mode.
  const int per_station = short_mode ? 20 : 625;
  const int modules = kStations * per_station;
  // The image: ten blocks, so that the series measures the registry rather than downloads.
  std::vector<char> image(10 * 119);
  // The XOR of every image byte; each station's settings carry it as ChecksumBin.
  unsigned checksum = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<char>((i * 31 + 7) ^ (i >> 3));
    checksum ^= static_cast<unsigned char>(image[i]);
  }
  std::vector<Station> stations(kStations);
  for (int i = 0; i < kStations; ++i) {
    Station& st = stations[static_cast<size_t>(i)];
    st.number = i + 1;
    // 1..4: site 1 PC 21..24; 5..8: site 12 PC 1..4 (the same serial texts); 9..16 apart.
    if (i < 4) {
      // Station i+1 and station i+5 (for i < 4) share serial texts: station 1 (site 1, PC 21) sits
      // beside station 5 (site 12, PC 1). Both halves run with Offline=stop.
      st.site = 1, st.pc = 21 + i, st.stop_when_offline = true;
    } else if (i < 8) {
      st.site = 12, st.pc = i - 3, st.stop_when_offline = true;
    } else {
      // Stations 9..16 get site 3 with PC 109..116, apart from every other station, and run with
      // Offline=continue.
      st.site = 3, st.pc = 101 + i;
    }
    st.dir = dir / ("station-" + std::to_string(st.number));
    std::filesystem::create_directories(st.dir / "config" / "brenvik");
    std::ofstream(st.dir / "fw.bin", std::ios::binary).write(image.data(), image.size());
    // Service=f<number> names an entry that main wrote into the service file, so each runner logs
    // in as its own factory_station role.
    std::ofstream(st.dir / "config" / "brenvik" / "osm106.ini", std::ios::binary)
        << "[SECTION]\r\nBinary=fw.bin\r\nChecksumBin=" << checksum
        << "\r\n[INFO]\r\nMonth=0\r\nPCnumber=" << st.pc << "\r\nCounter=1\r\nProdSite=" << st.site
        << "\r\n[REGISTRY]\r\nService=f" << st.number
        << "\r\nOffline=" << (st.stop_when_offline ? "stop" : "continue") << "\r\n";
  }
  const char* version = std::getenv("PGVERSION");
  // Stopping the server is possible only when both PGVERSION and PG_CLUSTER_CONF_ROOT are set.
  // Otherwise cluster stays empty and the stop fault leaves the rotation, since kinds becomes 2.
  const bool can_stop = version != nullptr && std::getenv("PG_CLUSTER_CONF_ROOT") != nullptr;
  // pg_ctlcluster takes the version and the cluster name, here regress, before the action appended
  // in the fault loop.
  const std::string cluster = can_stop ? std::string("pg_ctlcluster ") + version + " regress " : "";

  // The adapters' locks in a folder of this run's own.
  std::filesystem::create_directories(dir / "locks");
  // Set before any fork, so every runner inherits it.
  setenv("TALVANE_LOCK_DIR", (dir / "locks").c_str(), 1);
  const auto start = Clock::now();
  for (Station& st : stations) {
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the exec'd runners, so each runner holds only the two
    // ends that dup2 gives it (dup2 clears the flag on the copy). Without it, later children would
    // keep earlier stations' write ends open, and a runner would not see end of input when the
    // parent closes its end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The runner's stderr goes to runner.err in its folder. That file is read back later for the
      // link counters and, on a failure, for station 1's messages.
      const int err = open((st.dir / "runner.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      execl(runner.c_str(), runner.c_str(), st.dir.c_str(), std::to_string(st.number).c_str(), "0",
            nullptr);
      // Reached only if exec fails; _exit leaves the parent's stdio buffers and destructors alone
      // in the child.
      _exit(127);
    }
    // The parent closes the child's ends, so from reads end-of-file once the runner exits.
    close(in[0]);
    close(out[1]);
    st.pid = child;
    st.to = fdopen(in[1], "w");
    st.from = fdopen(out[0], "r");
  }
  // The operators: one per station, a fresh module as soon as the last one is out.
  std::atomic<int> done{0};
  std::vector<std::thread> operators;
  for (Station& st : stations) {
    // Each operator writes S and then waits for exactly one outcome line before sending the next.
    // A closed or failing stdout ends the loop early, which leaves done short of modules.
    operators.emplace_back([&st, &done, per_station] {
      char line[128];
      for (int m = 0; m < per_station; ++m) {
        std::fputs("S\n", st.to);
        std::fflush(st.to);
        // (The runner says READY once, when its window exists: that is no outcome.)
        if (std::fgets(line, sizeof line, st.from) == nullptr) break;
        if (std::strcmp(line, "READY\n") == 0 &&
            std::fgets(line, sizeof line, st.from) == nullptr) {
          break;
        }
        // The outcome text, newline stripped, is counted per station; later it is summed across
        // stations and printed.
        std::string outcome = line;
        if (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
        ++st.outcomes[outcome];
        // done is the count that the fault loop watches.
        ++done;
      }
      // Closing the runner's stdin tells it that no more modules come; the runner then ships what
      // is left and exits, which waitpid below waits for.
      std::fclose(st.to);
    });
  }
  // The faults, in turn, spread over the series.
  int terminated = 0, locks = 0, restarts = 0;
  {
    // The rotation is connections ended, lock held, cluster restarted (or only the first two),
    // each kind equally often. That makes 12 faults in a full run that can stop the cluster and 3
    // in a short one.
    const int kinds = can_stop ? 3 : 2;
    const int faults = short_mode ? kinds : 4 * kinds;
    for (int f = 0; f < faults; ++f) {
      // Faults are spread evenly over the series. With 10 000 modules and 12 faults, the first
      // comes after 10000 × 1 / 13 = 769 modules and the last after 10000 × 12 / 13 = 9230. With
      // 320 modules and 3 faults they come at 80, 160 and 240.
      const int at = modules * (f + 1) / (faults + 1);
      while (done < at && done < modules) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      switch (f % kinds) {
        case 0: {
          // Ends every server connection of the factory_station logins, which are the runners'.
          // The number the server returns is added to terminated; it adds 0 when the query fails,
          // since atoi of "" is 0.
          const std::string n = AdminValue(
              "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename LIKE "
              "'factory_station%'");
          terminated += std::atoi(n.c_str());
          break;
        }
        case 1: {
          // Holds an exclusive lock on the serials table for 3 s from a separate admin connection,
          // so every reservation in that span waits; ROLLBACK then releases it. The statements'
          // results are not checked, so locks counts attempts.
          PGconn* c = PQconnectdb("service=admin");
          PQclear(PQexec(c, "BEGIN"));
          PQclear(PQexec(c, "LOCK TABLE brenvik.serials IN ACCESS EXCLUSIVE MODE"));
          std::this_thread::sleep_for(std::chrono::seconds(3));
          PQclear(PQexec(c, "ROLLBACK"));
          PQfinish(c);
          ++locks;
          break;
        }
        case 2:
          // An immediate stop drops every connection at once, with no clean shutdown, and the
          // cluster starts again 2 s later. restarts counts only stops that succeeded; a failed
          // start ends the benchmark with 2.
          if (std::system((cluster + "stop -m immediate >/dev/null 2>&1").c_str()) == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (std::system((cluster + "start >/dev/null 2>&1").c_str()) != 0) {
              std::fprintf(stderr, "registry_bench: the cluster did not start again\n");
              return 2;
            }
            ++restarts;
          }
          break;
      }
    }
  }
  for (auto& t : operators) t.join();
  // The series time ends when every operator has its last outcome; drained_s later adds the
  // runners' shipping and exit.
  const double series_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Each runner ships what is left before it ends.
  for (Station& st : stations) {
    // Waits for each runner in turn and does not look at its exit status.
    waitpid(st.pid, nullptr, 0);
    std::fclose(st.from);
  }
  const double drained_s = std::chrono::duration<double>(Clock::now() - start).count();

  // The stations' own records.
  long journal_runs = 0, unshipped = 0, stored = 0, refused_given = 0, refused_offline = 0;
  std::map<std::string, int> serial_count;
  std::map<std::string, long> outcomes;
  for (const Station& st : stations) {
    for (const auto& [o, n] : st.outcomes) outcomes[o] += n;
    std::string error;
    auto j = journal::Journal::OpenForReading((st.dir / journal::kJournalFile).string(), &error);
    if (!j) {
      std::fprintf(stderr, "registry_bench: station %d: %s\n", st.number, error.c_str());
      return 1;
    }
    const auto runs = j->Runs("", "", "", &error);
    journal_runs += static_cast<long>(runs.size());
    // Rows still waiting in a station's outbox count as unshipped; the pass needs 0.
    unshipped += static_cast<long>(j->RegistryOutbox(100000, &error).size());
    for (const auto& r : runs) {
      // A run the registry refused is sorted by its driver_result text. Text containing " was
      // given at " counts as a serial given elsewhere; anything else counts as the registry being
      // unreachable under Offline=stop.
      if (r.failed_stage == "registry") {
        ++(r.driver_result.find(" was given at ") != std::string::npos ? refused_given
                                                                       : refused_offline);
      }
      // Only newly made serials whose identity state marks them as given count as stored. A serial
      // counted from two journals means two stations wrote the same text.
      if (r.serial_source == "new" && journal::SerialGiven(r.identity_state)) {
        ++serial_count[r.serial];
        ++stored;
      }
    }
    // error is shared by Runs and RegistryOutbox, so a message from either is printed here without
    // failing the check.
    if (!error.empty()) std::fprintf(stderr, "registry_bench: %s\n", error.c_str());
  }
  // What the stations' links counted (each runner's last line on its standard error).
  long long reserved = 0, queued = 0, longest_wait = 0;
  for (const Station& st : stations) {
    std::ifstream err(st.dir / "runner.err");
    std::string line;
    while (std::getline(err, line)) {
      long long r = 0, f = 0, q = 0, o = 0, sh = 0, w = 0;
      // Only lines carrying all six counters match. Of those, reserved and queued are summed over
      // the stations and the longest window wait is the maximum. The refused, offline-refused and
      // shipped counters are parsed but not used.
      if (std::sscanf(line.c_str(),
                      "slot_runner: registry reserved %lld refused %lld queued %lld "
                      "offline-refused %lld shipped %lld longest-window-wait-ms %lld",
                      &r, &f, &q, &o, &sh, &w) == 6) {
        reserved += r;
        queued += q;
        longest_wait = std::max(longest_wait, w);
      }
    }
  }
  long twice_in_journals = 0;
  // A serial seen more than once counts once, whatever its count.
  for (const auto& [serial, n] : serial_count) twice_in_journals += n > 1;
  const long registry_runs = std::atol(AdminValue("SELECT count(*) FROM brenvik.runs").c_str());
  // Counts serials held by more than one run that has identity_written, which is the registry's
  // own view of double storage.
  const long registry_twice = std::atol(
      AdminValue("SELECT count(*) FROM (SELECT serial FROM brenvik.runs WHERE identity_written "
                 "GROUP BY serial HAVING count(*) > 1) t")
          .c_str());
  const long registry_stored =
      std::atol(AdminValue("SELECT count(*) FROM brenvik.serials WHERE state = 'stored'").c_str());
  // Incident counts per kind joined into one text, or 'none' when the table has no rows.
  const std::string incidents = AdminValue(
      "SELECT coalesce(string_agg(kind || ' ' || n, ', '), 'none') FROM (SELECT kind, "
      "count(*) n FROM brenvik.incidents GROUP BY kind) t");

  std::printf("factory: %d stations, %d modules, %s\n", kStations, modules,
              short_mode ? "short" : "full");
  std::printf(
      "faults: %d connections ended by the server, %d locks held 3 s, %d immediate "
      "stops and starts%s\n",
      terminated, locks, restarts, can_stop ? "" : " (the cluster cannot be stopped here)");
  std::printf(
      "series: %.1f s (%.0f modules per second); every station ended, its outbox "
      "shipped, %.1f s after the start\n",
      series_s, modules / series_s, drained_s);
  std::printf("outcomes:");
  for (const auto& [o, n] : outcomes) std::printf(" %s %ld;", o.c_str(), n);
  std::printf("\n");
  std::printf(
      "journals: %ld runs, %ld serials stored, %ld stored twice, %ld rows unshipped; "
      "WRITE NOK by the registry: %ld serials given elsewhere, %ld unreachable "
      "(Offline=stop)\n",
      journal_runs, stored, twice_in_journals, unshipped, refused_given, refused_offline);
  std::printf("registry: %ld runs, %ld serials stored, %ld stored twice; incidents: %s\n",
              registry_runs, registry_stored, registry_twice, incidents.c_str());
  std::printf(
      "stations: %lld reservations at the run, %lld queued (Offline=continue), the "
      "longest wait of a window for the registry %lld ms\n",
      reserved, queued, longest_wait);
  // The pass needs no double serial on either side and no unshipped row. Every module must appear
  // in the journals and in the registry, and the registry's stored serials must equal the
  // journals' count. A registry count whose query failed reads as 0 here.
  const bool ok = twice_in_journals == 0 && registry_twice == 0 && unshipped == 0 &&
                  registry_runs == journal_runs && journal_runs == modules &&
                  registry_stored == stored;
  std::printf("factory: %s\n", ok ? "PASS" : "FAIL");
  if (!ok) {
    // What the first station said, for the reader of a failure.
    std::ifstream err(stations[0].dir / "runner.err");
    std::string line;
    // At most the first 20 lines are echoed.
    for (int n = 0; n < 20 && std::getline(err, line); ++n) {
      std::fprintf(stderr, "station 1: %s\n", line.c_str());
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

// Options may come in any order, and any other argument is ignored. Exit 2 means setup failed, 1
// means a failed round, row or factory check, and 0 means all passed.
int main(int argc, char** argv) {
  bool short_mode = false, factory = false;
  for (int i = 1; i < argc; ++i) {
    short_mode |= std::strcmp(argv[i], "--short") == 0;
    factory |= std::strcmp(argv[i], "--factory") == 0;
  }
  // The factory series and the load rounds keep to databases and logins of their own.
  const std::string database = factory ? "brenvik_factory" : "brenvik_bench";
  const std::string login = factory ? "factory_station" : "bench_station";
  const std::string service_of = factory ? "f" : "s";
  const char* host = std::getenv("PGHOST");
  const char* port = std::getenv("PGPORT");
  const char* user = std::getenv("PGUSER");
  const char* password = std::getenv("PGPASSWORD");
  // The password is taken from PGPASSWORD here and moved into a file below.
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    std::fprintf(stderr,
                 "registry_bench: no PostgreSQL here; run it as\n"
                 "  bash scripts/with-postgres.sh %s [--factory] [--short]\n",
                 argv[0]);
    return 2;
  }
  // mkdtemp replaces the Xs in place, so folder then holds the real name.
  char folder[] = "/tmp/brenvik-registry-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) return 2;
  const std::filesystem::path dir = folder;
  // The service and password files go with the folder, whichever way the program ends.
  struct RemoveAtEnd {
    std::filesystem::path folder;
    // Errors are swallowed so that cleanup never throws from a destructor.
    ~RemoveAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_at_end{dir};
  // Services and logins are written for 32 stations: the largest load round uses all 32, and the
  // factory series uses 16.
  constexpr int kMostClients = 32;
  {
    std::ofstream service(dir / "pg_service.conf");
    // Each entry is a libpq service section. The benchmark's connections name only a service, so
    // host, database and login all come from here.
    auto entry = [&](const std::string& name, const std::string& role, const std::string& db) {
      service << "[" << name << "]\nhost=" << host << "\nport=" << port << "\ndbname=" << db
              << "\nuser=" << role << "\nsslmode=disable\n\n";
    };
    // bootstrap connects to the postgres database because the bench database does not exist yet.
    entry("bootstrap", user, "postgres");
    entry("admin", user, database);
    for (int i = 1; i <= kMostClients; ++i) {
      entry(service_of + std::to_string(i), login + std::to_string(i), database);
    }
    std::ofstream pgpass(dir / "pgpass");
    // pgpass lines are host:port:database:user:password with wildcards, one per login. The station
    // passwords bench-1..bench-32 match the roles created below.
    pgpass << "*:*:*:" << user << ":" << password << "\n";
    for (int i = 1; i <= kMostClients; ++i) {
      pgpass << "*:*:*:" << login << i << ":bench-" << i << "\n";
    }
  }
  // libpq ignores a password file that group or others can read, so the mode must be 0600.
  chmod((dir / "pgpass").c_str(), 0600);
  setenv("PGSERVICEFILE", (dir / "pg_service.conf").c_str(), 1);
  setenv("PGPASSFILE", (dir / "pgpass").c_str(), 1);
  // PGPASSWORD would take precedence over the password file for every connection, station logins
  // included, so it is removed once the file holds it.
  unsetenv("PGPASSWORD");

  int exit_status = 0;
  {
    PGconn* c = PQconnectdb("service=bootstrap");
    // CREATE DATABASE fails when the database already exists, so each run needs a fresh cluster
    // and stops with 2 otherwise.
    PGresult* r = PQexec(c, ("CREATE DATABASE " + database).c_str());
    const bool created = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!created) std::fprintf(stderr, "registry_bench: %s", PQerrorMessage(c));
    PQclear(r);
    PQfinish(c);
    if (!created) return 2;
  }
  registry::Status s;
  auto admin = registry::Registry::Connect("admin", &s);
  // Init runs on the admin connection before any role is made. The roles below join
  // brenvik_station, which must exist by then.
  if (admin) s = admin->Init();
  if (!s.ok()) {
    std::fprintf(stderr, "registry_bench: %s\n", s.message.c_str());
    return 2;
  }
  for (int i = 1; i <= kMostClients; ++i) {
    // Role names and passwords follow the service and pgpass entries written above, for example
    // bench_station7 with bench-7.
    if (!Admin("CREATE ROLE " + login + std::to_string(i) + " LOGIN PASSWORD 'bench-" +
               std::to_string(i) + "' IN ROLE brenvik_station")) {
      return 2;
    }
  }
  if (factory) {
    // slot_runner is expected beside this program's own binary.
    const std::string runner =
        (std::filesystem::path(argv[0]).parent_path() / "slot_runner").string();
    const int status = Factory(dir, runner, short_mode);
    std::filesystem::remove_all(dir);
    return status;
  }

  std::string fsync = "?";
  {
    PGconn* c = PQconnectdb("service=admin");
    PGresult* r = PQexec(c, "SHOW fsync");
    // fsync stays "?" unless the query returns exactly one row.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) fsync = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
  }
  const double seconds = short_mode ? 1.0 : 5.0;
  std::printf("registry_bench: %s, %.0f s per round, server fsync %s\n",
              short_mode ? "short" : "full", seconds, fsync.c_str());
  std::printf("%8s %14s %12s %10s %10s %8s\n", "clients", "reservations", "per second", "median ms",
              "p95 ms", "failed");
  // Rounds run one after another on the same database, so each later round reserves against a
  // serials table that already holds the earlier rounds' rows.
  for (int clients : {1, 4, 16, 32}) {
    const Round r = Reserve(clients, seconds);
    std::printf("%8d %14ld %12.0f %10.2f %10.2f %8ld\n", r.clients, r.reservations,
                static_cast<double>(r.reservations) / r.seconds, r.median_ms, r.p95_ms, r.failed);
    std::fflush(stdout);
    // A round fails on any failed claim or reservation, or when nothing was reserved at all.
    if (r.failed > 0 || r.reservations == 0) exit_status = 1;
    if (clients == 16 && r.p95_ms > 10.0) {
      // One second per row in the short mode is too little to judge a p95 by: said, not judged.
      std::printf("registry_bench: %s p95 at 16 clients %.2f ms > 10 ms\n",
                  short_mode ? "(short mode, not judged)" : "FAIL", r.p95_ms);
      if (!short_mode) exit_status = 1;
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
    // Journal ids run from 1 to 10000 and serials from "0990011000001" to "0990011010000", all
    // distinct.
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
  // shipped says how many rows got through, and failed is the remainder; this holds even when s
  // reports an error.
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
