// The serial guard on a factory's worst day: a run killed after its module's identity was
// written, a journal that cannot be used (held, corrupt, a folder, a FIFO, deleted or replaced
// while the station runs), the report file as the guard's second source, and the counter the
// journal records when another station shares the settings file.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include "journal/journal.h"
#include "station/RunJournal.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

const char* const kReport = "RepOsm12992.txt";

std::vector<journal::RunRecord> JournalRuns() {
  std::string error;
  auto j = journal::Journal::OpenForReading(journal::kJournalFile, &error);
  EXPECT_TRUE(j) << error;
  if (!j) return {};
  return j->Runs("", "", "", &error);
}

class GuardTest : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    // A journal held by another connection answers "busy" at once instead of after 2 s.
    runjournal::SetBusyTimeout(1);
  }
  void TearDown() override {
    ReleaseHold();
    runjournal::SetBusyTimeout(2000);
    StationTest::TearDown();
  }
  // "Counter" set back (or on) by hand, as after restoring a backup.
  void SetCounter(int value) {
    const std::string text = ReadBytes(SettingsPath());
    WriteSettings(
        std::regex_replace(text, std::regex("Counter=[0-9]+"), "Counter=" + std::to_string(value)));
  }
  // Another process's connection holding the journal's write lock.
  void Hold() {
    ASSERT_EQ(sqlite3_open(journal::kJournalFile, &holder_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void ReleaseHold() {
    if (holder_ == nullptr) return;
    sqlite3_exec(holder_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder_);
    holder_ = nullptr;
  }
  // A blank module, START, and what came of it.
  std::string RunBlankModule() {
    WriteModule("");
    boxes_.clear();
    PressStart();
    return Form1->Label1->Caption();
  }
  void ExpectRefused(const std::string& serial, const std::string& when) {
    EXPECT_EQ(Form1->Label1->Caption(), "WRITE NOK");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].flags, platform::MB_OKCANCEL);
    EXPECT_EQ(boxes_[0].text, "The serial " + serial + " was already given to a module on " + when +
                                  ". The counter in the settings file is behind: call the "
                                  "engineer. The module was not touched.");
    EXPECT_EQ(ModuleKey("identity"), "") << "the module was touched";
  }
  sqlite3* holder_ = nullptr;
};

// Three modules, the fourth killed in its download: its serial is in the journal before its
// module was touched, so with the counter set back to where the old advice put it, the next
// module is refused, from the journal alone as well (the report file gone).
class KilledInItsDownload : public GuardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledInItsDownload, TheNextRunRefusesItsSerial) {
  const bool report_removed = GetParam();
  PrepareStation(300, "Month=2\r\nPCnumber=2\r\nCounter=100\r\nProdSite=1\r\n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(CRASH_RUNNER, CRASH_RUNNER, dir_.c_str(), "1", "4", "4", nullptr);
    _exit(127);
  }
  // Module 4 holds its identity and waits a minute for its first block: kill it there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StoredSerial(dir_ / "module-4.state") != "DV12992103" &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(StoredSerial(dir_ / "module-4.state"), "DV12992103");
  auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3].outcome, "running");
  EXPECT_EQ(runs[3].serial, "DV12992103");
  EXPECT_EQ(runs[3].identity_state, "pending");
  if (report_removed) fs::remove(dir_ / kReport);

  // The engineer's check names the counter past the killed run's serial.
  const ToolResult check = RunTool({"check"});
  EXPECT_NE(check.out.find("the highest counter left by a given serial is 104"), std::string::npos)
      << check.out;

  // The counter set where the old advice put it: 103.
  SetCounter(103);
  Start();
  ASSERT_TRUE(boxes_.empty());
  RunBlankModule();
  ExpectRefused("DV12992103", runs[3].started_at);
  EXPECT_EQ(SettingInt("Counter"), 103);
  runs = JournalRuns();
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[3].outcome, "interrupted");
  EXPECT_EQ(runs[4].failed_stage, "duplicate");
}

INSTANTIATE_TEST_SUITE_P(ReportKeptOrRemoved, KilledInItsDownload, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "JournalAlone" : "JournalAndReport");
                         });

// The journal cannot be used: at start-up (held, corrupt, a folder, a FIFO) one box says so;
// deleted or replaced while the station runs, it is opened again before the next run. Either
// way a serial given before is refused, and the rows written while it was held are not lost.
enum class Spoil { kHeld, kCorrupt, kFolder, kFifo, kDeleted, kReplaced };

