// The station's journal: one complete row per press of START on every path, start-ups, runs
// cut short, a journal that cannot be written, and the guard against a counter set back.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "driver/Talvane.h"
#include "journal/journal.h"
#include "platform/file_io.h"
#include "platform/vcl.h"
#include "station/RunJournal.h"
#include "station/Testprod.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

std::vector<journal::RunRecord> JournalRuns() {
  std::string error;
  auto j = journal::Journal::OpenForReading(journal::kJournalFile, &error);
  EXPECT_TRUE(j) << error;
  if (!j) return {};
  return j->Runs("", "", "", &error);
}

struct JournalCase {
  const char* name;
  std::string module;
  std::string info;  // "" for site 1, PC 2, counter 57
  bool report_unopenable;
  const char* outcome;
  const char* stage;          // "" none
  const char* driver_result;  // "" none; a prefix
  const char* serial;         // "" none
  const char* source;
  std::optional<int64_t> counter_before, counter_after;
  bool identity_written, report_written;
  int64_t blocks;
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalPaths : public StationTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalPaths, OneCompleteRowPerRun) {
  const JournalCase& c = GetParam();
  PrepareStation(1000, c.info);
  WriteModule(c.module);
  Start();
  if (c.report_unopenable) {
    // The report file can be read (the serial guard) but not appended to.
    platform::Files().open = [](const char* path, int flags, mode_t mode) {
      if ((flags & O_APPEND) != 0) {
        errno = EACCES;
        return -1;
      }
      return ::open(path, flags, mode);
    };
  }
  PressStart();
  platform::ResetFileOps();
  const auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 1u);
  const journal::RunRecord& r = runs[0];
  EXPECT_EQ(r.outcome, Form1->Label1->Caption());
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.failed_stage, c.stage);
  EXPECT_EQ(r.driver_result.rfind(c.driver_result, 0), 0u) << r.driver_result;
  EXPECT_EQ(r.serial, c.serial);
  EXPECT_EQ(r.serial_source, c.source);
  EXPECT_EQ(r.counter_before, c.counter_before);
  EXPECT_EQ(r.counter_after, c.counter_after);
  EXPECT_EQ(r.identity_written, c.identity_written);
  EXPECT_EQ(r.report_written, c.report_written);
  EXPECT_EQ(r.blocks_acknowledged, c.blocks);
  EXPECT_EQ(r.image_path, "fw.bin");
  EXPECT_FALSE(r.finished_at.empty());
  EXPECT_GE(r.started_at, "2026");
  ASSERT_TRUE(r.duration_ms);
  EXPECT_GE(*r.duration_ms, 0);
  EXPECT_TRUE(r.reset_ms);
  EXPECT_EQ(r.pid, getpid());
  if (c.counter_after) {
    EXPECT_EQ(SettingInt("Counter"), *c.counter_after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPath, JournalPaths,
    ::testing::Values(
        JournalCase{"BlankModule", "", "", false, "MODULE OK", "", "", "DV1299257", "new", 57, 58,
                    true, true, 9},
        JournalCase{"NoModule", "present = no\n", "", false, "RESET NOK", "reset", "Init_Module 1",
                    "", "", std::nullopt, std::nullopt, false, false, 0},
        JournalCase{"IdentityPresent", "identity = 01 09 44 56 31 32 39 39 31 30 35\n", "", false,
                    "MODULE OK", "", "", "DV1299105", "module", 57, 57, false, true, 9},
        JournalCase{"WriteRefused", "fault_write_error = 2\n", "", false, "WRITE NOK", "identity",
                    "WriteIdentity 4; read back: not stored", "", "", 57, 57, false, false, 0},
        JournalCase{"WriteReplyLost", "fault_drop_reply = 2\n", "", false, "MODULE OK", "",
                    "WriteIdentity", "DV1299257", "new", 57, 58, true, true, 9},
        JournalCase{"IdentityReadUnanswered", "fault_no_reply = 1\n", "", false, "WRITE NOK",
                    "identity", "ReadIdentity: no answer", "", "", 57, 57, false, false, 0},
        JournalCase{"BlockRefused", "fault_refuse_block = 4\n", "", false, "UPDATE NOK", "download",
                    "block 2: status word 65 81", "DV1299257", "new", 57, 58, true, true, 1},
        JournalCase{"ReportBox", "", "", true, "MODULE OK", "", "", "DV1299257", "new", 57, 58,
                    true, false, 9},
        JournalCase{"CounterAtItsLargest", "",
                    "Month=2\r\nPCnumber=2\r\nCounter=2147483647\r\nProdSite=1\r\n", false,
                    "WRITE NOK", "settings", "", "", "", 2147483647, 2147483647, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What another program (coreutils) says is the SHA-256 of a file: the oracle of the test below.
std::string Sha256sumOf(const std::string& path) {
  const std::string command = "/usr/bin/sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? std::string(line).substr(0, 64) : "";
}

// The run's row carries the SHA-256 of the image as the module received it, only when the
// whole image went out; the journal tool and the registry read it from there.
struct TraceCase {
  const char* name;
  const char* module;
  const char* outcome;
  bool traced;
};

class ImageTrace : public StationTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(ImageTrace, TheRowCarriesTheSha256OfTheImageSent) {
  const TraceCase& c = GetParam();
  PrepareStation(1000);
  WriteModule(c.module);
  Start();
  PressStart();
  const std::string expected = Sha256sumOf("fw.bin");
  ASSERT_EQ(expected.size(), 64u);
  const auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, c.outcome);
  EXPECT_EQ(runs[0].image_sha256, c.traced ? expected : "");
}

INSTANTIATE_TEST_SUITE_P(
    SentWholeOrNot, ImageTrace,
    ::testing::Values(TraceCase{"BlankModule", "", "MODULE OK", true},
                      TraceCase{"ModuleWithItsOwnSerial",
                                "identity = 01 09 44 56 31 32 39 39 31 30 35\n", "MODULE OK", true},
                      TraceCase{"BlockRefused", "fault_refuse_block = 4\n", "UPDATE NOK", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationTest, StartUpsAreRecordedWithTheirOutcome) {
  PrepareStation(300);
  Start();
  vcl::Application->ReleaseForms();
  WriteSettings("[SECTION]\r\nBinary=fw.bin\r\nChecksumBin=300\r\n");
  Start();
  vcl::Application->ReleaseForms();
  WriteSettings("[SECTION]\r\nBinary=missing.bin\r\n");
  Start();
  std::string error;
  auto j = journal::Journal::OpenForReading(journal::kJournalFile, &error);
  ASSERT_TRUE(j) << error;
  const auto startups = j->Startups(&error);
  ASSERT_EQ(startups.size(), 3u) << error;
  EXPECT_EQ(startups[0].outcome, "ready");
  EXPECT_EQ(startups[0].settings_path, SettingsPath().string());
  EXPECT_EQ(startups[0].image_path, "fw.bin");
  EXPECT_EQ(startups[0].image_bytes, 300);
  EXPECT_EQ(startups[0].checksum_expected, Checksum(image_));
  EXPECT_EQ(startups[0].checksum_found, Checksum(image_));
  EXPECT_EQ(startups[1].outcome, "Software Initialisation error !!!");
  EXPECT_EQ(startups[1].checksum_expected, 300);
  EXPECT_EQ(startups[1].checksum_found, Checksum(image_));
  EXPECT_EQ(startups[2].outcome, "Cannot open the file");
  EXPECT_EQ(startups[2].image_path, "missing.bin");
  EXPECT_FALSE(startups[2].image_bytes);
}

// A station killed in the middle of a run leaves its row "running"; the next start marks it
// "interrupted".
TEST_F(StationTest, ARunCutShortIsMarkedInterruptedAtTheNextStart) {
  PrepareStation(300);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(CRASH_RUNNER, CRASH_RUNNER, dir_.c_str(), "1", "1000000", nullptr);
    _exit(127);
  }
  // Kill it once it has journalled a few runs.
  for (int i = 0; i < 500 && !fs::exists(dir_ / "module-5.state"); ++i) usleep(10000);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto runs = JournalRuns();
  ASSERT_GE(runs.size(), 4u);
  Start();
  runs = JournalRuns();
  int interrupted = 0, running = 0;
  for (const auto& r : runs) {
    interrupted += r.outcome == "interrupted";
    running += r.outcome == "running";
  }
  EXPECT_EQ(running, 0);
  EXPECT_LE(interrupted, 1);
  for (size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i].outcome, "MODULE OK") << i;
}

// A journal that cannot be used at start-up is said in one box, and changes nothing else: the
// window, the settings and the report are as without a journal, START stays enabled.
TEST_F(StationTest, AJournalThatCannotBeUsedIsSaidOnceAndChangesNoOutcome) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& dir);
  };
  const Case cases[] = {
      {"a folder where the journal goes",
       [](const fs::path& d) { fs::create_directory(d / journal::kJournalFile); }},
      {"a FIFO where the journal goes",
       [](const fs::path& d) { ASSERT_EQ(mkfifo((d / journal::kJournalFile).c_str(), 0644), 0); }},
      {"a corrupt journal",
       [](const fs::path& d) {
         std::ofstream(d / journal::kJournalFile, std::ios::binary) << std::string(8192, '\x5a');
       }},
      {"a journal of a newer program",
       [](const fs::path& d) {
         std::string error;
         journal::Journal::Open((d / journal::kJournalFile).string(), &error);
         sqlite3* db = nullptr;
         sqlite3_open((d / journal::kJournalFile).c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  // Each case a counter of its own: the rows of the case before, kept in memory while the
  // journal could not take them, still guard their serials in this process.
  int counter = 57;
  for (const Case& c : cases) {
    ++counter;
    PrepareStation(
        300, "Month=2\r\nPCnumber=2\r\nCounter=" + std::to_string(counter) + "\r\nProdSite=1\r\n");
    WriteModule("");
    fs::remove(dir_ / "RepOsm12992.txt");
    boxes_.clear();
    c.spoil(dir_);
    ::testing::internal::CaptureStderr();
    Start();
    ASSERT_EQ(boxes_.size(), 1u) << c.name;
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].flags, platform::MB_OKCANCEL);
    EXPECT_NE(boxes_[0].text.find("runs without it"), std::string::npos) << boxes_[0].text;
    EXPECT_NE(boxes_[0].text.find("report file"), std::string::npos) << boxes_[0].text;
    EXPECT_TRUE(Form1->Button1->Enabled()) << c.name;
    EXPECT_EQ(Form1->Label1->Caption(), "READY") << c.name;
    PressStart();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK") << c.name;
    EXPECT_EQ(boxes_.size(), 1u) << c.name << ": " << boxes_.back().text;
    EXPECT_EQ(SettingInt("Counter"), counter + 1) << c.name;
    EXPECT_EQ(ReadBytes(dir_ / "RepOsm12992.txt"),
              "DV12992" + std::to_string(counter) + "          Mon Mar 15 14:05:09 1999\r\n" + '\0')
        << c.name;
    EXPECT_NE(err.find("brenvik: journal"), std::string::npos) << c.name << ": " << err;
    vcl::Application->ReleaseForms();
    fs::remove_all(dir_ / journal::kJournalFile);
  }
}

// The disk fills under the journal (writes past a file size limit fail): the run is as ever.
TEST_F(StationTest, AFullDiskUnderTheJournalChangesNoOutcome) {
  PrepareStation(300);
  Start();
  struct rlimit before {};
  getrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit small { 4096, before.rlim_max };
  ::testing::internal::CaptureStderr();
  setrlimit(RLIMIT_FSIZE, &small);
  PressStart();
  setrlimit(RLIMIT_FSIZE, &before);
  const std::string err = ::testing::internal::GetCapturedStderr();
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
  EXPECT_EQ(SettingInt("Counter"), 58);
  EXPECT_EQ(ModuleKey("identity"), "01 09 44 56 31 32 39 39 32 35 37");
  EXPECT_NE(err.find("brenvik: journal"), std::string::npos) << err;
}

// "Counter" set back by hand after a MODULE OK: the next blank module is refused before
// anything is written to it, with a box naming the serial and when it was given.
TEST_F(StationTest, ASerialStoredBeforeIsNeverWrittenAgain) {
  PrepareStation(300);
  Start();
  PressStart();
  ASSERT_EQ(Form1->Label1->Caption(), "MODULE OK");
  const auto first = JournalRuns();
  ASSERT_EQ(first.size(), 1u);

  // A restored backup of the settings file, and the next blank module.
  WriteSettings(ReadBytes(SettingsPath())
                    .replace(ReadBytes(SettingsPath()).find("Counter=58"), 10, "Counter=57"));
  const std::string settings_before = ReadBytes(SettingsPath());
  WriteModule("");
  const std::string report_before = ReadBytes(dir_ / "RepOsm12992.txt");
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "WRITE NOK");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, "Error");
  EXPECT_NE(boxes_[0].text.find("DV1299257"), std::string::npos) << boxes_[0].text;
  EXPECT_NE(boxes_[0].text.find(first[0].started_at), std::string::npos) << boxes_[0].text;
  EXPECT_EQ(ModuleKey("identity"), "");
  EXPECT_EQ(ReadBytes(SettingsPath()), settings_before);
  EXPECT_EQ(ReadBytes(dir_ / "RepOsm12992.txt"), report_before);
  const auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].failed_stage, "duplicate");
  EXPECT_FALSE(runs[1].identity_written);
}

