// Modules per hour of a gang station: 1, 2, 3 and 5 slots, each a real headless station on its
// own emulated adapter, the module taking BLOCK_MS per image block of a 166 600-byte image.
//
// Two tables:
// - operator-limited: one operator who needs HANDLING_MS per module (take the finished module
//   out, insert the next, press START) serves the slots in turn, waiting at a slot whose run is
//   not done yet. The rate is taken between the first and the last outcome, as each arrives.
// - no operator limit: every slot's next module is inserted and started as soon as its run has
//   ended, ROUNDS modules per slot. The rate is taken from the first START to the last outcome;
//   a row fails below 0.9 x slots x the one-slot rate (5 slots: 4.5 x).
// For each configuration it prints the CPU seconds per module of each slot (utime + stime of
// the slot's process from /proc, from each START to its outcome) and the share of a core a slot
// uses while it runs; with BLOCK_MS >= 5 a slot above 5 % of a core fails the row.
// A row also fails when a run ends otherwise than "MODULE OK", a slot dies or hangs. The
// program exits 1 when any row failed.
// Usage: gang_bench [--short] [HANDLING_MS=8000] [BLOCK_MS=5] [ROUNDS=3]
// --short: a 200-block image, 1 and 2 slots with the operator (300 ms handling, one round), 1 and
// 5 slots without (two rounds); about 20 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMostCoreShare = 0.05;  // of one core, per slot while it runs
constexpr double kLeastScaling = 0.9;    // no operator limit: n slots >= 0.9 n x one slot

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time (user + system) of a process and all its threads, in seconds; -1 when unknown.
double CpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return -1;
  // The command name in parentheses may hold spaces: the fields follow its last ')'.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 15: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime.
  if (std::sscanf(text.c_str() + paren + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
  Clock::time_point start, end;
  double cpu_start = -1, cpu_end = -1;
  std::string outcome;  // empty while running
};

struct Slot {
  pid_t pid = 0;
  FILE* to = nullptr;    // the runner's standard input
  FILE* from = nullptr;  // its standard output
  std::thread reader;    // timestamps each outcome line as it arrives
  // Guarded by the gang's lock:
  std::vector<Run> runs;
  bool ready = false;  // the runner has shown its window
  bool ended = false;  // its output closed: the runner has ended
  int wanted = 0;      // no operator limit: start runs until this many
};

class Gang {
 public:
  Gang(int slots, bool no_limit) : slots_(static_cast<size_t>(slots)), no_limit_(no_limit) {
    for (auto& s : slots_) s = std::make_unique<Slot>();
  }

  bool Start(const std::string& runner, const fs::path& dir, const std::string& block_ms) {
    for (size_t s = 0; s < slots_.size(); ++s) {
      int in[2], out[2];
      // Close-on-exec: no other slot may hold this slot's pipes open.
      if (pipe2(in, O_CLOEXEC) != 0) return false;
      if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
      }
      const pid_t child = fork();
      if (child < 0) return false;
      if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const std::string number = std::to_string(s + 1);
        execl(runner.c_str(), runner.c_str(), dir.c_str(), number.c_str(), block_ms.c_str(),
              nullptr);
        _exit(127);
      }
      close(in[0]);
      close(out[1]);
      Slot& slot = *slots_[s];
      slot.pid = child;
      slot.to = fdopen(in[1], "w");
      slot.from = fdopen(out[0], "r");
      slot.reader = std::thread([this, &slot] { Read(slot); });
    }
    return true;
  }

  // Waits until every runner has started up (its window created); false when one ended or
  // took past the deadline.
  bool AwaitReady(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    auto settled = [&] {
      return std::all_of(slots_.begin(), slots_.end(),
                         [](const auto& s) { return s->ready || s->ended; });
    };
    changed_.wait_until(hold, deadline, settled);
    return std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->ready; });
  }

  // Presses START at the slot (a blank module has just been inserted).
  void StartRun(size_t s) {
    std::lock_guard<std::mutex> hold(lock_);
    StartRunLocked(*slots_[s]);
  }

  // No operator limit: every slot starts its first run now, each next one as its run ends.
  void StartAll(int rounds) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& s : slots_) {
      s->wanted = rounds;
      StartRunLocked(*s);
    }
  }

  // Waits until slot s has no run going or until deadline; false when it hangs or has ended.
  bool AwaitIdle(size_t s, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    Slot& slot = *slots_[s];
    auto idle = [&] { return slot.runs.empty() || !slot.runs.back().outcome.empty(); };
    changed_.wait_until(hold, deadline, [&] { return idle() || slot.ended; });
    return idle() && !slot.ended;
  }

  // Waits until every slot has done `runs` runs; false on a hang or a slot that died.
  bool AwaitAll(int runs, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    auto done = [&](const Slot& slot) {
      return static_cast<int>(slot.runs.size()) >= runs && !slot.runs.back().outcome.empty();
    };
    auto settled = [&] {
      return std::all_of(slots_.begin(), slots_.end(),
                         [&](const auto& s) { return done(*s) || s->ended; });
    };
    changed_.wait_until(hold, deadline, settled);
    return std::all_of(slots_.begin(), slots_.end(), [&](const auto& s) { return done(*s); });
  }

  // Closes every slot's input and collects the runners; false when one did not exit with 0
  // (it is killed when it has not ended within 30 s).
  bool Stop() {
    bool clean = true;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& s : slots_) {
        if (s->to != nullptr) std::fclose(s->to);
        s->to = nullptr;
      }
    }
    for (auto& s : slots_) {
      if (s->pid <= 0) continue;
      int status = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      pid_t got = 0;
      while ((got = waitpid(s->pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (got == 0) {
        std::fprintf(stderr, "gang_bench: slot process %d did not end; killed\n", s->pid);
        kill(s->pid, SIGKILL);
        waitpid(s->pid, &status, 0);
        clean = false;
      } else if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "gang_bench: slot process %d ended with status %d\n", s->pid, status);
        clean = false;
      }
      s->pid = 0;
      if (s->reader.joinable()) s->reader.join();
      if (s->from != nullptr) std::fclose(s->from);
      s->from = nullptr;
    }
    return clean;
  }

  ~Gang() {
    for (auto& s : slots_) {
      if (s->pid > 0) kill(s->pid, SIGKILL);
    }
    Stop();
  }

  size_t size() const { return slots_.size(); }
  // Read once Stop() has returned: the readers have ended.
  const Slot& slot(size_t s) const { return *slots_[s]; }

 private:
  void StartRunLocked(Slot& slot) {
    if (slot.to == nullptr) return;
    Run run;
    run.cpu_start = CpuSeconds(slot.pid);
    run.start = Clock::now();
    slot.runs.push_back(run);
    std::fputs("S\n", slot.to);
    std::fflush(slot.to);
  }

  void Read(Slot& slot) {
    char line[64];
    while (std::fgets(line, sizeof line, slot.from) != nullptr) {
      const auto now = Clock::now();
      const double cpu = CpuSeconds(slot.pid);
      std::lock_guard<std::mutex> hold(lock_);
      if (!slot.ready && std::strcmp(line, "READY\n") == 0) {
        slot.ready = true;
        changed_.notify_all();
        continue;
      }
      if (slot.runs.empty() || !slot.runs.back().outcome.empty()) {
        std::fprintf(stderr, "gang_bench: an outcome without a run: %s", line);
        continue;
      }
      Run& run = slot.runs.back();
      run.end = now;
      run.cpu_end = cpu;
      run.outcome = line;
      if (!run.outcome.empty() && run.outcome.back() == '\n') run.outcome.pop_back();
      if (no_limit_ && static_cast<int>(slot.runs.size()) < slot.wanted) StartRunLocked(slot);
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock_);
    slot.ended = true;
    changed_.notify_all();
  }

  std::vector<std::unique_ptr<Slot>> slots_;
  const bool no_limit_;
  std::mutex lock_;
  std::condition_variable changed_;
};

