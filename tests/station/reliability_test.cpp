// Faults at every step of a run, from the module and from the file system. Each case is
// followed by a second, healthy blank module, and every case checks the same invariant: no
// serial is ever given to two modules, and every module that holds a new serial has its report
// line or the operator saw the box.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

#include "platform/file_io.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

const char* const kReport = "RepOsm12992.txt";
const std::string kBox = "Cannot open the config file";

// The serial text behind an identity record written as hex bytes ("01 09 44 56 ...").
std::string SerialOf(const std::string& identity_hex) {
  std::istringstream in(identity_hex);
  std::string byte, text;
  int index = 0;
  while (in >> byte) {
    if (index++ >= 2) text += static_cast<char>(std::stoi(byte, nullptr, 16));
  }
  return text;
}

// The serials of the report's records; fails the test on a record that is not whole.
std::vector<std::string> ReportSerials(const std::string& bytes) {
  std::vector<std::string> serials;
  const std::string tail = "          Mon Mar 15 14:05:09 1999\r\n";
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t end = bytes.find(tail, pos);
    EXPECT_NE(end, std::string::npos) << "a record cut short at byte " << pos;
    if (end == std::string::npos) break;
    EXPECT_LT(end + tail.size(), bytes.size());
    if (end + tail.size() < bytes.size()) {
      EXPECT_EQ(bytes[end + tail.size()], '\0');
    }
    serials.push_back(bytes.substr(pos, end - pos));
    pos = end + tail.size() + 1;
  }
  return serials;
}

class Reliability : public StationTest {
 protected:
  // After a run on module A: insert a healthy blank module B, run, and
  // check the invariant over both.
  void CheckInvariantWithNextModule(bool box_seen_for_a) {
    const std::string serial_a = SerialOf(ModuleKey("identity"));
    const auto report_a = ReportSerials(ReadBytes(dir_ / kReport));
    const bool a_new = !serial_a.empty() && serial_a != "DV1299105";
    if (a_new) {
      const bool logged = std::count(report_a.begin(), report_a.end(), serial_a) == 1;
      EXPECT_TRUE(logged || box_seen_for_a) << serial_a << " neither logged nor boxed";
      // Its number is used up.
      EXPECT_GT(SettingInt("Counter"), 57);
    }
    platform::ResetFileOps();
    WriteModule("");
    fs::remove(dir_ / "module.state.image");
    boxes_.clear();
    PressStart();
    EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
    const std::string serial_b = SerialOf(ModuleKey("identity"));
    EXPECT_FALSE(serial_b.empty());
    if (a_new) {
      EXPECT_NE(serial_a, serial_b) << "one serial, two modules";
    }
    const auto report = ReportSerials(ReadBytes(dir_ / kReport));
    EXPECT_EQ(std::count(report.begin(), report.end(), serial_b), 1);
  }
};

struct MatrixRow {
  std::string fault;  // state-file key, hit at `stage`
  int stage;          // request number: 1 identity read, 2 identity write, 3 first block,
                      // 4 following block, 5 last block (a 300-byte image)
};

std::string StageName(int stage) {
  const char* names[] = {"",           "IdentityRead",   "IdentityWrite",
                         "FirstBlock", "FollowingBlock", "LastBlock"};
  return names[stage];
}

class FaultMatrix : public Reliability, public ::testing::WithParamInterface<MatrixRow> {};

TEST_P(FaultMatrix, OutcomeFollowsTheCounterPolicy) {
  const MatrixRow& row = GetParam();
  PrepareStation(300);
  const std::string module = row.fault + " = " + std::to_string(row.stage) + "\n";
  WriteModule(module);
  Start();
  PressStart();

  // Which faults hit which requests: the identity reply of LEN 1 only a read identity, the
  // refused block only an image block; the others any request.
  const bool hits = !((row.fault == "fault_identity_len1" && row.stage != 1) ||
                      (row.fault == "fault_refuse_block" && row.stage < 3));
  std::string status = "MODULE OK";
  int32_t counter = 58;
  bool logged = true, identity_written = true;
  if (hits && row.fault != "fault_identity_len1") {
    if (row.stage <= 2) {
      status = "WRITE NOK";
      // A failed identity write is read back; a module that stays busy, silent or gone
      // cannot be read, so its number stays used up. Only a module read back without the
      // identity gives its number back.
      counter = row.stage == 2 && row.fault != "fault_write_error" ? 58 : 57;
      logged = false;
      identity_written = false;
    } else {
      status = "UPDATE NOK";
    }
  }
  EXPECT_EQ(Form1->Label1->Caption(), status);
  EXPECT_EQ(SettingInt("Counter"), counter);
  EXPECT_EQ(ReportSerials(ReadBytes(dir_ / kReport)),
            logged ? std::vector<std::string>{"DV1299257"} : std::vector<std::string>{});
  EXPECT_EQ(SerialOf(ModuleKey("identity")), identity_written ? "DV1299257" : "");
  EXPECT_EQ(fs::exists(dir_ / "module.state.image"), status == "MODULE OK");
  EXPECT_TRUE(Form1->Button1->Enabled());
  CheckInvariantWithNextModule(false);
}