// A run cut short by an exception out of a stage (here the download's second exchange with the
// module) still leaves a finished row: the recorder ends it on the way out, with what the run
// had done and the status shown at that moment.
TEST_F(StationTest, AnExceptionOutOfAStageStillFinishesTheRow) {
  PrepareStation(300);
  WriteModule("");
  Start();
  static int exchanges = 0;
  exchanges = 0;
  testprod::OrderModuleHook = [](uint8_t* frame, uint32_t* length) -> uint8_t {
    // Identity read, identity write, first block: the second block throws.
    if (++exchanges == 4) throw vcl::Exception("module cable pulled");
    return Order_Module(frame, length);
  };
  PressStart();
  testprod::OrderModuleHook = &Order_Module;
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "module cable pulled");
  const auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 1u);
  const journal::RunRecord& r = runs[0];
  EXPECT_EQ(r.outcome, "WORKING");
  EXPECT_FALSE(r.finished_at.empty());
  EXPECT_TRUE(r.duration_ms.has_value());
  EXPECT_EQ(r.serial, "DV1299257");
  EXPECT_EQ(r.identity_state, "stored");
  EXPECT_EQ(r.counter_before, 57);
  EXPECT_EQ(r.counter_after, 58);
  EXPECT_TRUE(r.report_written);
}