struct UnusableCase {
  const char* name;
  Spoil spoil;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableJournal : public GuardTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableJournal, ASerialGivenBeforeIsNeverGivenAgain) {
  const Spoil spoil = GetParam().spoil;
  const bool at_start_up = spoil != Spoil::kDeleted && spoil != Spoil::kReplaced;
  PrepareStation(300);
  const fs::path path = dir_ / journal::kJournalFile;
  std::string first_given;
  if (spoil == Spoil::kHeld) {
    // A station that ran, then starts again while another process holds its journal.
    Start();
    ASSERT_EQ(RunBlankModule(), "MODULE OK");
    first_given = JournalRuns().at(0).started_at;
    vcl::Application->ReleaseForms();
    Hold();
  } else if (spoil == Spoil::kCorrupt) {
    std::ofstream(path, std::ios::binary) << std::string(8192, '\x5a');
  } else if (spoil == Spoil::kFolder) {
    fs::create_directory(path);
  } else if (spoil == Spoil::kFifo) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  }
  Start();
  if (at_start_up) {
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].flags, platform::MB_OKCANCEL);
    EXPECT_NE(boxes_[0].text.find("runs without it"), std::string::npos) << boxes_[0].text;
    EXPECT_NE(boxes_[0].text.find("report file"), std::string::npos) << boxes_[0].text;
    EXPECT_EQ(Form1->Label1->Caption(), "READY");
    EXPECT_TRUE(Form1->Button1->Enabled());
  } else {
    EXPECT_TRUE(boxes_.empty());
  }
  if (spoil != Spoil::kHeld) {
    ASSERT_EQ(RunBlankModule(), "MODULE OK");
    EXPECT_EQ(ModuleKey("identity"), "01 09 44 56 31 32 39 39 32 35 37");
  }
  if (spoil == Spoil::kDeleted) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir_ / (path.string() + suffix));
  } else if (spoil == Spoil::kReplaced) {
    const fs::path other = dir_ / "other.sqlite";
    std::string error;
    ASSERT_TRUE(journal::Journal::Open(other.string(), &error)) << error;
    fs::rename(other, path);
  }

  // The counter set back: the same serial is refused, the module untouched.
  SetCounter(57);
  RunBlankModule();
  EXPECT_EQ(Form1->Label1->Caption(), "WRITE NOK");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.rfind("The serial DV1299257 was already given to a module on ", 0), 0u)
      << boxes_[0].text;
  EXPECT_EQ(ModuleKey("identity"), "");
  EXPECT_EQ(SettingInt("Counter"), 57);

  if (spoil == Spoil::kHeld) {
    // Released: the next run writes what waited, then its own row.
    ReleaseHold();
    SetCounter(58);
    ASSERT_EQ(RunBlankModule(), "MODULE OK");
    const auto runs = JournalRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].started_at, first_given);
    EXPECT_EQ(runs[1].failed_stage, "duplicate");
    EXPECT_EQ(runs[2].serial, "DV1299258");
    EXPECT_EQ(runs[2].identity_state, "stored");
    std::string error;
    EXPECT_EQ(
        journal::Journal::OpenForReading(journal::kJournalFile, &error)->Startups(&error).size(),
        2u);
  }
  if (!at_start_up) {
    // Noticed before the run: the run's row is in the journal at its name, not in the old file.
    ASSERT_TRUE(fs::is_regular_file(path));
    const auto runs = JournalRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].failed_stage, "duplicate");
  }
  EXPECT_EQ(runjournal::RowsWaiting(), at_start_up && spoil != Spoil::kHeld ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(HeldCorruptFolderFifoDeletedReplaced, UnusableJournal,
                         ::testing::Values(UnusableCase{"HeldAtStartUp", Spoil::kHeld},
                                           UnusableCase{"Corrupt", Spoil::kCorrupt},
                                           UnusableCase{"Folder", Spoil::kFolder},
                                           UnusableCase{"Fifo", Spoil::kFifo},
                                           UnusableCase{"DeletedWhileRunning", Spoil::kDeleted},
                                           UnusableCase{"ReplacedWhileRunning", Spoil::kReplaced}),
                         [](const auto& info) { return std::string(info.param.name); });

// A long write lock on the journal during a series: every run's row is there afterwards, and
// the serials of the rows still waiting in memory are refused meanwhile.
TEST_F(GuardTest, RowsWrittenWhileTheJournalIsHeldAreKept) {
  PrepareStation(300);
  Start();
  ASSERT_EQ(RunBlankModule(), "MODULE OK");
  Hold();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RunBlankModule(), "MODULE OK") << i;
  EXPECT_EQ(runjournal::RowsWaiting(), 3u);
  fs::remove(dir_ / kReport);  // the waiting rows alone guard DV1299259
  SetCounter(59);
  EXPECT_EQ(RunBlankModule(), "WRITE NOK");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.rfind("The serial DV1299259 was already given to a module on ", 0), 0u)
      << boxes_[0].text;
  EXPECT_EQ(ModuleKey("identity"), "");
  ReleaseHold();
  SetCounter(61);
  ASSERT_EQ(RunBlankModule(), "MODULE OK");
  EXPECT_EQ(runjournal::RowsWaiting(), 0u);
  const auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 6u);
  std::set<std::string> stored;
  for (const auto& r : runs) {
    if (r.identity_state == "stored") stored.insert(r.serial);
  }
  EXPECT_EQ(stored, (std::set<std::string>{"DV1299257", "DV1299258", "DV1299259", "DV1299260",
                                           "DV1299261"}));
  EXPECT_EQ(runs[4].failed_stage, "duplicate");
}

