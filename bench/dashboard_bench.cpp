// The dashboard under load: a journal of 10^6 runs (10^5 with --short), the API and the pages
// requested over loopback (p50, p95, max per request), the live-state write the station makes,
// and 50 live streams held open (memory, and how soon every one hears of a change).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "dashboard/dashboard.h"

namespace {

using bench::Figures;
using bench::Ms;
using bench::RssKb;
using bench::Summary;

using Clock = std::chrono::steady_clock;

// Writes `runs` finished runs into the journal at `path` inside batches and returns the id of the
// last one. It exits the program when the journal cannot be opened or the final commit fails.
int64_t Fill(const std::string& path, int64_t runs) {
  std::string error;
  auto j = journal::Journal::Open(path, &error);
  if (!j) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  const int64_t now = journal::NowUnixSeconds();
  j->BeginBatch(&error);
  int64_t last = 0;
  for (int64_t i = 0; i < runs; ++i) {
    journal::RunRecord r;
    // Two slots, one run every 20 s each, the newest now.
    r.started_at = journal::IsoLocalTime(now - (runs - i) * 20);
    r.slot = i % 2 == 0 ? "1" : "2";
    r.id = j->BeginRun(r, &error);
    // i % 100 sets the outcome mix: kinds 0-1 fail at reset with no serial, 2-3 fail the download,
    // 4 fails the identity write with nothing stored, and 5-99 succeed, giving 2 %, 2 %, 1 % and
    // 95 %.
    const int kind = static_cast<int>(i % 100);
    r.finished_at = r.started_at;
    // The duration runs from 15 000 to 19 999 ms and spreads with i; for i = 1, 7919 % 5000 = 2919
    // gives 17 919 ms.
    r.duration_ms = 15000 + (i * 7919) % 5000;
    r.outcome = kind < 2   ? "RESET NOK"
                : kind < 4 ? "UPDATE NOK"
                : kind < 5 ? "WRITE NOK"
                           : "MODULE OK";
    r.failed_stage = kind < 2 ? "reset" : kind < 4 ? "download" : kind < 5 ? "identity" : "";
    if (kind >= 2) {
      // The serial is unique per run index, because it is built from 100000000 + i.
      r.serial = "DV1" + std::to_string(100000000 + i);
      r.serial_source = "new";
      r.identity_state = kind == 4 ? "not stored" : "stored";
      r.identity_written = kind != 4;
      r.report_written = kind != 4;
    }
    // Runs that fail at reset or download acknowledge no blocks; all others acknowledge 400.
    r.blocks_acknowledged = kind < 4 ? 0 : 400;
    j->FinishRun(r, &error);
    // The batch is committed and reopened after run 99 999, 199 999 and so on. A run count that is
    // a multiple of 100 000 therefore leaves an empty batch for the final commit.
    if (i % 100000 == 99999) {
      j->CommitBatch(&error);
      j->BeginBatch(&error);
    }
    // `last` is used later as the run whose live state is rewritten and as the source of the
    // middle paging cursor.
    last = r.id;
  }
  if (!j->CommitBatch(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at.
  const bool short_run = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  const int64_t runs = short_run ? 100000 : 1000000;
  const int rounds = short_run ? 40 : 200;
  // The process id in the folder name keeps benches that run at the same time out of each other's
  // journals.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("brenvik-dashboard-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / journal::kJournalFile).string();

  auto t0 = Clock::now();
  const int64_t last = Fill(path, runs);
  std::printf("journal: %lld runs written in %.1f s\n", static_cast<long long>(runs),
              Ms(Clock::now() - t0) / 1000);

  // The station's live-state write, on the full journal.
  std::string error;
  {
    // This is a second handle on the same file, just for the live-state timing. It closes at the
    // end of this block, before the dashboard opens its source.
    auto j = journal::Journal::Open(path, &error);
    std::vector<double> times;
    for (int i = 0; i < 1000; ++i) {
      const auto s = Clock::now();
      // Each write reports stage "download" with progress i of 1000 for the last run.
      j->UpdateLive(last, "download", i, 1000, &error);
      times.push_back(Ms(Clock::now() - s));
    }
    const Figures f = Summary(times);
    std::printf("UpdateLive: p50 %.3f ms, p95 %.3f ms, max %.3f ms (1000 writes)\n", f.p50, f.p95,
                f.max);
  }

  auto source = dashboard::OpenJournalSource(path, &error);
  if (!source) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::promise<int> bound;
  dashboard::ServeOptions o;
  o.journal = path;
  // Port 0 lets the system pick a free port. `on_listening` hands that port back through the
  // promise.
  o.port = 0;
  o.static_dir = (dir / "static").string();
  o.on_listening = [&bound](int p) { bound.set_value(p); };
  std::thread server([&] { dashboard::Serve(o, source.get(), &stop); });
  // This blocks until the server reports it is listening, so no request goes out before then.
  const int port = bound.get_future().get();
  // Flushing after each line shows progress while the slower requests are still running.
  auto say = [](const char* format, auto... args) {
    std::printf(format, args...);
    std::fflush(stdout);
  };

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  // `before=last/2` pages from the middle of the journal. The serial belongs to run runs/2 + 10,
  // and i % 100 = 10 there for both sizes, so it is a MODULE OK run that has a serial.
  const std::string middle = std::to_string(last / 2);
  const std::string serial = "DV1" + std::to_string(100000000 + runs / 2 + 10);
  const std::vector<std::string> targets = {
      "/api/v1/runs",
      "/api/v1/runs?limit=500",
      "/api/v1/runs?before=" + middle,
      "/api/v1/runs?slot=1&outcome=RESET%20NOK",
      "/api/v1/runs?outcome=WRITE%20NOK&before=" + middle,
      "/api/v1/runs?since=" + journal::IsoLocalTime(journal::NowUnixSeconds() - 3600).substr(0, 13),
      "/api/v1/serials/" + serial,
      "/api/v1/stations",
      "/api/v1/live",
      "/api/v1/stats?by=hour",
      "/api/v1/stats?by=day&slot=2",
      "/api/v1/runs?format=csv&limit=500",
      "/",
      "/station/local",
      "/station/local?slot=2&outcome=UPDATE%20NOK&before=" + middle,
      "/module?serial=" + serial,
  };
  say("%-62s %8s %8s %8s\n", "request", "p50 ms", "p95 ms", "max ms");
  double worst = 0;
  for (const std::string& target : targets) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const auto s = Clock::now();
      auto reply = client.Get(target.c_str());
      times.push_back(Ms(Clock::now() - s));
      // A failed transport gives no reply and prints status -1. Any status other than 200 ends the
      // bench with 1.
      if (!reply || reply->status != 200) {
        say("%s: status %d\n", target.c_str(), reply ? reply->status : -1);
        return 1;
      }
    }
    const Figures f = Summary(times);
    // Only the highest p95 over all targets is held against the 50 ms budget.
    worst = std::max(worst, f.p95);
    say("%-62s %8.2f %8.2f %8.2f\n", target.substr(0, 62).c_str(), f.p50, f.p95, f.max);
  }
  // The short mode times too little to judge the budget: it says where it stands.
  say("worst p95: %.2f ms (budget 50 ms): %s\n", worst,
      worst <= 50 ? "within"
      : short_run ? "over, not judged in the short mode"
                  : "OVER");

  // 50 live streams held open on loopback.
  const long rss_before = RssKb();
  // Each raw socket sends one GET for the event stream and is left open. The 10 s receive timeout
  // makes a silent stream return false instead of blocking.
  std::vector<int> streams;
  for (int i = 0; i < 50; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: bench\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    streams.push_back(fd);
  }
  // Reads until `text` appears in what this call has received. It returns false on close, error or
  // timeout.
  auto read_until = [](int fd, const std::string& text) {
    std::string seen;
    char buffer[8192];
    while (seen.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  int opened = 0;
  // HTTP headers end in "\r\n\r\n", so the first "\n\n" is the end of the first stream message. A
  // stream counts as open once that message arrives.
  for (int fd : streams) opened += read_until(fd, "\n\n") ? 1 : 0;
  const long rss_held = RssKb();
  // A change: every stream hears of it.
  auto writer = journal::Journal::Open(path, &error);
  // This handle writes the change as the station would, and the clock starts just before it.
  const auto changed = Clock::now();
  writer->UpdateLive(last, "download", 123456, 1000, &error);
  int heard = 0;
  // 123456 was never written by the earlier loop, which wrote 0 to 999, so its arrival marks this
  // change. The streams are read in turn, which makes `all_heard` the time until the last one has
  // heard it.
  for (int fd : streams) heard += read_until(fd, "\"blocks_acknowledged\":123456") ? 1 : 0;
  const double all_heard = Ms(Clock::now() - changed);
  say("live streams: %d open, %d heard a change within %.0f ms; RSS %ld kB before, %ld kB with "
      "50 held (+%ld kB)\n",
      opened, heard, all_heard, rss_before, rss_held, rss_held - rss_before);
  // The streams are closed before the server is told to stop and joined.
  for (int fd : streams) ::close(fd);
  stop = true;
  server.join();
  std::filesystem::remove_all(dir);
  // Success needs all 50 streams to hear the change and, outside the short mode, the worst p95
  // within 50 ms.
  return (worst <= 50 || short_run) && heard == 50 ? 0 : 1;
}