// What a reader of the journal sees of the run under way, at each exchange with the module.
struct LiveSeen {
  std::string stage;
  int64_t blocks = 0, total = 0;
  bool operator==(const LiveSeen&) const = default;
};
std::vector<LiveSeen> g_seen;
int64_t g_live_ms = 0;

uint8_t WatchingExchange(uint8_t* buffer, uint32_t* length) {
  std::string error;
  auto j = journal::Journal::OpenForReading(journal::kJournalFile, &error);
  EXPECT_TRUE(j) << error;
  if (j) {
    const auto runs = j->Runs("", "", "", &error);
    if (!runs.empty()) {
      const LiveSeen now{runs.back().stage, runs.back().blocks_acknowledged,
                         runs.back().blocks_total};
      if (g_seen.empty() || !(g_seen.back() == now)) g_seen.push_back(now);
    }
  }
  g_live_ms += 100;  // each exchange takes 100 ms of the live clock
  return Order_Module(buffer, length);
}

// The dashboard's live state: the stage, then the blocks acknowledged at most twice a second
// (here every fifth block, 100 ms each) and the last one always; the run's row is whole.
TEST_F(StationTest, TheRunSaysItsStageAndProgressAtMostTwiceASecond) {
  PrepareStation(30 * 119);  // 31 blocks: 30 full ones and an empty last one
  Start();
  g_seen.clear();
  g_live_ms = 0;
  runjournal::SetLiveClock([] { return g_live_ms; });
  testprod::OrderModuleHook = &WatchingExchange;
  PressStart();
  testprod::OrderModuleHook = &Order_Module;
  runjournal::SetLiveClock({});
  ASSERT_EQ(Form1->Label1->Caption(), "MODULE OK");
  const std::vector<LiveSeen> expected{
      {"identity", 0, 0},   {"download", 0, 0},   {"download", 5, 31},  {"download", 10, 31},
      {"download", 15, 31}, {"download", 20, 31}, {"download", 25, 31}, {"download", 30, 31}};
  ASSERT_EQ(g_seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g_seen[i].stage, expected[i].stage) << i;
    EXPECT_EQ(g_seen[i].blocks, expected[i].blocks) << i;
    EXPECT_EQ(g_seen[i].total, expected[i].total) << i;
  }
  const auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, "MODULE OK");
  EXPECT_EQ(runs[0].stage, "download");
  EXPECT_EQ(runs[0].blocks_acknowledged, 31);
  EXPECT_EQ(runs[0].blocks_total, 31);
  EXPECT_FALSE(runs[0].live_at.empty());

  // Outside a run nothing is written: a download on its own leaves the row as it is.
  runjournal::Progress(1, 31);
  EXPECT_EQ(JournalRuns()[0].blocks_acknowledged, 31);
}

}  // namespace
}  // namespace station_test
