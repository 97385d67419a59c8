// The time the production journal adds to one run (insert at START, the duplicate look-up,
// the update at the end; each write its own transaction, synchronous=FULL so every commit is
// fsynced), and the journal's size per 100 000 runs. Exits 1 when a write fails.
//   build/default/bin/journal_bench [--short] [RUNS=500] [FOLDER=temporary folder]
// --short: 50 timed runs and the size of 10 000 runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "journal/journal.h"

int main(int argc, char** argv) {
  // `--short` is recognised only as the first argument. Dropping it makes RUNS and FOLDER argv[1]
  // and argv[2] in both modes.
  const bool short_mode = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  if (short_mode) {
    --argc;
    ++argv;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : short_mode ? 50 : 500;
  const int size_runs = short_mode ? 10000 : 100000;
  const std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  // atoi returns 0 for text that is not a number, so such a RUNS value is rejected here too.
  if (runs < 1) {
    std::fprintf(stderr, "usage: journal_bench [--short] [RUNS] [FOLDER]\n");
    return 2;
  }
  // A private folder of its own in FOLDER, removed at the end.
  std::string own = dir + "/brenvik-journal-bench.XXXXXX";
  // mkdtemp replaces the X's in `own` in place, so `own` then names the folder it created.
  if (mkdtemp(own.data()) == nullptr) {
    std::fprintf(stderr, "journal_bench: cannot create a folder in %s\n", dir.c_str());
    return 1;
  }
  // The destructor removes the folder on every return from here on, error returns included.
  struct Remove {
    std::string folder;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_at_end{own};
  const std::string path = own + "/journal.sqlite";
  std::string error;
  auto j = journal::Journal::Open(path, &error);
  if (!j) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    journal::RunRecord r;
    r.started_at = journal::IsoLocalTime(journal::NowUnixSeconds());
    r.image_path = "/opt/firmware/fw.bin";
    // The error is cleared first so a message left from an earlier run cannot fail this one.
    error.clear();
    r.id = j->BeginRun(r, &error);
    const std::string serial = "DV12126" + std::to_string(100000 + i);
    const bool found = j->FindStoredSerial(serial, &error).has_value();
    // The serial is new for every i, so a stored match counts as a failure just like a bad id or
    // an error text.
    bool ok = r.id > 0 && !found && error.empty();
    r.finished_at = r.started_at;
    r.outcome = "MODULE OK";
    r.duration_ms = 14000;
    r.site = 1;
    r.pc = 2;
    r.serial = serial;
    r.serial_source = "new";
    r.counter_before = 100000 + i;
    r.counter_after = 100001 + i;
    r.report_written = r.identity_written = true;
    r.image_bytes = 166600;
    r.blocks_acknowledged = 1401;
    r.reset_ms = 30;
    r.identity_ms = 3;
    r.download_ms = 13900;
    ok &= j->FinishRun(r, &error);
    // Every failure is counted, but only the first one is printed.
    if (!ok && failed++ == 0) std::fprintf(stderr, "journal_bench: run %d: %s\n", i, error.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  // The list holds at least one run because runs >= 1. With 50 runs the median is index 25 and p95
  // is index 47.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "journal time per run (%d runs, fsync on, %s): %s, median %.2f ms, p95 %.2f ms, max %.2f "
      "ms, %d failed\n",
      runs, dir.c_str(), failed == 0 ? "ok" : "FAILED", ms[ms.size() / 2], ms[ms.size() * 95 / 100],
      ms.back(), failed);
  // The journal is closed before its database, WAL and shared-memory files are deleted, so the
  // size test starts from an empty file.
  j.reset();
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s);

  // Size: complete rows in one transaction (no fsync per row: the size does not depend on it).
  int size_failed = 0;
  {
    auto k = journal::Journal::Open(path, &error);
    if (!k) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // One record is reused for every row; only the id, serial and counters change.
    journal::RunRecord r;
    r.started_at = "2026-12-12T14:05:09+01:00";
    r.finished_at = r.started_at;
    r.outcome = "MODULE OK";
    r.duration_ms = 14000;
    r.site = 1;
    r.pc = 2;
    r.serial_source = "new";
    r.report_written = r.identity_written = true;
    r.image_path = "/opt/firmware/fw.bin";
    r.image_bytes = 166600;
    r.blocks_acknowledged = 1401;
    r.reset_ms = 30;
    r.identity_ms = 3;
    r.download_ms = 13900;
    size_failed += !k->BeginBatch(&error);
    for (int i = 0; i < size_runs; ++i) {
      r.id = k->BeginRun(r, &error);
      r.serial = "DV12126" + std::to_string(100000 + i);
      r.counter_before = 100000 + i;
      r.counter_after = 100001 + i;
      // When BeginRun gives no positive id, FinishRun is skipped and the row counts as a failure.
      size_failed += r.id <= 0 || !k->FinishRun(r, &error);
    }
    size_failed += !k->CommitBatch(&error);
    // Only the last error text is printed.
    if (size_failed > 0) std::fprintf(stderr, "journal_bench: %s\n", error.c_str());
  }
  // If a file is missing, stat fails and the zero-initialised struct counts it as 0 bytes.
  struct stat st {};
  stat(path.c_str(), &st);
  struct stat wal {};
  stat((path + "-wal").c_str(), &wal);
  // The MB figure is the database plus the WAL, in units of 10^6 bytes.
  std::printf("journal size per %d runs: %s, %.1f MB (database %lld bytes, WAL %lld bytes)\n",
              size_runs, size_failed == 0 ? "ok" : "FAILED",
              static_cast<double>(st.st_size + wal.st_size) / 1e6,
              static_cast<long long>(st.st_size), static_cast<long long>(wal.st_size));
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s);
  // The exit code is 0 only when both the timed runs and the size rows all succeeded.
  return failed == 0 && size_failed == 0 ? 0 : 1;
}