struct Options {
  bool short_mode = false;
  int handling_ms = 8000;
  std::string block_ms = "5";
  int rounds = 3;
  size_t image_bytes = 166600;
};

struct Row {
  bool ok = true;
  double rate = 0;  // modules per hour
  size_t modules = 0, module_ok = 0;
  std::vector<double> cpu_per_module;  // seconds, per slot
  std::vector<double> core_share;      // per slot, while its runs go
};

// The station's files for the gang: a settings file and the image, shared by every slot.
void PrepareStation(const fs::path& dir, size_t image_bytes) {
  fs::create_directories(dir / "config" / "brenvik");
  std::vector<char> image(image_bytes);
  unsigned checksum = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<char>((i * 31 + 7) ^ (i >> 9));
    checksum ^= static_cast<unsigned char>(image[i]);
  }
  std::ofstream(dir / "fw.bin", std::ios::binary)
      .write(image.data(), static_cast<std::streamsize>(image.size()));
  std::ofstream(dir / "config" / "brenvik" / "osm106.ini", std::ios::binary)
      << "[SECTION]\r\nBinary=fw.bin\r\nChecksumBin=" << checksum
      << "\r\n[INFO]\r\nMonth=0\r\nPCnumber=2\r\nCounter=1\r\nProdSite=1\r\n";
}

