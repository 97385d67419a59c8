// The time the production journal adds to one run (insert at START, the duplicate look-up,
// the update at the end; each write its own transaction, synchronous=FULL so every commit is
// fsynced), and the journal's size per 100 000 runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "journal/journal.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string path = dir + "/brenvik-journal-bench-" + std::to_string(getpid()) + ".sqlite";
  std::string error;
  auto j = journal::Journal::Open(path, &error);
  if (!j) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    journal::RunRecord r;
    r.started_at = journal::IsoLocalTime(journal::NowUnixSeconds());
    r.image_path = "/opt/firmware/fw.bin";
    r.id = j->BeginRun(r, &error);
    const std::string serial = "DV12126" + std::to_string(100000 + i);
    j->FindStoredSerial(serial, &error);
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
    j->FinishRun(r, &error);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "journal time per run (%d runs, fsync on, %s): median %.2f ms, p95 %.2f ms, max %.2f ms\n",
      runs, dir.c_str(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  j.reset();
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s);

  // Size: 100 000 complete rows (written without fsync: the size does not depend on it).
  {
    auto k = journal::Journal::Open(path, &error);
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
    k->BeginBatch(&error);
    for (int i = 0; i < 100000; ++i) {
      r.id = k->BeginRun(r, &error);
      r.serial = "DV12126" + std::to_string(100000 + i);
      r.counter_before = 100000 + i;
      r.counter_after = 100001 + i;
      k->FinishRun(r, &error);
    }
    k->CommitBatch(&error);
  }
  struct stat st {};
  stat(path.c_str(), &st);
  struct stat wal {};
  stat((path + "-wal").c_str(), &wal);
  std::printf("journal size per 100 000 runs: %.1f MB (database %lld bytes, WAL %lld bytes)\n",
              (st.st_size + wal.st_size) / 1e6, static_cast<long long>(st.st_size),
              static_cast<long long>(wal.st_size));
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s);
  return 0;
}
