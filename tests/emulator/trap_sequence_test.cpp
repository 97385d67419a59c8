// The driver's worked sequences recorded twice: once at the bus seam (a recording bus over the
// emulated card), once from the hardware backend's real in/out instructions, trapped by the port
// trap and carried out on the same emulated card. Both must be the same, access by access.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/bus.h"
#include "driver/driver.h"
#include "driver/hardware_bus.h"
#include "emulator/card.h"
#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;

// One access as the trap logs it: "R 0x341 0x40".
std::string Access(char kind, uint16_t port, uint8_t value) {
  char line[32];
  std::snprintf(line, sizeof line, "%c 0x%03x 0x%02x", kind, port, value);
  return line;
}

class RecordingBus final : public talvane::Bus {
 public:
  explicit RecordingBus(talvane::Bus* inner) : inner_(inner) {}
  uint8_t Read(uint16_t port) override {
    const uint8_t v = inner_->Read(port);
    log.push_back(Access('R', port, v));
    return v;
  }
  void Write(uint16_t port, uint8_t value) override {
    inner_->Write(port, value);
    log.push_back(Access('W', port, value));
  }
  bool Claim(uint16_t base) override { return inner_->Claim(base); }
  std::vector<std::string> log;

 private:
  talvane::Bus* inner_;
};

struct Scenario {
  const char* name;
  const char* state;  // the card's state file
  bool send;          // after a reset, send AA BB CC
};

const Scenario kScenarios[] = {
    {"ProbeOfAnEmptyBus", "present = no\n", false},
    {"CleanReset", "identity =\n", false},
    {"SendAABBCC", "identity =\n", true},
};

// The scenario on whatever bus is attached: the probe and reset of Init_Module, then the send.
void Play(const Scenario& s) {
  uint32_t agreed = 0;
  talvane::InitModule(128, &agreed);
  if (s.send) {
    const uint8_t data[] = {0xAA, 0xBB, 0xCC};
    talvane::SendData(data, sizeof data);
  }
}

// Run in the trapped child: the hardware backend, nothing else.
TEST(TrapChild, Plays) {
  const char* which = std::getenv("TRAP_SCENARIO");
  if (which == nullptr) GTEST_SKIP() << "run by TrappedInstructions";
  talvane::HardwareBus hardware;
  ASSERT_TRUE(hardware.Acquire());
  talvane::AttachBus(&hardware);
  for (const Scenario& s : kScenarios) {
    if (std::string(which) == s.name) Play(s);
  }
}

// Run in the trapped child: a probe pinned to 0x340 sees the module of the state file as it is
// at each Init_Module, as the emulated backend does.
TEST(TrapChild, PinnedProbeSeesTheEditedStateFile) {
  const char* state = std::getenv("TALVANE_PORT_TRAP");
  if (std::getenv("TRAP_PINNED") == nullptr || state == nullptr) {
    GTEST_SKIP() << "run by TrappedInstructions";
  }
  talvane::HardwareBus hardware;
  ASSERT_TRUE(hardware.Acquire());
  talvane::AttachBus(&hardware);
  talvane::PinProbe(0x340);
  uint32_t agreed = 0;
  EXPECT_EQ(talvane::InitModule(128, &agreed), 1);  // no module in the slot
  std::ofstream(state, std::ios::trunc) << "identity =\n";
  EXPECT_EQ(talvane::InitModule(128, &agreed), 0);  // one inserted
  std::ofstream(state, std::ios::trunc) << "present = no\n";
  EXPECT_EQ(talvane::InitModule(128, &agreed), 1);  // pulled again
  talvane::PinProbe(0);
}

class TrappedInstructions : public ::testing::TestWithParam<Scenario> {};

TEST_P(TrappedInstructions, EqualTheSequenceAtTheBusSeam) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the port trap decodes x86-64 instructions only";
#elif defined(BRENVIK_SANITIZED)
  GTEST_SKIP() << "the port trap is not preloaded into sanitizer builds";
