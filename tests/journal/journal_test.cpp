// The journal on its own: schema and migration, runs cut short, and the figures of `stats`.
#include "journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_dir.h"

namespace journal {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("brenvik-journal-"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path() const { return (dir_ / kJournalFile).string(); }
  fs::path dir_;
};

TEST_F(JournalTest, NewJournalHasTheCurrentSchemaAndReopensAsItIs) {
  std::string error;
  {
    auto j = Journal::Open(Path(), &error);
    ASSERT_TRUE(j) << error;
    EXPECT_EQ(j->SchemaVersion(), kSchemaVersion);
    RunRecord r;
    r.started_at = "2026-12-12T10:00:00+00:00";
    r.id = j->BeginRun(r, &error);
    ASSERT_GT(r.id, 0) << error;
  }
  auto again = Journal::Open(Path(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->Runs("", "", "", &error).size(), 1u);
  auto reader = Journal::OpenForReading(Path(), &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->SchemaVersion(), kSchemaVersion);
}

TEST_F(JournalTest, ANewerSchemaOrAnotherFileIsRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string error;
  EXPECT_FALSE(Journal::Open(Path(), &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;

  fs::remove(Path());
  std::ofstream(Path(), std::ios::binary) << std::string(8192, 'x');
  error.clear();
  EXPECT_FALSE(Journal::Open(Path(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(Journal::OpenForReading(Path(), &error));
}

TEST_F(JournalTest, ALinkAtTheJournalsNameIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere.sqlite";
  fs::create_symlink(target, Path());
  std::string error;
  EXPECT_FALSE(Journal::Open(Path(), &error));
  EXPECT_FALSE(fs::exists(target));
}

// A row left "running" by a process that is gone is marked interrupted; one of a process that
// still runs (another station on the same journal) is left alone.
TEST_F(JournalTest, RowsOfProcessesThatAreGoneAreMarkedInterrupted) {
  std::string error;
  auto j = Journal::Open(Path(), &error);
  ASSERT_TRUE(j) << error;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string e;
    auto k = Journal::Open(Path(), &e);
    RunRecord r;
    r.started_at = "2026-12-12T10:00:00+00:00";
    _exit(k && k->BeginRun(r, &e) > 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  RunRecord mine;
  mine.started_at = "2026-12-12T10:01:00+00:00";
  mine.id = j->BeginRun(mine, &error);

  auto later = Journal::Open(Path(), &error);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->MarkInterrupted(&error), 1) << error;
  const auto runs = later->Runs("", "", "", &error);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].outcome, "interrupted");
  EXPECT_EQ(runs[0].pid, child);
  EXPECT_EQ(runs[1].outcome, "running");  // this process is alive
}

RunRecord Finished(const std::string& at, const std::string& outcome, int64_t ms,
                   const std::string& stage = "") {
  RunRecord r;
  r.started_at = at;
  r.finished_at = at;
  r.outcome = outcome;
  r.duration_ms = ms;
  r.failed_stage = stage;
  r.report_written = true;
  return r;
}

TEST(Statistics, CountsYieldAndPercentilesPerPeriod) {
  std::vector<RunRecord> runs;
  // Day one: 20 runs, 17 MODULE OK of 100..1700 ms, a RESET NOK, a WRITE NOK, an UPDATE NOK.
  for (int i = 1; i <= 17; ++i) {
    runs.push_back(Finished("2026-12-10T08:00:00+01:00", "MODULE OK", i * 100));
  }
  runs.push_back(Finished("2026-12-10T09:00:00+01:00", "RESET NOK", 30, "reset"));
  runs.push_back(Finished("2026-12-10T09:00:00+01:00", "WRITE NOK", 50, "identity"));
  runs.push_back(Finished("2026-12-10T09:00:00+01:00", "UPDATE NOK", 2000, "download"));
  // Day two: one interrupted run, one MODULE OK, one still running.
  RunRecord cut = Finished("2026-12-11T08:00:00+01:00", "interrupted", 0);
  cut.duration_ms.reset();
  runs.push_back(cut);
  runs.push_back(Finished("2026-12-11T08:30:00+01:00", "MODULE OK", 900));
  RunRecord running;
  running.started_at = "2026-12-11T09:00:00+01:00";
  runs.push_back(running);

  const auto days = Statistics(runs, "day");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].period, "2026-12-10");
  EXPECT_EQ(days[0].runs, 20);
  EXPECT_EQ(days[0].module_ok, 17);
  EXPECT_EQ(days[0].reset_nok, 1);
  EXPECT_EQ(days[0].write_nok, 1);
  EXPECT_EQ(days[0].update_nok, 1);
  EXPECT_DOUBLE_EQ(days[0].yield, 17.0 / 20.0);
  // Cycle times 30, 50, 100..1700, 2000: nearest rank 10 of 20 and 19 of 20.
  EXPECT_EQ(days[0].median_ms, 800);
  EXPECT_EQ(days[0].p95_ms, 1700);
  EXPECT_EQ(days[0].failed_reset, 1);
  EXPECT_EQ(days[0].failed_identity, 1);
  EXPECT_EQ(days[0].failed_download, 1);
  EXPECT_EQ(days[1].period, "2026-12-11");
  EXPECT_EQ(days[1].runs, 3);
  EXPECT_EQ(days[1].interrupted, 1);
  EXPECT_DOUBLE_EQ(days[1].yield, 0.5);  // the running one is not finished
  EXPECT_EQ(days[1].median_ms, 900);

  const auto hours = Statistics(runs, "hour");
  EXPECT_EQ(hours.size(), 4u);
  EXPECT_EQ(hours[0].period, "2026-12-10T08");
  const auto months = Statistics(runs, "month");
  ASSERT_EQ(months.size(), 1u);
  EXPECT_EQ(months[0].runs, 23);
}

TEST(IsoLocalTime, CarriesTheOffset) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(IsoLocalTime(0), "1970-01-01T01:00:00+01:00");
  EXPECT_EQ(IsoLocalTime(1781308800), "2026-06-13T02:00:00+02:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(IsoLocalTime(0), "1970-01-01T00:00:00+00:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace journal
