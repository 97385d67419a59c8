// Modules per hour of a gang station: 1, 2, 3 and 5 slots, each a real headless station on its
// own emulated adapter, the module taking BLOCK_MS per image block of a 166 600-byte image, and
// one operator who needs HANDLING_MS per module (take the finished module out, insert the next,
// press START) and serves the slots in turn, waiting for a slot whose run is not done yet.
// The rate is taken between the first and the last completed module of each configuration, as
// each run's outcome arrives.
// Usage: gang_bench [HANDLING_MS=8000] [BLOCK_MS=5] [ROUNDS=3]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Slot {
  pid_t pid = 0;
  FILE* to = nullptr;    // the runner's standard input
  FILE* from = nullptr;  // its standard output
  bool running = false;
  std::thread reader;  // timestamps each outcome line as it arrives
  std::atomic<int> finished{0};
};

int main(int argc, char** argv) {
  const int handling_ms = argc > 1 ? std::atoi(argv[1]) : 8000;
  const std::string block_ms = argc > 2 ? argv[2] : "5";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string runner = (fs::path(argv[0]).parent_path() / "slot_runner").string();
  std::printf(
      "gang: %d ms operator handling per module, %s ms per image block, 166600-byte "
      "image, %d rounds per configuration\n",
      handling_ms, block_ms.c_str(), rounds);
  double one_slot = 0;
  for (const int slots : {1, 2, 3, 5}) {
    const fs::path dir =
        fs::temp_directory_path() / ("brenvik-gang-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "config" / "brenvik");
    std::vector<char> image(166600);
    unsigned checksum = 0;
    for (size_t i = 0; i < image.size(); ++i) {
      image[i] = static_cast<char>((i * 31 + 7) ^ (i >> 9));
      checksum ^= static_cast<unsigned char>(image[i]);
    }
    std::ofstream(dir / "fw.bin", std::ios::binary).write(image.data(), image.size());
    std::ofstream(dir / "config" / "brenvik" / "osm106.ini", std::ios::binary)
        << "[SECTION]\r\nBinary=fw.bin\r\nChecksumBin=" << checksum
        << "\r\n[INFO]\r\nMonth=0\r\nPCnumber=2\r\nCounter=1\r\nProdSite=1\r\n";

    std::vector<Slot> gang(slots);
    std::mutex lock;
    std::vector<Clock::time_point> done;
    int ok = 0;
    for (int s = 0; s < slots; ++s) {
      int in[2], out[2];
      // Close-on-exec: no other slot may hold this slot's pipes open.
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 1;
      const pid_t child = fork();
      if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        const std::string number = std::to_string(s + 1);
        execl(runner.c_str(), runner.c_str(), dir.c_str(), number.c_str(), block_ms.c_str(),
              nullptr);
        _exit(127);
      }
      close(in[0]);
      close(out[1]);
      Slot& slot = gang[s];
      slot.pid = child;
      slot.to = fdopen(in[1], "w");
      slot.from = fdopen(out[0], "r");
      slot.reader = std::thread([&slot, &lock, &done, &ok] {
        char line[64];
        while (std::fgets(line, sizeof line, slot.from) != nullptr) {
          const auto now = Clock::now();
          std::lock_guard<std::mutex> hold(lock);
          done.push_back(now);
          ok += std::string(line) == "MODULE OK\n";
          ++slot.finished;
        }
      });
    }

    // The operator waits at a slot whose run is not over yet.
    auto wait_for = [&](Slot& s, int runs_started) {
      while (s.running && s.finished < runs_started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      s.running = false;
    };
    std::vector<int> started(slots, 0);
    const int modules = rounds * slots + 1;
    for (int m = 0; m < modules; ++m) {
      Slot& s = gang[m % slots];
      wait_for(s, started[m % slots]);
      std::this_thread::sleep_for(std::chrono::milliseconds(handling_ms));
      std::fputs("S\n", s.to);
      std::fflush(s.to);
      s.running = true;
      ++started[m % slots];
    }
    for (int s = 0; s < slots; ++s) wait_for(gang[s], started[s]);
    for (Slot& s : gang) {
      std::fclose(s.to);
      waitpid(s.pid, nullptr, 0);
      s.reader.join();
      std::fclose(s.from);
    }
    std::sort(done.begin(), done.end());
    const double hours = std::chrono::duration<double>(done.back() - done.front()).count() / 3600.0;
    const double rate = (static_cast<double>(done.size()) - 1) / hours;
    if (slots == 1) one_slot = rate;
    std::printf("%d slot%s: %5.0f modules per hour (%zu modules, %d MODULE OK), %.2f x one slot\n",
                slots, slots == 1 ? " " : "s", rate, done.size(), ok, rate / one_slot);
    std::fflush(stdout);
    fs::remove_all(dir);
  }
  return 0;
}