#else
  const Scenario& s = GetParam();
  const fs::path dir = FreshTestDir("talvane-trapseq-");
  const fs::path seam_state = dir / "seam.state", trap_state = dir / "trap.state";
  std::ofstream(seam_state) << s.state;
  std::ofstream(trap_state) << s.state;

  // At the bus seam.
  emulator::AdapterCard card;
  card.Open(seam_state.string());
  RecordingBus recording(&card);
  talvane::AttachBus(&recording);
  Play(s);
  talvane::AttachBus(nullptr);

  // From the trapped instructions, in a process without the right to real ports.
  const fs::path log = dir / "trap.log";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string preload = std::string("LD_PRELOAD=") + TRAP_LIBRARY;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TALVANE_PORT_TRAP", trap_state.c_str(), 1);
    setenv("TALVANE_PORT_TRAP_LOG", log.c_str(), 1);
    setenv("TRAP_SCENARIO", s.name, 1);
    // The trap goes into this test program only, once CAP_SYS_RAWIO is gone.
    execl("/usr/bin/setpriv", "setpriv", "--bounding-set", "-sys_rawio", "--inh-caps", "-sys_rawio",
          "/usr/bin/env", preload.c_str(), self.c_str(), "--gtest_filter=TrapChild.Plays", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> trapped;
  std::getline(in, line);
  EXPECT_EQ(line, "ioperm 0x300 0x84 1");
  while (std::getline(in, line)) trapped.push_back(line);

  EXPECT_EQ(trapped, recording.log);
  if (std::string(s.name) == "ProbeOfAnEmptyBus") {
    EXPECT_EQ(trapped.size(), 15u);
  }
  if (std::string(s.name) == "CleanReset") {
    // The command register's writes: RS, clear, SR, ... as the driver's own test has them.
    std::vector<std::string> commands;
    for (const std::string& a : trapped) {
      if (a.rfind("W 0x341 ", 0) == 0) commands.push_back(a.substr(8));
    }
    const std::vector<std::string> expected{"0x08", "0x00", "0x04", "0x00",
                                            "0x02", "0x03", "0x02", "0x00"};
    EXPECT_EQ(commands, expected);
  }
  if (std::string(s.name) == "SendAABBCC") {
    std::vector<std::string> data;
    for (const std::string& a : trapped) {
      if (a.rfind("W 0x340 ", 0) == 0) data.push_back(a.substr(8));
    }
    ASSERT_GE(data.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(data.end() - 3, data.end()),
              (std::vector<std::string>{"0xaa", "0xbb", "0xcc"}));
  }
  fs::remove_all(dir);
#endif
}

TEST(TrappedPinnedProbe, SeesTheStateFileEditedBetweenTwoInits) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the port trap decodes x86-64 instructions only";
#elif defined(BRENVIK_SANITIZED)
  GTEST_SKIP() << "the port trap is not preloaded into sanitizer builds";
#else
  const fs::path dir = FreshTestDir("talvane-trappin-");
  const fs::path state = dir / "trap.state";
  std::ofstream(state) << "present = no\n";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string preload = std::string("LD_PRELOAD=") + TRAP_LIBRARY;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TALVANE_PORT_TRAP", state.c_str(), 1);
    setenv("TRAP_PINNED", "1", 1);
    execl("/usr/bin/setpriv", "setpriv", "--bounding-set", "-sys_rawio", "--inh-caps", "-sys_rawio",
          "/usr/bin/env", preload.c_str(), self.c_str(),
          "--gtest_filter=TrapChild.PinnedProbeSeesTheEditedStateFile", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(dir);
#endif
}

// The log named by TALVANE_PORT_TRAP_LOG: a FIFO, a link or a missing folder never hangs the
// program before main nor goes unsaid; the program runs on without a log.
TEST(TrapLog, OpenedWithoutBlockingOrLinksAndItsFailureSaid) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the port trap decodes x86-64 instructions only";
#elif defined(BRENVIK_SANITIZED)
  GTEST_SKIP() << "the port trap is not preloaded into sanitizer builds";
#else
  const fs::path dir = FreshTestDir("talvane-traplog-");
  const fs::path state = dir / "trap.state";
  std::ofstream(state) << "clock = virtual\n";
  std::ofstream(dir / "other.txt") << "someone else's\n";
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool logged;  // a log file is written
  };
  const Case cases[] = {
      {"regular file", [&] { return dir / "trap.log"; }, true},
      {"FIFO without a reader",
       [&] {
         mkfifo((dir / "fifo").c_str(), 0644);
         return dir / "fifo";
       },
       false},
      {"symbolic link",
       [&] {
         fs::create_symlink(dir / "other.txt", dir / "link.log");
         return dir / "link.log";
       },
       false},
      {"missing folder", [&] { return dir / "none" / "trap.log"; }, false},
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string preload = std::string("LD_PRELOAD=") + TRAP_LIBRARY;
  for (const Case& c : cases) {
    const fs::path log = c.make();
    const fs::path err = dir / "stderr.txt";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
      alarm(20);  // a hang ends as SIGALRM, not as a stuck test
      setenv("TALVANE_PORT_TRAP", state.c_str(), 1);
      setenv("TALVANE_PORT_TRAP_LOG", log.c_str(), 1);
      unsetenv("TRAP_SCENARIO");
      execl("/usr/bin/setpriv", "setpriv", "--bounding-set", "-sys_rawio", "--inh-caps",
            "-sys_rawio", "/usr/bin/env", preload.c_str(), self.c_str(),
            "--gtest_filter=TrapChild.Plays", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    std::ifstream in(err);
    std::string line;
    int said = 0;
    while (std::getline(in, line)) said += line.rfind("talvane port trap: no log written", 0) == 0;
    EXPECT_EQ(said, c.logged ? 0 : 1) << c.name;
    if (c.logged) {
      EXPECT_TRUE(fs::is_regular_file(log)) << c.name;
    }
  }
  std::ifstream other(dir / "other.txt");
  std::string content;
  std::getline(other, content);
  EXPECT_EQ(content, "someone else's");
  fs::remove_all(dir);
#endif
}

INSTANTIATE_TEST_SUITE_P(Worked, TrappedInstructions, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