// The report file the serial would be logged in guards on its own: with no journal, a serial
// found there is refused; a report file that cannot be read leaves the serial unvouched for.
TEST_F(GuardTest, TheReportFileGuardsWhenTheJournalCannot) {
  struct Case {
    const char* name;
    void (*report)(const fs::path& file);
    std::string box;
  };
  const Case cases[] = {
      {"the serial in the month's report",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::binary)
             << "DV1299256          Sun Mar 14 09:00:00 1999\r\n"
             << '\0' << "DV1299257          Sun Mar 14 09:01:00 1999\r\n"
             << '\0';
       },
       "The serial DV1299257 was already given to a module on Sun Mar 14 09:01:00 1999. The "
       "counter in the settings file is behind: call the engineer. The module was not touched."},
      {"a folder for the report", [](const fs::path& f) { fs::create_directory(f); },
       "The serial DV1299257 cannot be checked: the report file RepOsm12992.txt cannot be "
       "read. Call the engineer. The module was not touched."},
      {"a FIFO for the report", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); },
       "The serial DV1299257 cannot be checked: the report file RepOsm12992.txt cannot be "
       "read. Call the engineer. The module was not touched."},
  };
  for (const Case& c : cases) {
    PrepareStation(300);
    boxes_.clear();
    fs::remove_all(dir_ / kReport);
    fs::create_directory(dir_ / journal::kJournalFile);
    c.report(dir_ / kReport);
    Start();
    ASSERT_EQ(boxes_.size(), 1u) << c.name;  // the journal's start-up box
    RunBlankModule();
    EXPECT_EQ(Form1->Label1->Caption(), "WRITE NOK") << c.name;
    ASSERT_EQ(boxes_.size(), 1u) << c.name;
    EXPECT_EQ(boxes_[0].text, c.box) << c.name;
    EXPECT_EQ(ModuleKey("identity"), "") << c.name;
    EXPECT_EQ(SettingInt("Counter"), 57) << c.name;
    vcl::Application->ReleaseForms();
    fs::remove_all(dir_ / journal::kJournalFile);
    fs::remove_all(dir_ / kReport);
  }
}

// Two stations on one settings file: the other takes two numbers while this run downloads.
// The journal records what this run left (its number plus one), not the shared file's value.
TEST_F(GuardTest, CounterAfterIsWhatTheRunItselfLeft) {
  PrepareStation(300);
  Start();
  bool other_ran = false;
  Form1->AfterUpdate = [&] {
    if (other_ran || ModuleKey("identity").empty()) return;
    other_ran = true;
    const pid_t child = fork();
    if (child == 0) {
      execl(CRASH_RUNNER, CRASH_RUNNER, dir_.c_str(), "1", "2", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  ASSERT_EQ(RunBlankModule(), "MODULE OK");
  Form1->AfterUpdate = nullptr;
  ASSERT_TRUE(other_ran);
  EXPECT_EQ(SettingInt("Counter"), 60);
  const auto runs = JournalRuns();
  ASSERT_EQ(runs.size(), 3u);
  // The other station's two runs come first: they ended first.
  const journal::RunRecord* own = nullptr;
  for (const auto& r : runs) {
    if (r.pid == getpid()) own = &r;
  }
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->serial, "DV1299257");
  EXPECT_EQ(own->counter_before, 57);
  EXPECT_EQ(own->counter_after, 58);
}

}  // namespace
}  // namespace station_test
