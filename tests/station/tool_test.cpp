// brenvik-tool on fixtures made here: checksum, check, probe, report, audit, journal, stats.
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "journal.h"
#include "station_fixture.h"

namespace station_test {
namespace {

using nlohmann::json;

class ToolTest : public StationTest {};

TEST_F(ToolTest, ChecksumOfTheWorkedImage) {
  WriteImage({0x12, 0x34, 0x56});
  const ToolResult r = RunTool({"checksum", "fw.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "112\n");
  EXPECT_EQ(RunTool({"checksum", "missing.bin"}).status, 1);
  EXPECT_EQ(RunTool({"checksum", "config"}).status, 1);  // a folder is no image
}

TEST_F(ToolTest, ChecksumWriteSetsBinaryAndChecksumAndKeepsEverythingElse) {
  // The station reads 49 characters of the path: the image lies in a short folder.
  char short_dir[] = "/tmp/bvk-XXXXXX";
  ASSERT_NE(mkdtemp(short_dir), nullptr);
  const fs::path image = fs::path(short_dir) / "fw.bin";
  std::ofstream(image, std::ios::binary) << "\x12\x34\x56";
  WriteSettings(
      "; station 7\r\n[section]\r\nbinary = old.bin\r\nChecksumBin=1\r\nExtra=x\r\n"
      "[INFO]\r\nCounter=57\r\nProdSite=1\r\n");
  const ToolResult r = RunTool({"checksum", image.string(), "--write"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(SettingsPath()),
            "; station 7\r\n[section]\r\nbinary=" + image.string() +
                "\r\nChecksumBin=112\r\nExtra=x\r\n[INFO]\r\nCounter=57\r\nProdSite=1\r\n");
  // Now the station starts blue with it.
  Start();
  EXPECT_TRUE(Form1->Button1->Enabled());

  // A path the station could not read whole is refused, the settings as they were.
  const fs::path deep = dir_ / std::string(60, 'd');
  fs::create_directories(deep);
  std::ofstream(deep / "fw.bin") << "x";
  const std::string before = ReadBytes(SettingsPath());
  const ToolResult refused = RunTool({"checksum", (deep / "fw.bin").string(), "--write"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("at most 49"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadBytes(SettingsPath()), before);
  fs::remove_all(short_dir);
}

TEST_F(ToolTest, CheckNamesWhatStopsTheStation) {
  PrepareStation(300, "Month=2\r\nPCnumber=2\r\nCounter=57\r\nProdSite=1\r\n");
  ToolResult r = RunTool({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("300 bytes, checksum " + std::to_string(Checksum(image_))),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[INFO] Counter = 57"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("would run: yes"), std::string::npos) << r.out;

  // The counter set back below what the journal shows as used: still starts, would not run.
  Start();
  PressStart();
  WriteSettings(ReadBytes(SettingsPath())
                    .replace(ReadBytes(SettingsPath()).find("Counter=58"), 10, "Counter=50"));
  r = RunTool({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("the highest counter left by a given serial is 58"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("BEHIND"), std::string::npos) << r.out;

  // A settings file that cannot be read.
  fs::remove(SettingsPath());
  ASSERT_EQ(mkfifo(SettingsPath().c_str(), 0644), 0);
  r = RunTool({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("CANNOT BE READ"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ProbeOnTheEmulatedAdapter) {
  struct Case {
    std::string module;
    bool reset;
    int status;
    json accepted;
    std::string reset_words;
  };
  const Case cases[] = {
      {"base = 0x300\n", false, 0, 0x300, ""},
      {"base = 0x320\n", false, 0, 0x320, ""},
      {"base = 0x340\n", false, 0, 0x340, ""},
      {"base = 0x360\n", false, 0, 0x360, ""},
      {"base = 0x380\n", false, 0, 0x380, ""},
      {"present = no\n", true, 1, nullptr, ""},
      {"buffer_size = 64\n", true, 0, 0x340, "agreed size 64 (below 128"},
      {"identity = 01 09 44 56 31 32 39 39 31 30 35\n", true, 0, 0x340, "identity: DV1299105"},
      {"", true, 0, 0x340, "identity: none stored"},
      {"fault_no_reply = 1\n", true, 1, 0x340, "the module never answers"},
  };
  for (const Case& c : cases) {
    WriteModule(c.module);
    std::vector<std::string> args{"probe", "--format", "json"};
    if (c.reset) args.push_back("--reset");
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.status, c.status) << c.module << r.out << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["accepted_base"], c.accepted) << c.module;
    EXPECT_EQ(j["bases"].size(), 5u);
    if (!c.reset_words.empty()) {
      const ToolResult plain = RunTool({"probe", "--reset"});
      EXPECT_NE(plain.out.find(c.reset_words), std::string::npos) << plain.out;
    }
  }
  // Read-only: the module still holds no identity, and no counter was taken.
  WriteModule("");
  RunTool({"probe", "--reset"});
  EXPECT_EQ(ModuleKey("identity"), "");
}

TEST_F(ToolTest, ReportReadsTheStationsRecordsAndNamesDamage) {
  PrepareStation(300);
  Start();
  PressStart();
  PressStart();  // the same module again: its own serial
  ToolResult r = RunTool({"report", "RepOsm12992.txt", "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const json records = json::parse(r.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["serial"], "DV1299257");
  EXPECT_EQ(records[0]["date"], "1999-03-15T14:05:09");
  EXPECT_EQ(records[0]["record"], 1);
  EXPECT_EQ(records[0]["offset"], 0);
  EXPECT_EQ(records[1]["record"], 2);
  EXPECT_EQ(records[1]["offset"], 46);

  const std::string good = "DV1299257          Mon Mar 15 14:05:09 1999\r\n" + std::string(1, '\0');
  struct Case {
    std::string bytes;
    size_t offset;
    std::string damage;
  };
  const Case cases[] = {
      {good + "DV1299258          Mon Mar 15 14:0", 46, "cut short"},
      {good + "DV1299258          Mon Mar 15 14:05:09 1999\r\n", 46, "no zero byte"},
      {good + "DV1299258          Mon Mar 15 14:05:09 1999" + std::string(1, '\0') + good, 46,
       "no CR LF before"},
      {"DV12\x01"
       "99258          Mon Mar 15 14:05:09 1999\r\n" +
           std::string(1, '\0') + good,
       0, "non-printable"},
      {"DV1299258 Mon Mar 15 14:05:09 1999\r\n" + std::string(1, '\0'), 0, "no gap"},
      {"Mon Mar 15 14:05:09 1999\r\n" + std::string(1, '\0') + good, 0, "too short"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ / "damaged.txt", std::ios::binary) << c.bytes;
    r = RunTool({"report", "damaged.txt"});
    EXPECT_EQ(r.status, 1) << c.damage;
    EXPECT_NE(r.err.find("at byte " + std::to_string(c.offset) + ": "), std::string::npos)
        << c.damage << ": " << r.err;
    EXPECT_NE(r.err.find(c.damage), std::string::npos) << r.err;
  }
}

// Three stations copied from a factory: one serial given twice, and two stations whose site and
// PC numbers write the same digits (site 1 with PC 23, site 12 with PC 3).
TEST_F(ToolTest, AuditFindsTheDuplicateAndTheCollidingStations) {
  auto station_journal = [](const fs::path& dir, int site, int pc,
                            const std::vector<std::string>& serials) {
    fs::create_directories(dir);
    std::string error;
    auto j = journal::Journal::Open((dir / journal::kJournalFile).string(), &error);
    ASSERT_TRUE(j) << error;
    for (const std::string& serial : serials) {
      journal::RunRecord r;
      r.started_at = "2026-12-10T10:00:00+01:00";
      r.id = j->BeginRun(r, &error);
      r.outcome = "MODULE OK";
      r.site = site;
      r.pc = pc;
      r.serial = serial;
      r.serial_source = "new";
      r.identity_written = true;
      r.report_written = true;
      ASSERT_TRUE(j->FinishRun(r, &error)) << error;
    }
  };
  auto report = [](const fs::path& dir, const std::string& name,
                   const std::vector<std::string>& serials) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    for (const std::string& s : serials) {
      out << s << "          Thu Dec 10 10:00:00 2026\r\n" << '\0';
    }
  };
  const fs::path factory = dir_ / "factory";
  station_journal(factory / "a", 1, 23, {"DV123126111", "DV123126112"});
  report(factory / "a", "RepOsm12312611.txt", {"DV123126111", "DV123126112"});
  report(factory / "b", "RepOsm12312611.txt", {"DV123126150", "DV123126150", "DV99126117"});
  station_journal(factory / "c", 5, 6, {"DV56126100", "DV56126101", "DV56126100"});

  const ToolResult r = RunTool({"audit", factory.string(), "--format", "json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const json findings = json::parse(r.out);
  ASSERT_EQ(findings.size(), 2u) << r.out;
  EXPECT_EQ(findings[0]["finding"], "serial given more than once");
  EXPECT_EQ(findings[0]["subject"], "DV56126100");
  EXPECT_NE(findings[0]["where"].get<std::string>().find("run 3"), std::string::npos);
  EXPECT_EQ(findings[1]["finding"], "stations write the same serials");
  EXPECT_EQ(findings[1]["subject"], "DV123...");
  const std::string where = findings[1]["where"];
  EXPECT_NE(where.find("/a (site 1, PC 23)"), std::string::npos) << where;
  EXPECT_NE(where.find("/b"), std::string::npos) << where;

  // Without the two faults the factory is clean.
  fs::remove_all(factory / "b");
  fs::remove_all(factory / "c");
  const ToolResult clean = RunTool({"audit", factory.string()});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("no finding"), std::string::npos);
}

TEST_F(ToolTest, JournalAndStatsOnAFixtureJournal) {
  {
    std::string error;
    auto j = journal::Journal::Open(journal::kJournalFile, &error);
    ASSERT_TRUE(j) << error;
    struct Row {
      const char* at;
      const char* outcome;
      int ms;
      const char* stage;
    };
    const Row rows[] = {
        {"2026-12-10T08:00:00+01:00", "MODULE OK", 400, ""},
        {"2026-12-10T08:01:00+01:00", "MODULE OK", 600, ""},
        {"2026-12-10T08:02:00+01:00", "UPDATE NOK", 900, "download"},
        {"2026-12-10T08:03:00+01:00", "MODULE OK", 500, ""},
        {"2026-12-11T09:00:00+01:00", "RESET NOK", 30, "reset"},
        {"2026-12-11T09:05:00+01:00", "WRITE NOK", 50, "identity"},
    };
    for (const Row& row : rows) {
      journal::RunRecord r;
      r.started_at = row.at;
      r.id = j->BeginRun(r, &error);
      r.finished_at = row.at;
      r.outcome = row.outcome;
      r.duration_ms = row.ms;
      r.failed_stage = row.stage;
      ASSERT_TRUE(j->FinishRun(r, &error)) << error;
    }
  }
  ToolResult r = RunTool({"stats", "--by", "day", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json days = json::parse(r.out);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0]["period"], "2026-12-10");
  EXPECT_EQ(days[0]["runs"], 4);
  EXPECT_EQ(days[0]["module_ok"], 3);
  EXPECT_EQ(days[0]["update_nok"], 1);
  EXPECT_DOUBLE_EQ(days[0]["yield"].get<double>(), 0.75);
  EXPECT_EQ(days[0]["median_ms"], 500);
  EXPECT_EQ(days[0]["p95_ms"], 900);
  EXPECT_EQ(days[1]["reset_nok"], 1);
  EXPECT_EQ(days[1]["write_nok"], 1);
  EXPECT_DOUBLE_EQ(days[1]["yield"].get<double>(), 0.0);

  r = RunTool(
      {"journal", "--outcome", "MODULE OK", "--since", "2026-12-10T08:01", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // header and two runs
  r = RunTool({"journal", "--until", "2026-12-11", "--format", "json"});
  EXPECT_EQ(json::parse(r.out).size(), 4u);
  EXPECT_EQ(RunTool({"journal", "--since", "yesterday"}).status, 2);

  // The chart, as a picture of the expected size.
  r = RunTool({"stats", "--chart", "stats.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = ReadBytes(dir_ / "stats.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) |
           static_cast<uint8_t>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 960u);
  EXPECT_EQ(be32(20), 540u);
  r = RunTool({"stats", "--chart", "stats.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = ReadBytes(dir_ / "stats.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"0 0 960 540\""), std::string::npos);
  EXPECT_EQ(RunTool({"stats", "--chart", "stats.gif"}).status, 1);
}

TEST_F(ToolTest, AWrongCommandLineIsExitStatus2) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"bogus"},
                                             {"report"},
                                             {"stats", "--by", "week"},
                                             {"journal", "--format", "xml"},
                                             {"checksum", "a", "b"}}) {
    EXPECT_EQ(RunTool(args).status, 2) << (args.empty() ? "" : args[0]);
  }
  const ToolResult help = RunTool({"stats", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--chart"), std::string::npos);
}

}  // namespace
}  // namespace station_test