// One configuration: `slots` runners in a fresh folder under `root`.
Row RunGang(const Options& o, const std::string& runner, const fs::path& root, int slots,
            bool no_limit) {
  Row row;
  const fs::path dir = root / ((no_limit ? "free-" : "operator-") + std::to_string(slots));
  PrepareStation(dir, o.image_bytes);
  // A run takes one 10 ms poll per 119-byte block, or the module's time when longer; a slot
  // that takes ten times as long (and a minute more) hangs.
  const double block_s = std::max(0.01, std::atof(o.block_ms.c_str()) / 1000.0);
  const auto run_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      60.0 + 10.0 * block_s * static_cast<double>(o.image_bytes / 119 + 1)));

  Gang gang(slots, no_limit);
  if (!gang.Start(runner, dir, o.block_ms)) {
    std::fprintf(stderr, "gang_bench: cannot start the slots\n");
    row.ok = false;
    return row;
  }
  if (!gang.AwaitReady(Clock::now() + std::chrono::seconds(60))) {
    std::fprintf(stderr, "gang_bench: a slot did not start up\n");
    row.ok = false;
    gang.Stop();
    return row;
  }
  if (no_limit) {
    gang.StartAll(o.rounds);
    if (!gang.AwaitAll(o.rounds, Clock::now() + run_limit * o.rounds)) {
      std::fprintf(stderr, "gang_bench: a slot hung or died\n");
      row.ok = false;
    }
  } else {
    const int modules = o.rounds * slots + 1;
    for (int m = 0; m < modules && row.ok; ++m) {
      const size_t s = static_cast<size_t>(m % slots);
      if (!gang.AwaitIdle(s, Clock::now() + run_limit)) {
        std::fprintf(stderr, "gang_bench: slot %zu hung or died\n", s + 1);
        row.ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(o.handling_ms));
      gang.StartRun(s);
    }
    for (size_t s = 0; s < gang.size() && row.ok; ++s) {
      if (!gang.AwaitIdle(s, Clock::now() + run_limit)) {
        std::fprintf(stderr, "gang_bench: slot %zu hung or died\n", s + 1);
        row.ok = false;
      }
    }
  }
  row.ok &= gang.Stop();

  std::vector<Clock::time_point> starts, ends;
  for (size_t s = 0; s < gang.size(); ++s) {
    double cpu = 0, wall = 0;
    size_t done = 0;
    bool cpu_known = true;
    for (const Run& run : gang.slot(s).runs) {
      if (run.outcome.empty()) continue;
      ++done;
      starts.push_back(run.start);
      ends.push_back(run.end);
      if (run.outcome == "MODULE OK") {
        ++row.module_ok;
      } else {
        std::fprintf(stderr, "gang_bench: slot %zu: %s\n", s + 1, run.outcome.c_str());
        row.ok = false;
      }
      cpu_known &= run.cpu_start >= 0 && run.cpu_end >= 0;
      cpu += run.cpu_end - run.cpu_start;
      wall += Seconds(run.end - run.start);
    }
    row.modules += done;
    if (!cpu_known || done == 0) {
      std::fprintf(stderr, "gang_bench: slot %zu: %s\n", s + 1,
                   done == 0 ? "no run finished" : "no CPU time from /proc");
      row.ok = false;
      row.cpu_per_module.push_back(-1);
      row.core_share.push_back(-1);
      continue;
    }
    row.cpu_per_module.push_back(cpu / static_cast<double>(done));
    row.core_share.push_back(wall > 0 ? cpu / wall : 0);
  }
  if (ends.size() < 2) {
    row.ok = false;
    return row;
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  const double hours = no_limit ? Seconds(ends.back() - starts.front()) / 3600.0
                                : Seconds(ends.back() - ends.front()) / 3600.0;
  const double counted =
      no_limit ? static_cast<double>(ends.size()) : static_cast<double>(ends.size()) - 1;
  row.rate = hours > 0 ? counted / hours : 0;
  return row;
}

