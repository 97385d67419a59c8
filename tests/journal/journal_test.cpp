// The journal on its own: schema and migration, runs cut short, and the figures of `stats`.
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/test_dir.h"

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

// A reader opens the journal only once it and the files beside it are regular files: nothing
// planted at those names (a FIFO that would hang it, a link, a folder) is opened by SQLite.
TEST_F(JournalTest, AReaderRefusesWhatIsNoRegularFileAtTheJournalsNames) {
  struct Case {
    const char* suffix;  // the name the thing is planted at, after the journal's
    const char* what;
    bool (*plant)(const std::string& at, const fs::path& dir);
    const char* said;
  };
  const Case cases[] = {
      {"", "FIFO",
       [](const std::string& at, const fs::path&) { return mkfifo(at.c_str(), 0644) == 0; },
       "not a regular file"},
      {"", "link to a journal",
       [](const std::string& at, const fs::path& dir) {
         std::string error;
         const std::string real = (dir / "real.sqlite").string();
         return Journal::Open(real, &error) != nullptr && symlink(real.c_str(), at.c_str()) == 0;
       },
       "a symbolic link, not followed"},
      {"-wal", "FIFO",
       [](const std::string& at, const fs::path&) { return mkfifo(at.c_str(), 0644) == 0; },
       "not a regular file"},
      {"-shm", "folder",
       [](const std::string& at, const fs::path&) { return fs::create_directory(at); },
       "not a regular file"},
      {"-journal", "link",
       [](const std::string& at, const fs::path& dir) {
         return symlink((dir / "nowhere").c_str(), at.c_str()) == 0;
       },
       "a symbolic link, not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string error;
    if (c.suffix[0] != '\0') {
      ASSERT_TRUE(Journal::Open(Path(), &error)) << error;
    }
    ASSERT_TRUE(c.plant(Path() + c.suffix, dir_));
    error.clear();
    EXPECT_FALSE(Journal::OpenForReading(Path(), &error));
    EXPECT_EQ(error, "journal: " + Path() + c.suffix + ": " + c.said);
  }
  // With nothing planted the same journal reads.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  std::string error;
  ASSERT_TRUE(Journal::Open(Path(), &error)) << error;
  EXPECT_TRUE(Journal::OpenForReading(Path(), &error)) << error;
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

// Every way a run can end before its identity is written counts as an identity failure.
TEST(Statistics, EveryRefusalBeforeTheIdentityWriteIsAnIdentityFailure) {
  const struct {
    const char* stage;
    int64_t identity, download;
  } cases[] = {
      {"identity", 1, 0}, {"settings", 1, 0}, {"duplicate", 1, 0},
      {"guard", 1, 0},    {"registry", 1, 0}, {"download", 0, 1},
  };
  for (const auto& c : cases) {
    const auto days =
        Statistics({Finished("2026-12-10T09:00:00+01:00", "WRITE NOK", 50, c.stage)}, "day");
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].failed_identity, c.identity) << c.stage;
    EXPECT_EQ(days[0].failed_download, c.download) << c.stage;
  }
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

// A journal of version 1 (a stored identity known only by identity_written) is brought to
// version 2 once: its stored serials read "stored" and stay refused; readers of both versions
// see the same rows.
TEST_F(JournalTest, Version1IsMigratedOnceAndItsStoredSerialsStayRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
  const char* v1 =
      "CREATE TABLE runs (id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, finished_at TEXT,"
      " duration_ms INTEGER, outcome TEXT NOT NULL, failed_stage TEXT, driver_result TEXT,"
      " site INTEGER, pc INTEGER, serial TEXT, serial_source TEXT CHECK (serial_source IN"
      " ('new', 'module')), counter_before INTEGER, counter_after INTEGER, report_written"
      " INTEGER NOT NULL DEFAULT 0, identity_written INTEGER NOT NULL DEFAULT 0, image_path TEXT,"
      " image_bytes INTEGER, blocks_acknowledged INTEGER NOT NULL DEFAULT 0, reset_ms INTEGER,"
      " identity_ms INTEGER, download_ms INTEGER, slot TEXT, pid INTEGER);"
      "CREATE INDEX runs_by_serial ON runs (serial) WHERE identity_written = 1;"
      "CREATE INDEX runs_by_start ON runs (started_at);"
      "CREATE TABLE startups (id INTEGER PRIMARY KEY, at TEXT NOT NULL, settings_path TEXT,"
      " image_path TEXT, image_bytes INTEGER, checksum_expected INTEGER, checksum_found INTEGER,"
      " outcome TEXT NOT NULL);"
      "INSERT INTO runs (started_at, outcome, serial, serial_source, counter_before,"
      " counter_after, identity_written) VALUES"
      " ('2026-12-01T10:00:00+00:00', 'MODULE OK', 'DV1299257', 'new', 57, 58, 1),"
      " ('2026-12-01T10:01:00+00:00', 'MODULE OK', 'DV1299105', 'module', 58, 58, 0);"
      "PRAGMA user_version = 1;";
  ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  std::string error;
  {
    // Readers of a version 1 journal, before any migration.
    auto reader = Journal::OpenForReading(Path(), &error);
    ASSERT_TRUE(reader) << error;
    const auto runs = reader->Runs("", "", "", &error);
    ASSERT_EQ(runs.size(), 2u) << error;
    EXPECT_EQ(runs[0].identity_state, "stored");
    EXPECT_EQ(runs[1].identity_state, "");
    EXPECT_TRUE(reader->FindStoredSerial("DV1299257", &error));
    EXPECT_EQ(reader->HighestCounterUsed(&error), 58);
  }
  for (int open = 0; open < 2; ++open) {
    auto j = Journal::Open(Path(), &error);
    ASSERT_TRUE(j) << error;
    EXPECT_EQ(j->SchemaVersion(), kSchemaVersion);
    const auto runs = j->Runs("", "", "", &error);
    ASSERT_EQ(runs.size(), 2u) << error;
    EXPECT_EQ(runs[0].identity_state, "stored");
    EXPECT_TRUE(runs[0].identity_written);
    EXPECT_EQ(runs[1].identity_state, "");
    const auto found = j->FindStoredSerial("DV1299257", &error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(found->run_id, 1);
    // A module's own serial was logged, not given by this station.
    EXPECT_FALSE(j->FindStoredSerial("DV1299105", &error));
  }
}

// Every state whose number is used up is refused, in any row (a run cut short included); a
// serial that was not stored is not; the tool's advice is past every used-up number.
TEST_F(JournalTest, ASerialIsGivenWhenStoredPendingOrUnknown) {
  std::string error;
  auto j = Journal::Open(Path(), &error);
  ASSERT_TRUE(j) << error;
  struct Row {
    const char* state;
    const char* outcome;
    int64_t counter;
    bool given;
  };
  const Row rows[] = {{"stored", "MODULE OK", 100, true},
                      {"pending", "interrupted", 103, true},
                      {"unknown", "WRITE NOK", 101, true},
                      {"not stored", "WRITE NOK", 150, false},
                      {"", "WRITE NOK", 160, false}};
  for (const Row& row : rows) {
    RunRecord r;
    r.started_at = "2026-12-12T10:00:00+00:00";
    r.id = j->BeginRun(r, &error);
    ASSERT_GT(r.id, 0) << error;
    r.outcome = row.outcome;
    r.serial = "DV12992" + std::to_string(row.counter);
    r.serial_source = "new";
    r.counter_before = row.counter;
    r.identity_state = row.state;
    ASSERT_TRUE(j->FinishRun(r, &error)) << error;
  }
  for (const Row& row : rows) {
    error.clear();
    const auto found = j->FindStoredSerial("DV12992" + std::to_string(row.counter), &error);
    EXPECT_EQ(found.has_value(), row.given) << row.state;
    EXPECT_EQ(error, "");
  }
  // Exactly the serial text: no prefix, no other station's serial.
  EXPECT_FALSE(j->FindStoredSerial("DV1299210", &error));
  EXPECT_FALSE(j->FindStoredSerial("DV12992103 ", &error));
  EXPECT_EQ(j->HighestCounterUsed(&error), 104);
}

// The figures kept per hour and slot follow every insert, rewrite, interruption and deletion
// of a run: they always equal the figures counted afresh from the runs; the live state's
// writes change none of them.
TEST_F(JournalTest, KeptFiguresFollowTheRunsAsTheyChange) {
  std::string error;
  auto j = Journal::Open(Path(), &error);
  ASSERT_TRUE(j) << error;
  struct Row {
    const char* at;
    const char* slot;
    const char* outcome;
    const char* stage;
    const char* serial;
    bool report;
    std::optional<int64_t> ms;
  } rows[] = {
      {"2026-12-12T10:05:00+00:00", "1", "MODULE OK", "", "DV1", true, 20000},
      {"2026-12-12T10:15:00+00:00", "1", "RESET NOK", "reset", "", false, 3000},
      {"2026-12-12T10:25:00+00:00", "2", "WRITE NOK", "guard", "", false, 5000},
      {"2026-12-12T10:35:00+00:00", "1", "MODULE OK", "", "DV2", false, 21000},
      {"2026-12-12T11:05:00+00:00", "", "UPDATE NOK", "download", "DV3", true, 9000},
      {"2026-12-12T11:06:00+00:00", "", "WRITE NOK", "identity", "DV4", true, std::nullopt},
      {"2026-12-13T00:05:00+00:00", "2", "running", "", "", false, std::nullopt},
  };
  std::vector<int64_t> ids;
  for (const Row& row : rows) {
    RunRecord r;
    r.started_at = row.at;
    r.slot = row.slot;
    r.id = j->BeginRun(r, &error);
    ASSERT_GT(r.id, 0) << error;
    ids.push_back(r.id);
    if (std::string(row.outcome) == "running") continue;
    r.outcome = "running";
    ASSERT_TRUE(j->FinishRun(r, &error)) << error;  // a row written ahead, then whole
    r.outcome = row.outcome;
    r.failed_stage = row.stage;
    r.serial = row.serial;
    r.serial_source = r.serial.empty() ? "" : "new";
    r.report_written = row.report;
    r.duration_ms = row.ms;
    ASSERT_TRUE(j->FinishRun(r, &error)) << error;
  }
  ASSERT_TRUE(j->UpdateLive(ids.back(), "download", 12, 41, &error)) << error;

  auto same = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const std::string by : {"hour", "day"}) {
      for (const std::string slot : {"*", "", "1", "2"}) {
        RunFilter which;
        which.any_slot = slot == "*";
        which.slot = slot;
        const auto kept = j->Figures(by, "2026-12-01", "9999", which, &error);
        ASSERT_EQ(error, "");
        std::vector<RunRecord> runs;
        for (const RunRecord& r : j->Runs("", "", "", &error)) {
          if (which.any_slot || r.slot == slot) runs.push_back(r);
        }
        const auto counted = Statistics(runs, by);
        ASSERT_EQ(kept.size(), counted.size()) << by << " slot " << slot;
        for (size_t i = 0; i < kept.size(); ++i) {
          const PeriodStats& c = counted[i];
          EXPECT_EQ(kept[i].period, c.period);
          EXPECT_EQ(kept[i].runs, c.runs) << c.period;
          EXPECT_EQ(kept[i].module_ok, c.module_ok) << c.period;
          EXPECT_EQ(kept[i].finished, c.runs - c.running) << c.period;
          EXPECT_EQ(kept[i].failed_reset, c.failed_reset) << c.period;
          EXPECT_EQ(kept[i].failed_identity, c.failed_identity) << c.period;
          EXPECT_EQ(kept[i].failed_report, c.failed_report) << c.period;
          EXPECT_EQ(kept[i].failed_download, c.failed_download) << c.period;
        }
      }
    }
  };
  same("as written");
  const auto hours = j->Figures("hour", "2026-12-12", "9999", RunFilter{}, &error);
  ASSERT_EQ(hours.size(), 3u);
  EXPECT_EQ(hours[0].mean_ms, (20000 + 3000 + 5000 + 21000) / 4);
  EXPECT_EQ(hours[1].mean_ms, 9000);  // a run without a duration is no cycle
  EXPECT_FALSE(hours[2].mean_ms);     // only a run under way

  // A run cut short, a run moved to another slot and hour, a run deleted.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
  const std::string changes =
      "UPDATE runs SET outcome = 'interrupted' WHERE id = " + std::to_string(ids[6]) +
      "; UPDATE runs SET slot = '2', started_at = '2026-12-12T12:00:00+00:00' WHERE id = " +
      std::to_string(ids[0]) + "; DELETE FROM runs WHERE id = " + std::to_string(ids[3]) + ";";
  ASSERT_EQ(sqlite3_exec(db, changes.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  same("after the changes");
}

}  // namespace
}  // namespace journal

