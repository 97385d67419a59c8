// The emulated card and module driven through libtalvane.so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Talvane.h"
#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so a
// content check on a missing file fails instead of throwing.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A request block: NAD, PCB, LEN, body, check byte.
std::vector<uint8_t> Block(const std::vector<uint8_t>& body) {
  // The request block starts with NAD 0x12 and PCB 0x01, then LEN as the body's size cut to one
  // byte; every body built here stays under 256 bytes. Example: the read-identity body 80 60 00 00
  // 00 gives a 9-byte block.
  std::vector<uint8_t> f{0x12, 0x01, static_cast<uint8_t>(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  // The check byte is the XOR of NAD, PCB, LEN and every body byte, taken before it is appended.
  // For the read-identity block: 0x12^0x01=0x13, ^0x80=0x93, ^0x60=0xF3, so the block ends in
  // 0xF3.
  uint8_t lrc = 0;
  for (uint8_t b : f) lrc ^= b;
  f.push_back(lrc);
  return f;
}

// One exchange's outcome. `result` is Order_Module's return. `bytes` holds the reply block only
// when that result is 0, and is empty otherwise.
struct Reply {
  uint8_t result;
  std::vector<uint8_t> bytes;
};

class EmulatedModule : public ::testing::Test {
 protected:
  // Each test gets a folder of its own, and TALVANE_ADAPTER points the library at an emulated
  // module whose state file is `state_`. The file itself is created by the test or by a read-write
  // Init_Module.
  void SetUp() override {
    dir_ = FreshTestDir("talvane-emu-");
    state_ = dir_ / "module.state";
    setenv("TALVANE_ADAPTER", ("emulator:" + state_.string()).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TALVANE_ADAPTER");
    fs::remove_all(dir_);
  }
  void WriteState(const std::string& text) { std::ofstream(state_) << "clock = virtual\n" << text; }
  // The driver uses one 512-byte buffer for the request going in and the reply coming out.
  // `length` goes in as the request's size and comes back as the reply's size.
  Reply Exchange(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> buffer(512, 0);
    std::copy(request.begin(), request.end(), buffer.begin());
    uint32_t length = static_cast<uint32_t>(request.size());
    const uint8_t r = Order_Module(buffer.data(), &length);
    // A failed exchange keeps no bytes, so callers must check `result` before indexing `bytes`.
    if (r != 0) return {r, {}};
    return {r, std::vector<uint8_t>(buffer.begin(), buffer.begin() + length)};
  }
  // Uses EXPECT rather than ASSERT so it can still return the agreed size, which callers compare
  // against values such as 64 or 128.
  uint32_t Init() {
    uint32_t agreed = 0;
    EXPECT_EQ(Init_Module(128, &agreed), 0);
    return agreed;
  }
  // Read identity: class 0x80, instruction 0x60, P1 and P2 zero, and a final 0.
  static std::vector<uint8_t> ReadIdentityRequest() { return Block({0x80, 0x60, 0, 0, 0}); }
  static std::vector<uint8_t> WriteIdentityRequest(const std::vector<uint8_t>& record) {
    // Write identity: class 0x80, instruction 0x50. It then sends two bytes, each equal to the
    // record's size plus one, followed by the record. A 4-byte record gives 80 50 00 00 05 05 and
    // then the record.
    std::vector<uint8_t> body{0x80,
                              0x50,
                              0,
                              0,
                              static_cast<uint8_t>(record.size() + 1),
                              static_cast<uint8_t>(record.size() + 1)};
    body.insert(body.end(), record.begin(), record.end());
    return Block(body);
  }
  // Image block: P2 carries the position. The tests send 0x01 for a first block, 0x00 for a
  // following one and 0x02 for the last. The next byte is the data length, cut to one byte.
  static std::vector<uint8_t> ImageBlock(uint8_t position, const uint8_t* data, size_t n) {
    std::vector<uint8_t> body{0x80, 0xFF, 0x00, position, static_cast<uint8_t>(n)};
    body.insert(body.end(), data, data + n);
    return Block(body);
  }
  // A test may move `state_` into a subfolder. TearDown removes the whole of `dir_`, so no extra
  // cleanup is needed.
  fs::path dir_, state_;
};

// The agreed size is the smaller of the state file's buffer_size and the maximum passed to
// Init_Module. Example: base 0x340 offers 64 against 128 and agrees on 64, while 0x360 offers 128
// and agrees on 128.
TEST_F(EmulatedModule, FoundAtEachBaseAndAgreesTheSize) {
  struct Case {
    const char* base;
    uint32_t offered, maximum, agreed;
  };
  const Case cases[] = {{"0x300", 1024, 128, 128},
                        {"0x320", 1024, 128, 128},
                        {"0x340", 64, 128, 64},
                        {"0x360", 128, 128, 128},
                        {"0x380", 1024, 128, 128}};
  for (const Case& c : cases) {
    // The file is rewritten for each case. Init_Module is called again without a teardown, so each
    // case starts from a fresh read of the state file.
    WriteState(std::string("base = ") + c.base + "\nbuffer_size = " + std::to_string(c.offered) +
               "\n");
    uint32_t agreed = 0;
    EXPECT_EQ(Init_Module(c.maximum, &agreed), 0) << c.base;
    EXPECT_EQ(agreed, c.agreed) << c.base;
    EXPECT_EQ(Exchange(ReadIdentityRequest()).result, 0) << c.base;
  }
}

// With no state file, a read-write Init_Module creates one with base 0x340 and buffer_size 1024.
// It agrees on 128, the smaller of 1024 and 128.
TEST_F(EmulatedModule, MissingStateFileIsCreatedWithDefaults) {
  uint32_t agreed = 0;
  EXPECT_EQ(Init_Module(128, &agreed), 0);
  EXPECT_EQ(agreed, 128u);
  const std::string text = ReadText(state_);
  EXPECT_NE(text.find("base = 0x340"), std::string::npos);
  EXPECT_NE(text.find("buffer_size = 1024"), std::string::npos);
}

// "present = no" is an absent adapter: Init_Module gives 1, and a later 9-byte Order_Module also
// gives 1.
TEST_F(EmulatedModule, AbsentModuleFailsInit) {
  WriteState("present = no\n");
  uint32_t agreed = 0;
  EXPECT_EQ(Init_Module(128, &agreed), 1);
  std::vector<uint8_t> buffer(512, 0);
  uint32_t length = 9;
  EXPECT_EQ(Order_Module(buffer.data(), &length), 1);
}

TEST_F(EmulatedModule, IdentityWrittenIsReadBackAndSurvivesInTheStateFile) {
  WriteState("");
  Init();
  auto reply = Exchange(ReadIdentityRequest());
  ASSERT_EQ(reply.result, 0);
  // bytes[2] is the reply's LEN. A value of 2 means the reply carries only the two status bytes.
  EXPECT_EQ(reply.bytes[2], 2);  // no identity: a status word only
  const std::vector<uint8_t> record{0x01, 0x09, 'D', 'V', '1', '2', '9', '9', '2', '5', '7'};
  reply = Exchange(WriteIdentityRequest(record));
  ASSERT_EQ(reply.result, 0);
  // With LEN 2, bytes[3] is SW1, and 0x90 accepts the write. The next check shows the record
  // stored as hex bytes in the state file.
  EXPECT_EQ(reply.bytes[3], 0x90);
  EXPECT_NE(ReadText(state_).find("identity = 01 09 44 56 31 32 39 39 32 35 37"),
            std::string::npos);

  // A later process reads it back from the state file, once this one has turned to another
  // adapter (one process per adapter).
  const std::string adapter = getenv("TALVANE_ADAPTER");
  // Moves this process to another state file so that the first one is free. The re-executed child
  // must be able to claim the first adapter, and SecondProcess shows that a held adapter is
  // refused.
  setenv("TALVANE_ADAPTER", ("emulator:" + (dir_ / "other.state").string()).c_str(), 1);
  uint32_t other_agreed = 0;
  ASSERT_EQ(Init_Module(128, &other_agreed), 0);
  setenv("TALVANE_ADAPTER", adapter.c_str(), 1);
  // The child re-runs this test binary limited to LaterProcess.ReadsTheStoredIdentity. It inherits
  // the restored TALVANE_ADAPTER and sets TALVANE_LATER_PROCESS so that test runs instead of
  // skipping. Exit code 127 means exec failed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TALVANE_LATER_PROCESS", "1", 1);
    execl("/proc/self/exe", "emulator_integration_tests",
          "--gtest_filter=LaterProcess.ReadsTheStoredIdentity", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's exit status is its gtest outcome, so 0 means every check in LaterProcess passed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the later process did not read the identity back";

  // Another run of this process, the module read afresh from its state file at the reset.
  Init();
  reply = Exchange(ReadIdentityRequest());
  ASSERT_EQ(reply.result, 0);
  // 18 bytes: NAD, PCB, LEN and the 0x0C byte (4), then the 11-byte record, SW1 and SW2 (2), and
  // the check byte (1). LEN is 14 = 1 + 11 + 2.
  ASSERT_EQ(reply.bytes.size(), 4u + 1 + 11 + 2);
  EXPECT_EQ(reply.bytes[2], 14);
  EXPECT_EQ(reply.bytes[3], 0x0C);
  EXPECT_EQ(std::vector<uint8_t>(reply.bytes.begin() + 4, reply.bytes.begin() + 15), record);
  EXPECT_EQ(reply.bytes[15], 0x90);
  EXPECT_EQ(reply.bytes[16], 0x00);
}

// The module writes only inside its state file's folder: an image_file elsewhere makes the
// state file malformed (one line, an absent adapter), and nothing is written outside.
TEST_F(EmulatedModule, ImageFileOutsideTheStateFilesFolderIsRefused) {
  // The state file goes one level down so that ".." and the planted link "up" both lead to `dir_`,
  // which lies outside the state file's folder.
  fs::create_directories(dir_ / "inner");
  state_ = dir_ / "inner" / "module.state";
  setenv("TALVANE_ADAPTER", ("emulator:" + state_.string()).c_str(), 1);
  fs::create_symlink(dir_, dir_ / "inner" / "up");
  struct Case {
    std::string image_file;
    bool accepted;
  };
  // Only a plain name, or an absolute path into the state file's own folder, is accepted.
  // "sub/../inside2.img" is refused even though it would resolve inside, and "up/…" is refused
  // because it passes through a link.
  const Case cases[] = {
      {"../outside.img", false},
      {(dir_ / "elsewhere").string(), false},
      {"up/outside.img", false},
      {"/etc/passwd", false},
      {"..", false},
      {"inside.img", true},
      {(dir_ / "inner" / "abs.img").string(), true},
      {"sub/../inside2.img", false},
  };
  for (const Case& c : cases) {
    WriteState("image_file = " + c.image_file + "\n");
    ::testing::internal::CaptureStderr();
    uint32_t agreed = 0;
    EXPECT_EQ(Init_Module(128, &agreed), c.accepted ? 0 : 1) << c.image_file;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.accepted) {
      // A refused name gives exactly one stderr line, naming the state file and the key.
      // Init_Module then gives 1.
      EXPECT_NE(err.find(state_.string() + ": key 'image_file'"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  // A whole image with an accepted name lands there, and nothing lands outside.
  WriteState("image_file = inside.img\n");
  Init();
  const uint8_t data[3] = {1, 2, 3};
  // A first block (0x01) and a last one (0x02) make a whole image. The saved file is their data
  // joined, 01 02 03 01 02 03.
  ASSERT_EQ(Exchange(ImageBlock(0x01, data, 3)).result, 0);
  ASSERT_EQ(Exchange(ImageBlock(0x02, data, 3)).result, 0);
  EXPECT_EQ(ReadText(dir_ / "inner" / "inside.img"), std::string("\1\2\3\1\2\3"));
  EXPECT_FALSE(fs::exists(dir_ / "outside.img"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// Links planted at the temporary names the emulation once used, or at the final image name,
// are never followed.
TEST_F(EmulatedModule, PlantedLinksAtWriteBackNamesAreUntouched) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  // These four names are links to `victim`. After both write-backs, `victim` must still read
  // "precious"; the image and the identity land at their own names.
  for (const std::string name : {"module.state.tmp", "module.state.image.tmp", ".module.state.tmp",
                                 ".module.state.image.tmp"}) {
    fs::create_symlink(victim, dir_ / name);
  }
  WriteState("");
  Init();
  const std::vector<uint8_t> record{0x01, 0x02, 'D', 'V'};
  ASSERT_EQ(Exchange(WriteIdentityRequest(record)).result, 0);
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(Exchange(ImageBlock(0x01, data, 3)).result, 0);
  ASSERT_EQ(Exchange(ImageBlock(0x02, data, 3)).result, 0);
  EXPECT_EQ(ReadText(state_.string() + ".image"), std::string("\1\2\3\1\2\3"));
  EXPECT_NE(ReadText(state_).find("identity = 01 02 44 56"), std::string::npos);
  // A link at the final image name: the image is not saved through it.
  fs::remove(state_.string() + ".image");
  // With a link at the final image name, the exchanges still give result 0. The save is refused
  // with a stderr line, and both the link and its target stay as they were.
  fs::create_symlink(victim, state_.string() + ".image");
  Init();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(Exchange(ImageBlock(0x01, data, 3)).result, 0);
  ASSERT_EQ(Exchange(ImageBlock(0x02, data, 3)).result, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot save the image"), std::string::npos) << err;
  EXPECT_EQ(ReadText(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(state_.string() + ".image"));
}

// A state file that is no regular file of a sane size never hangs a run: one line, an absent
// adapter, at once.
TEST_F(EmulatedModule, StateFileThatIsNoRegularFileIsAnAbsentAdapter) {
  struct Case {
    const char* name;
    // Builds a state file that is not a regular file of a sane size. It returns whether that setup
    // succeeded, so a failed mkfifo or symlink stops the case early.
    bool (*make)(const fs::path& state);
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0; }},
      {"link to a FIFO",
       [](const fs::path& p) {
         const fs::path fifo = p.parent_path() / "fifo";
         return mkfifo(fifo.c_str(), 0644) == 0 && symlink(fifo.c_str(), p.c_str()) == 0;
       }},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
      {"/dev/zero", [](const fs::path& p) { return symlink("/dev/zero", p.c_str()) == 0; }},
      {"20 MiB",
       [](const fs::path& p) {
         // 20u << 20 is 20,971,520 '#' bytes after a valid first line. The refusal rests on the
         // size alone.
         std::ofstream(p) << "clock = virtual\n" << std::string(20u << 20, '#');
         return true;
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(c.make(state_)) << c.name;
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    uint32_t agreed = 0;
    EXPECT_EQ(Init_Module(128, &agreed), 1) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The 2-second bound covers reading a FIFO with no writer or /dev/zero. Without a prompt
    // refusal, such a read would block or run on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    EXPECT_NE(err.find(state_.string() + ": cannot read the state file"), std::string::npos)
        << c.name << ": " << err;
  }
}

// A module with its own processing time: no reply to an image block or an identity write before
// that much real time has passed, and every exchange still succeeds.
TEST_F(EmulatedModule, ProcessingTimeDelaysTheReplies) {
  // "clock = real" makes block_ms and identity_write_ms real waits. The read identity has no wait
  // set, so its reply is expected in under 25 ms.
  std::ofstream(state_) << "clock = real\nblock_ms = 25\nidentity_write_ms = 40\n";
  Init();
  auto timed = [&](const std::vector<uint8_t>& request) {
    const auto start = std::chrono::steady_clock::now();
    const Reply r = Exchange(request);
    EXPECT_EQ(r.result, 0);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(timed(ReadIdentityRequest()), std::chrono::milliseconds(25));
  EXPECT_GE(timed(WriteIdentityRequest({0x01, 0x02, 'D', 'V'})), std::chrono::milliseconds(40));
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_GE(timed(ImageBlock(0x01, data, 3)), std::chrono::milliseconds(25));
  EXPECT_GE(timed(ImageBlock(0x02, data, 3)), std::chrono::milliseconds(25));
  EXPECT_EQ(ReadText(state_.string() + ".image"), std::string("\1\2\3\1\2\3"));
}

// A second process on an adapter that this one drives gets 1, and one line that names the
// adapter and this process; the module is not touched.
TEST_F(EmulatedModule, SecondProcessOnTheSameAdapterIsRefused) {
  WriteState("");
  Init();
  const std::string before = ReadText(state_);
  const fs::path err = dir_ / "second.err";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's stderr goes to a file so the parent can read the refusal line after waitpid.
    freopen(err.c_str(), "w", stderr);
    setenv("TALVANE_SECOND_PROCESS", "1", 1);
    execl("/proc/self/exe", "emulator_integration_tests",
          "--gtest_filter=SecondProcess.IsRefusedTheAdapter", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string line = ReadText(err);
  // The line must name this process's pid, which the child sees as its getppid().
  EXPECT_NE(line.find("adapter emulator:" + state_.string() + " is in use by process " +
                      std::to_string(getpid())),
            std::string::npos)
      << line;
  // The refused child leaves the state file byte for byte as it was.
  EXPECT_EQ(ReadText(state_), before);
  // This process still drives it.
  EXPECT_EQ(Exchange(ReadIdentityRequest()).result, 0);
}

// Runs only when re-executed by SecondProcessOnTheSameAdapterIsRefused. Claim_Adapter gives 1 and
// reports the parent as the holder, and every later call also gives 1.
TEST(SecondProcess, IsRefusedTheAdapter) {
  if (getenv("TALVANE_SECOND_PROCESS") == nullptr) GTEST_SKIP() << "run by another test";
  // Refused from its start too, with the holder named.
  uint32_t holder = 0;
  EXPECT_EQ(Claim_Adapter(&holder), 1);
  EXPECT_EQ(holder, static_cast<uint32_t>(getppid()));
  uint32_t agreed = 0;
  EXPECT_EQ(Init_Module(128, &agreed), 1);
  std::vector<uint8_t> buffer(512, 0);
  uint32_t length = 9;
  EXPECT_EQ(Order_Module(buffer.data(), &length), 1);
}

// Run only as the later process of the test above (TALVANE_ADAPTER is inherited from it).
TEST(LaterProcess, ReadsTheStoredIdentity) {
  if (getenv("TALVANE_LATER_PROCESS") == nullptr) GTEST_SKIP() << "run by another test";
  uint32_t agreed = 0;
  ASSERT_EQ(Init_Module(128, &agreed), 0);
  std::vector<uint8_t> buffer(512, 0);
  const auto request = Block({0x80, 0x60, 0, 0, 0});
  std::copy(request.begin(), request.end(), buffer.begin());
  uint32_t length = static_cast<uint32_t>(request.size());
  ASSERT_EQ(Order_Module(buffer.data(), &length), 0);
  // buffer[3] is the 0x0C byte. The record starts at buffer[4] with 01 09, so its text "DV1299257"
  // occupies buffer[6] to buffer[14].
  EXPECT_EQ(buffer[3], 0x0C);
  EXPECT_EQ(std::string(buffer.begin() + 6, buffer.begin() + 15), "DV1299257");
}

// A lock folder that cannot be used refuses the adapter: result 1 and one line that says why;
// no lock is taken in any other folder, and the module is not touched.
TEST_F(EmulatedModule, UnusableLockFolderRefusesTheAdapterWithoutFallback) {
  struct Case {
    const char* name;
    std::string folder;
    const char* said;
  };
  const fs::path file = dir_ / "a-file";
  std::ofstream(file) << "x";
  fs::create_directory(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  const Case cases[] = {
      {"missing", (dir_ / "missing").string(), "does not exist"},
      {"a file", file.string(), "is not a folder"},
      {"a link to a folder", (dir_ / "link").string(), "is a link"},
      {"relative", "locks", "is not an absolute path"},
  };
  // An unset TALVANE_LOCK_DIR is saved as an empty string and set back to that value. The closing
  // Init must succeed with it.
  const std::string saved = getenv("TALVANE_LOCK_DIR") ? getenv("TALVANE_LOCK_DIR") : "";
  // Lists the "talvane-*.lock" names in /tmp and /run/lock. A folder that cannot be read gives an
  // empty iteration through the error_code, not an exception.
  auto lock_files = [] {
    std::string names;
    for (const char* dir : {"/tmp", "/run/lock"}) {
      std::error_code ignored;
      for (const auto& e : fs::directory_iterator(dir, ignored)) {
        const std::string name = e.path().filename().string();
        // The size check keeps substr from running on names shorter than ".lock".
        if (name.rfind("talvane-", 0) == 0 && name.size() > 5 &&
            name.substr(name.size() - 5) == ".lock") {
          names += e.path().string() + " ";
        }
      }
    }
    return names;
  };
  // Comparing this list before and after all cases shows that no refused folder led to a lock
  // taken elsewhere.
  const std::string locks_before = lock_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState("identity =\n");
    const std::string before = ReadText(state_);
    setenv("TALVANE_LOCK_DIR", c.folder.c_str(), 1);
    testing::internal::CaptureStderr();
    uint32_t agreed = 0;
    EXPECT_EQ(Init_Module(128, &agreed), 1);
    // `holder` starts at 99 so the check proves that Claim_Adapter writes 0 when the refusal comes
    // from the lock folder rather than from another process.
    uint32_t holder = 99;
    EXPECT_EQ(Claim_Adapter(&holder), 1);
    EXPECT_EQ(holder, 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // The expected line joins the adapter, the folder as given and the reason. For "relative" it
    // reads "…the lock folder locks is not an absolute path".
    const std::string line = "talvane: adapter emulator:" + state_.string() +
                             " refused: the lock folder " + c.folder + " " + c.said;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(ReadText(state_), before);
  }
  EXPECT_EQ(lock_files(), locks_before);
  setenv("TALVANE_LOCK_DIR", saved.c_str(), 1);
  // With its own folder back, the adapter is this process's again.
  EXPECT_EQ(Init(), 128u);
}

TEST_F(EmulatedModule, ImageDownloadedBlockByBlockLandsByteIdentical) {
  WriteState("");
  Init();
  // 119 * 5 + 37 = 632 bytes, filled with the pattern i*7+3 cut to a byte.
  std::vector<uint8_t> image(119 * 5 + 37);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  size_t pos = 0;
  ASSERT_EQ(Exchange(ImageBlock(0x01, image.data(), 119)).bytes[3], 0x90);
  pos = 119;
  // After the first block pos is 119. Following blocks are sent at 119, 238, 357 and 476, leaving
  // pos at 595 with 37 bytes. That gives 1 + 4 + 1 = 6 blocks, as image_blocks checks.
  while (image.size() - pos >= 119) {
    auto r = Exchange(ImageBlock(0x00, image.data() + pos, 119));
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.bytes[3], 0x90);
    pos += 119;
  }
  auto r = Exchange(ImageBlock(0x02, image.data() + pos, image.size() - pos));
  ASSERT_EQ(r.bytes[3], 0x90);
  const std::string saved = ReadText(state_.string() + ".image");
  EXPECT_EQ(saved, std::string(image.begin(), image.end()));
  uint32_t x = 0;
  // XOR of every image byte, written in decimal as the state file's image_xor.
  for (uint8_t b : image) x ^= b;
  const std::string text = ReadText(state_);
  EXPECT_NE(text.find("image_bytes = " + std::to_string(image.size())), std::string::npos);
  EXPECT_NE(text.find("image_blocks = 6"), std::string::npos);
  EXPECT_NE(text.find("image_xor = " + std::to_string(x)), std::string::npos);
}

// One fault armed by a state-file key; the key's value 2 makes it hit the second request. A field
// of -1 skips that check on the reply.
struct FaultCase {
  const char* name;
  const char* key;          // hits request 2
  uint8_t second_result;    // driver result of request 2
  int second_status_byte3;  // reply byte 3, or -1 when no reply
  int second_len;           // reply LEN, or -1
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public EmulatedModule, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, EachFaultGivesItsDriverResult) {
  const FaultCase& c = GetParam();
  WriteState(std::string(c.key) + "\n");
  Init();
  ASSERT_EQ(Exchange(ReadIdentityRequest()).result, 0);  // request 1 is untouched
  const uint8_t data[119] = {};
  // IdentityLen1 sends a read identity as request 2. Every other case sends a 119-byte first image
  // block.
  const auto request =
      std::string(c.name) == "IdentityLen1" ? ReadIdentityRequest() : ImageBlock(0x01, data, 119);
  auto reply = Exchange(request);
  EXPECT_EQ(reply.result, c.second_result);
  if (c.second_status_byte3 >= 0) {
    ASSERT_GE(reply.bytes.size(), 4u);
    EXPECT_EQ(reply.bytes[3], c.second_status_byte3);
  }
  if (c.second_len >= 0) {
    EXPECT_EQ(reply.bytes[2], c.second_len);
  }
}

// Driver results: 4 for a write error, no reply or endless busy; 1 for removal. A refused block
// and a length-1 identity reply are both result 0, told apart by SW1 0x65 with LEN 2 and SW1 0x6A
// with LEN 1. Three busy polls and 50 reply polls still end in 0x90.
INSTANTIATE_TEST_SUITE_P(
    Keys, Faults,
    ::testing::Values(FaultCase{"WriteError", "fault_write_error = 2", 4, -1, -1},
                      FaultCase{"NoReply", "fault_no_reply = 2", 4, -1, -1},
                      FaultCase{"BusyForEver", "fault_busy = 2", 4, -1, -1},
                      FaultCase{"RefusedBlock", "fault_refuse_block = 2", 0, 0x65, 2},
                      FaultCase{"Removal", "fault_remove = 2", 1, -1, -1},
                      FaultCase{"IdentityLen1", "fault_identity_len1 = 2", 0, 0x6A, 1},
                      FaultCase{"SlowButInTime", "busy_polls = 3\nreply_polls = 50", 0, 0x90, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// With 1000 busy polls even request 1 ends in result 4, whereas the 3 polls of SlowButInTime still
// succeed.
TEST_F(EmulatedModule, BusyForEverFailsEvenTheFirstRequest) {
  WriteState("busy_polls = 1000\n");
  Init();
  EXPECT_EQ(Exchange(ReadIdentityRequest()).result, 4);
}

// "fault_remove = 1" hits request 1 and gives result 1. The module stays unusable until a new
// Init_Module reads a state file without the fault.
TEST_F(EmulatedModule, RemovedModuleComesBackAtTheNextInit) {
  WriteState("fault_remove = 1\n");
  Init();
  EXPECT_EQ(Exchange(ReadIdentityRequest()).result, 1);
  std::vector<uint8_t> buffer(512, 0);
  uint32_t length = 9;
  EXPECT_EQ(Order_Module(buffer.data(), &length), 1);  // not usable until the next Init
  WriteState("");
  Init();
  EXPECT_EQ(Exchange(ReadIdentityRequest()).result, 0);
}

TEST_F(EmulatedModule, RequestLongerThanTheAgreedSizeIsAWriteError) {
  WriteState("buffer_size = 64\n");
  EXPECT_EQ(Init(), 64u);
  const uint8_t data[119] = {};
  // 5 header bytes + 119 data bytes + 4 block bytes make 128, more than the agreed 64, so the
  // exchange gives 4.
  EXPECT_EQ(Exchange(ImageBlock(0x01, data, 119)).result, 4);
  // The module is still usable for a request that fits.
  EXPECT_EQ(Exchange(ReadIdentityRequest()).result, 0);
}

TEST_F(EmulatedModule, MalformedRequestsAreAnsweredWithAnErrorStatusWord) {
  WriteState("");
  Init();
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint8_t sw1;
  };
  auto bad_check = ReadIdentityRequest();
  bad_check.back() ^= 0x01;
  auto bad_len = ReadIdentityRequest();
  // LEN claims 6 bytes while the body is 5, so the block disagrees with its own length.
  bad_len[2] = 6;
  const uint8_t data[3] = {1, 2, 3};
  const Case cases[] = {
      {"bad check byte", bad_check, 0x6A},
      {"LEN disagrees with the block", bad_len, 0x67},
      {"unknown instruction", Block({0x80, 0x42, 0, 0, 0}), 0x6D},
      {"unknown class", Block({0x00, 0x60, 0, 0, 0}), 0x6E},
      {"following block before a first", ImageBlock(0x00, data, 3), 0x69},
  };
  // Each malformed request still gives driver result 0, with a 2-byte reply whose SW1 names the
  // fault.
  for (const Case& c : cases) {
    auto reply = Exchange(c.request);
    ASSERT_EQ(reply.result, 0) << c.name;
    EXPECT_EQ(reply.bytes[2], 2) << c.name;
    EXPECT_EQ(reply.bytes[3], c.sw1) << c.name;
  }
}

TEST_F(EmulatedModule, MalformedStateFileIsOneClearLineAndAnAbsentAdapter) {
  WriteState("buffer_size = 1024\nbogus_key = 3\n");
  ::testing::internal::CaptureStderr();
  uint32_t agreed = 0;
  EXPECT_EQ(Init_Module(128, &agreed), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(state_.string() + ":3: key 'bogus_key'"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(AdapterSelection, UnknownValueIsReportedAndTheAdapterIsAbsent) {
  // Not set by a fixture; the test removes the variable itself at the end.
  setenv("TALVANE_ADAPTER", "parport", 1);
  ::testing::internal::CaptureStderr();
  uint32_t agreed = 0;
  EXPECT_EQ(Init_Module(128, &agreed), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown TALVANE_ADAPTER value 'parport'"), std::string::npos) << err;
  unsetenv("TALVANE_ADAPTER");
}

TEST(AdapterSelection, HardwareWithoutPortRightReadsAsAnEmptyBus) {
  // A child without the port right: as root, it becomes nobody first.
  char path[] = "/tmp/talvane-hw-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A root child switches to uid and gid 65534 so it loses the port right. Exit code 100 means
    // that switch failed, and it fails the `code % 10` check.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    // The child's stderr goes to the mkstemp file, which the parent reads after the child exits.
    dup2(fd, 2);
    // What the kernel says to this process: a refusal (EPERM) or no port I/O at all (ENOSYS
    // in most virtual machines and containers).
#if defined(__x86_64__) || defined(__i386__)
    const bool refused = ioperm(0x300, 0x84, 1) != 0 && errno == EPERM;
#else
    // Without ioperm, the child is always treated as having no port I/O, so the "not available"
    // message is expected.
    const bool refused = false;
#endif
    setenv("TALVANE_ADAPTER", "hardware", 1);
    uint32_t agreed = 0;
    // The exit code packs Init_Module's result with the cause: 11 means refused with result 1, 21
    // means unavailable with result 1.
    _exit(Init_Module(128, &agreed) + (refused ? 10 : 20));
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code % 10, 1);
  const std::string err = ReadText(path);
  unlink(path);
  // A refusal must name the setcap remedy. Missing port I/O must not mention it.
  if (code / 10 == 1) {
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    EXPECT_NE(err.find("setcap cap_sys_rawio+ep"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find("not available on this machine"), std::string::npos) << err;
    EXPECT_EQ(err.find("setcap"), std::string::npos) << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