// "slot 1 0.12 s, slot 2 0.13 s" and the highest share.
void PrintCpu(const Row& row, bool share_target, bool* ok) {
  std::printf("    CPU per module:");
  double most = 0;
  for (size_t s = 0; s < row.cpu_per_module.size(); ++s) {
    if (row.cpu_per_module[s] < 0) {
      std::printf("%s slot %zu unknown", s == 0 ? "" : ",", s + 1);
      continue;
    }
    std::printf("%s slot %zu %.2f s", s == 0 ? "" : ",", s + 1, row.cpu_per_module[s]);
    most = std::max(most, row.core_share[s]);
  }
  std::printf("\n    share of a core per running slot: at most %.1f %%", most * 100.0);
  if (share_target) {
    const bool met = most <= kMostCoreShare;
    std::printf(" (target <= %.0f %%: %s)", kMostCoreShare * 100.0, met ? "ok" : "FAILED");
    *ok &= met;
  }
  std::printf("\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--short") == 0) {
    o->short_mode = true;
    o->handling_ms = 300;
    o->rounds = 2;
    o->image_bytes = 200 * 119;
    first = 2;
  }
  if (argc - first > 3) return false;
  if (argc > first) o->handling_ms = std::atoi(argv[first]);
  if (argc > first + 1) o->block_ms = argv[first + 1];
  if (argc > first + 2) o->rounds = std::atoi(argv[first + 2]);
  return o->handling_ms >= 0 && o->rounds >= 1 && std::atoi(o->block_ms.c_str()) >= 0 &&
         o->block_ms.find_first_not_of("0123456789") == std::string::npos && !o->block_ms.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // A slot that died shows as a closed pipe and a failed row, not as this program's end.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr, "usage: gang_bench [--short] [HANDLING_MS] [BLOCK_MS] [ROUNDS]\n");
    return 2;
  }
  const std::string runner = (fs::path(argv[0]).parent_path() / "slot_runner").string();
  std::string folder = (fs::temp_directory_path() / "brenvik-gang-bench.XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::fprintf(stderr, "gang_bench: cannot create a folder under %s\n",
                 fs::temp_directory_path().c_str());
    return 1;
  }
  const fs::path root = folder;
  // The adapter locks go to a private folder unless the caller names one.
  const char* locks = std::getenv("TALVANE_LOCK_DIR");
  if (locks == nullptr || locks[0] == '\0') {
    fs::create_directory(root / "locks");
    setenv("TALVANE_LOCK_DIR", (root / "locks").c_str(), 1);
  }
  const bool share_target = std::atoi(o.block_ms.c_str()) >= 5;
  bool all_ok = true;
  std::printf("gang: %s ms per image block, %zu-byte image%s; CPU from /proc, START to outcome\n",
              o.block_ms.c_str(), o.image_bytes, o.short_mode ? ", short" : "");

  const std::vector<int> operator_slots =
      o.short_mode ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 3, 5};
  const int operator_rounds = o.short_mode ? 1 : o.rounds;
  std::printf("one operator, %d ms handling per module, %d round%s per configuration:\n",
              o.handling_ms, operator_rounds, operator_rounds == 1 ? "" : "s");
  std::fflush(stdout);
  double one_slot = 0;
  for (const int slots : operator_slots) {
    Options limited = o;
    limited.rounds = operator_rounds;
    const Row row = RunGang(limited, runner, root, slots, false);
    if (slots == 1) one_slot = row.rate;
    bool ok = row.ok;
    std::printf("%d slot%s: %5.0f modules per hour (%zu modules, %zu MODULE OK), %.2f x one slot",
                slots, slots == 1 ? " " : "s", row.rate, row.modules, row.module_ok,
                one_slot > 0 ? row.rate / one_slot : 0.0);
    std::printf("%s\n", row.ok ? "" : " FAILED");
    PrintCpu(row, share_target, &ok);
    all_ok &= ok;
    std::fflush(stdout);
  }

  const std::vector<int> free_slots =
      o.short_mode ? std::vector<int>{1, 5} : std::vector<int>{1, 2, 3, 5};
  std::printf(
      "no operator limit (each slot's next module started as its run ends), %d rounds per "
      "slot:\n",
      o.rounds);
  std::fflush(stdout);
  one_slot = 0;
  for (const int slots : free_slots) {
    const Row row = RunGang(o, runner, root, slots, true);
    if (slots == 1) one_slot = row.rate;
    bool ok = row.ok;
    const double ratio = one_slot > 0 ? row.rate / one_slot : 0.0;
    std::printf("%d slot%s: %5.0f modules per hour (%zu modules, %zu MODULE OK), %.2f x one slot",
                slots, slots == 1 ? " " : "s", row.rate, row.modules, row.module_ok, ratio);
    if (slots > 1) {
      // A short run (one module per slot) times too little to judge the scaling by: it says
      // the figure and judges the outcomes and the CPU only.
      const bool met = ratio >= kLeastScaling * slots;
      std::printf(" (target >= %.1f x: %s)", kLeastScaling * slots,
                  met            ? "ok"
                  : o.short_mode ? "not met, not judged in the short mode"
                                 : "FAILED");
      if (!o.short_mode) ok &= met;
    }
    std::printf("%s\n", row.ok ? "" : " FAILED");
    PrintCpu(row, share_target, &ok);
    all_ok &= ok;
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (!all_ok) std::printf("gang_bench: a row FAILED\n");
  return all_ok ? 0 : 1;
}