#include "production/report_index.h"

namespace journal {
namespace {

std::string Record(const std::string& serial) {
  return serial + "          Mon Mar 15 14:05:09 1999\r\n" + '\0';
}

// The report index: a lookup reads only what was appended since the one before; a file cut
// shorter or replaced is read again; a record still being written waits; a file that is no
// regular file cannot vouch for anything, a missing one holds nothing.
// The registry's outbox: finished runs owing something, oldest first; a state moves on only
// from the state it was read in.
TEST_F(JournalTest, TheRegistryOutboxHoldsFinishedRunsUntilShipped) {
  std::string error;
  auto j = Journal::Open(Path(), &error);
  ASSERT_TRUE(j) << error;
  struct Row {
    std::string outcome, registry;
  };
  const Row rows[] = {
      {"MODULE OK", "ship"},   {"WRITE NOK", ""},          {"running", "settle"},
      {"MODULE OK", "settle"}, {"interrupted", "reserve"}, {"MODULE OK", "shipped"},
  };
  std::vector<int64_t> ids;
  for (const Row& r : rows) {
    RunRecord run;
    run.started_at = "2026-12-12T10:00:00+01:00";
    run.id = j->BeginRun(run, &error);
    ASSERT_GT(run.id, 0) << error;
    run.outcome = r.outcome;
    run.registry = r.registry;
    run.serial = "DV" + std::to_string(run.id);
    run.identity_state = "stored";
    ASSERT_TRUE(j->FinishRun(run, &error)) << error;
    ids.push_back(run.id);
  }
  auto outbox = [&] {
    std::vector<std::string> seen;
    for (const RunRecord& r : j->RegistryOutbox(10, &error)) {
      seen.push_back(std::to_string(r.id) + " " + r.registry + " " + r.serial + " " +
                     r.identity_state);
    }
    return seen;
  };
  EXPECT_EQ(outbox(), (std::vector<std::string>{"1 ship DV1 stored", "4 settle DV4 stored",
                                                "5 reserve DV5 stored"}));
  EXPECT_EQ(j->RegistryOutbox(1, &error).size(), 1u);
  EXPECT_TRUE(j->SetRegistryState(ids[0], "ship", "shipped", &error));
  // Read as "settle" but no longer so: nothing changes.
  EXPECT_FALSE(j->SetRegistryState(ids[4], "settle", "ship", &error));
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_TRUE(j->SetRegistryState(ids[3], "settle", "ship", &error));
  EXPECT_EQ(outbox(), (std::vector<std::string>{"4 ship DV4 stored", "5 reserve DV5 stored"}));
}

TEST_F(JournalTest, TheReportIndexReadsOnlyTheAppendedTail) {
  const fs::path report = dir_ / "RepOsm12992.txt";
  const std::string path = report.string();
  ReportIndex index;
  EXPECT_EQ(index.Find(path, "DV1299257").status, ReportIndex::Status::kAbsent);

  std::ofstream(report, std::ios::binary) << Record("DV1299257") << Record("DV1299258");
  const auto first = index.Find(path, "DV1299258");
  EXPECT_EQ(first.status, ReportIndex::Status::kFound);
  EXPECT_EQ(first.date_text, "Mon Mar 15 14:05:09 1999");
  const auto after_first = index.BytesRead();
  EXPECT_EQ(after_first, 2 * Record("x").size() + 16);

  // Appended: only the tail is read, a record half written is not taken yet.
  const std::string third = Record("DV1299259");
  std::ofstream(report, std::ios::binary | std::ios::app) << third.substr(0, 20);
  EXPECT_EQ(index.Find(path, "DV1299259").status, ReportIndex::Status::kAbsent);
  std::ofstream(report, std::ios::binary | std::ios::app) << third.substr(20);
  EXPECT_EQ(index.Find(path, "DV1299259").status, ReportIndex::Status::kFound);
  EXPECT_EQ(index.BytesRead(), after_first + 20 + third.size());
  EXPECT_EQ(index.Find(path, "DV1299257").status, ReportIndex::Status::kFound);
  EXPECT_EQ(index.BytesRead(), after_first + 20 + third.size());
  EXPECT_EQ(index.Find(path, "DV129925").status, ReportIndex::Status::kAbsent);

  // Replaced by another file (a new inode), then cut shorter: read again from the start.
  const fs::path other = dir_ / "other.txt";
  std::ofstream(other, std::ios::binary) << Record("DV1299300");
  fs::rename(other, report);
  EXPECT_EQ(index.Find(path, "DV1299257").status, ReportIndex::Status::kAbsent);
  EXPECT_EQ(index.Find(path, "DV1299300").status, ReportIndex::Status::kFound);
  fs::resize_file(report, 0);
  std::ofstream(report, std::ios::binary | std::ios::app) << Record("DV1299301");
  EXPECT_EQ(index.Find(path, "DV1299300").status, ReportIndex::Status::kAbsent);
  EXPECT_EQ(index.Find(path, "DV1299301").status, ReportIndex::Status::kFound);

  // A damaged record still names its serial.
  std::ofstream(report, std::ios::binary | std::ios::app) << "DV1299302 torn\r\n" << '\0';
  EXPECT_EQ(index.Find(path, "DV1299302").status, ReportIndex::Status::kFound);

  // No regular file: nothing can be said; gone: nothing is in it.
  fs::remove(report);
  fs::create_directory(report);
  EXPECT_EQ(index.Find(path, "DV1299301").status, ReportIndex::Status::kUnreadable);
  fs::remove(report);
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  const auto fifo = index.Find(path, "DV1299301");
  EXPECT_EQ(fifo.status, ReportIndex::Status::kUnreadable);
  EXPECT_NE(fifo.error.find("not a regular file"), std::string::npos) << fifo.error;
  fs::remove(report);
  EXPECT_EQ(index.Find(path, "DV1299301").status, ReportIndex::Status::kAbsent);
}

}  // namespace
}  // namespace journal