std::vector<MatrixRow> AllRows() {
  std::vector<MatrixRow> rows;
  for (const char* fault : {"fault_busy", "fault_no_reply", "fault_write_error",
                            "fault_refuse_block", "fault_remove", "fault_identity_len1"}) {
    for (int stage = 1; stage <= 5; ++stage) rows.push_back({fault, stage});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFaultAtEveryStage, FaultMatrix, ::testing::ValuesIn(AllRows()),
                         [](const auto& info) {
                           std::string name =
                               info.param.fault.substr(6) + "_at_" + StageName(info.param.stage);
                           for (char& c : name) {
                             if (c == '_') c = 'X';
                           }
                           return name;
                         });

TEST_F(Reliability, FaultsAtTheReset) {
  for (const char* module : {"present = no\n", "buffer_size = 64\n", "buffer_size = 2\n"}) {
    PrepareStation(300);
    WriteModule(module);
    const std::string before = ReadBytes(SettingsPath());
    Start();
    PressStart();
    EXPECT_EQ(Form1->Label1->Caption(), "RESET NOK") << module;
    EXPECT_EQ(ReadBytes(SettingsPath()), before) << module;
    EXPECT_FALSE(fs::exists(dir_ / kReport)) << module;
    CheckInvariantWithNextModule(false);
    vcl::Application->ReleaseForms();
    fs::remove(dir_ / kReport);
  }
}

// ---------------------------------------------------------------------------------------
// File-system faults: the Nth open, write, fsync or rename of the file layer fails, once or
// on every later call, for N = 1, 2, ... until a run no longer reaches the Nth call.

struct Injection {
  static inline int kind = 0;  // 0 open, 1 write, 2 fsync, 3 rename
  static inline int fail_at = 0;
  static inline bool sticky = false;
  static inline int calls = 0;
  static bool Fail() {
    ++calls;
    return calls == fail_at || (sticky && calls > fail_at);
  }
  static void Install() {
    calls = 0;
    auto& f = platform::Files();
    switch (kind) {
      case 0:
        f.open = [](const char* p, int fl, mode_t m) {
          if (Fail()) {
            errno = EACCES;
            return -1;
          }
          return ::open(p, fl, m);
        };
        break;
      case 1:
        f.write = [](int fd, const void* d, size_t n) -> ssize_t {
          if (Fail()) {
            errno = ENOSPC;
            return -1;
          }
          return ::write(fd, d, n);
        };
        break;
      case 2:
        f.fsync = [](int fd) {
          if (Fail()) {
            errno = EIO;
            return -1;
          }
          return ::fsync(fd);
        };
        break;
      default:
        f.rename = [](const char* a, const char* b) {
          if (Fail()) {
            errno = EROFS;
            return -1;
          }
          return ::rename(a, b);
        };
    }
  }
};

struct IoCase {
  int kind;
  bool sticky;
};

class IoFaults : public Reliability, public ::testing::WithParamInterface<IoCase> {};

TEST_P(IoFaults, SettingsAndReportHoldOldOrNewContent) {
  Injection::kind = GetParam().kind;
  Injection::sticky = GetParam().sticky;
  int cases = 0;
  for (int n = 1; n < 50; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    PrepareStation(300);
    WriteModule("");
    fs::remove(dir_ / kReport);
    fs::remove(dir_ / "module.state.image");
    boxes_.clear();
    const std::string before = ReadBytes(SettingsPath());
    std::string after = before;
    after.replace(after.find("Counter=57"), 10, "Counter=58");
    Start();
    Injection::fail_at = n;
    Injection::Install();
    PressStart();
    const int calls = Injection::calls;
    platform::ResetFileOps();

    const std::string settings = ReadBytes(SettingsPath());
    EXPECT_TRUE(settings == before || settings == after) << settings;
    EXPECT_EQ(StrayFiles(SettingsPath().parent_path()), "");
    const bool boxed = std::find_if(boxes_.begin(), boxes_.end(),
                                    [](const auto& b) { return b.text == kBox; }) != boxes_.end();
    const std::string status = Form1->Label1->Caption();
    EXPECT_TRUE(status == "MODULE OK" || status == "WRITE NOK" || status == "UPDATE NOK") << status;
    if (status == "UPDATE NOK") {
      // Only an image that could not be opened, and then with its box.
      EXPECT_TRUE(std::find_if(boxes_.begin(), boxes_.end(), [](const auto& b) {
                    return b.text == "Cannot open the file";
                  }) != boxes_.end());
    }
    // The serial guard could not read the report file: it refuses, the module untouched
    // (the number goes back when the settings file can still be written).
    const bool unchecked = std::find_if(boxes_.begin(), boxes_.end(), [](const auto& b) {
                             return b.text.find("cannot be checked") != std::string::npos;
                           }) != boxes_.end();
    if (status == "WRITE NOK") {
      // Only a counter that could not be saved, or a serial the guard cannot vouch for, stops
      // a run here, and then with its box and an untouched module.
      EXPECT_TRUE(boxed || unchecked);
      EXPECT_EQ(ModuleKey("identity"), "");
      if (!unchecked) {
        EXPECT_EQ(settings, before);
      }
    }
    CheckInvariantWithNextModule(boxed);
    vcl::Application->ReleaseForms();
    ++cases;
    if (calls < n) break;  // the run no longer reached the Nth call: every point is covered
  }
  EXPECT_GT(cases, 1);
  RecordProperty("failing_points_tried", cases);
}

std::string IoCaseName(const ::testing::TestParamInfo<IoCase>& info) {
  static const char* const kKinds[] = {"Open", "Write", "Fsync", "Rename"};
  return std::string(kKinds[info.param.kind]) + (info.param.sticky ? "FromThenOn" : "Once");
}

INSTANTIATE_TEST_SUITE_P(EveryCall, IoFaults,
                         ::testing::Values(IoCase{0, false}, IoCase{0, true}, IoCase{1, false},
                                           IoCase{1, true}, IoCase{2, false}, IoCase{2, true},
                                           IoCase{3, false}, IoCase{3, true}),
                         IoCaseName);

// ---------------------------------------------------------------------------------------
// Files that cannot be used.

TEST_F(Reliability, ImageReplacedAfterStartUpIsSentAsItIsNow) {
  PrepareStation(300);
  Start();
  // The image is checked at start-up only; a replaced image goes out as it is now, whole.
  const auto replacement = PatternImage(500);
  WriteImage(std::vector<uint8_t>(replacement.rbegin(), replacement.rend()));
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
  EXPECT_EQ(ReadBytes(dir_ / "module.state.image"), std::string(image_.begin(), image_.end()));
}

TEST_F(Reliability, ImageTruncatedOrRemovedAfterStartUp) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
    size_t boxes;
  };
  const Case cases[] = {
      {"truncated below one block", [](const fs::path& p) { fs::resize_file(p, 50); }, 0},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, 0},
      {"removed", [](const fs::path& p) { fs::remove(p); }, 1},
  };
  for (const Case& c : cases) {
    PrepareStation(1000);
    WriteModule("");
    fs::remove(dir_ / kReport);
    boxes_.clear();
    Start();
    c.spoil(dir_ / "fw.bin");
    PressStart();
    EXPECT_EQ(Form1->Label1->Caption(), "UPDATE NOK") << c.name;
    EXPECT_EQ(boxes_.size(), c.boxes) << c.name;
    // The identity step is done and recorded: the serial stays used up and logged.
    EXPECT_EQ(SettingInt("Counter"), 58) << c.name;
    EXPECT_EQ(ReportSerials(ReadBytes(dir_ / kReport)), std::vector<std::string>{"DV1299257"});
    vcl::Application->ReleaseForms();
  }
}

TEST_F(Reliability, ReadOnlyFoldersAndFiles) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes through permissions; the injected faults "
                    "above stand for these cases";
  PrepareStation(300);
  fs::permissions(SettingsPath(), fs::perms::owner_read);
  Start();
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "WRITE NOK");
  EXPECT_EQ(SettingInt("Counter"), 57);
  EXPECT_EQ(ModuleKey("identity"), "");
  fs::permissions(SettingsPath(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  boxes_.clear();
  PressStart();
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
  EXPECT_EQ(boxes_.size(), 1u);  // the report could not be written
  EXPECT_EQ(SettingInt("Counter"), 58);
}

}  // namespace
}  // namespace station_test
