// The production rules on their own: settings limits, the serial rule and its give-back, the
// report's name and records, the start-up verdict and the duplicate guard's question.
#include "production/production.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.h"
#include "tests/test_dir.h"

namespace production {
namespace {

namespace fs = std::filesystem;

std::tm Date(int year, int month1, int day, int hour = 10, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month1 - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  std::tm copy = t;
  timegm(&copy);
  t.tm_wday = copy.tm_wday;
  return t;
}

// A station's folders: the profile directory under XDG_CONFIG_HOME and the working folder.
class ProductionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("brenvik-production-");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    fs::create_directories(dir_ / "brenvik");
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }
  fs::path Settings() const { return dir_ / "brenvik" / kSettingsFile; }
  void WriteSettings(const std::string& text) const {
    std::ofstream(Settings(), std::ios::binary) << text;
  }
  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const fs::path& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path dir_;
  fs::path previous_;
};

TEST(SerialLimits, TheCounterAndTheTextsLength) {
  struct Case {
    int32_t counter;
    size_t length;
    AllocateResult verdict;
  };
  const Case cases[] = {
      {57, 10, AllocateResult::kAllocated},
      {57, kLongestSerial, AllocateResult::kAllocated},
      {57, kLongestSerial + 1, AllocateResult::kSerialTooLong},
      {INT32_MAX - 1, 10, AllocateResult::kAllocated},
      {INT32_MAX, 10, AllocateResult::kCounterExhausted},
      // Both: the counter is said first.
      {INT32_MAX, kLongestSerial + 1, AllocateResult::kCounterExhausted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeSerial(c.counter, std::string(c.length, '7')), c.verdict)
        << c.counter << " " << c.length;
  }
  // The area holds tag, length byte, the text and the zero behind it.
  EXPECT_EQ(kLongestSerial + 3, kIdentityArea);
}

TEST(SerialText, EveryNumberInDecimal) {
  struct Case {
    int64_t site, pc;
    std::tm when;
    int64_t counter;
    const char* serial;
  };
  const Case cases[] = {
      {1, 2, Date(1999, 3, 8), 57, "DV1299257"},
      {1, 2, Date(2026, 12, 1), 0, "DV12126110"},
      {-3, 40, Date(2000, 1, 1), 7, "DV-34010007"},
      {12, 345, Date(2026, 1, 31), INT32_MAX, "DV1234512602147483647"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SerialText(c.site, c.pc, c.when, c.counter), c.serial);
    EXPECT_EQ(std::string(c.serial).rfind(SerialPrefix(c.site, c.pc), 0), 0u) << c.serial;
  }
  // Site and PC are written together: 1 and 23 give the digits 12 and 3 give.
  EXPECT_EQ(StationDigits(1, 23), "123");
  EXPECT_EQ(SerialPrefix(StationDigits(12, 3)), "DV123");
  EXPECT_EQ(SerialPrefix(1, 23), SerialPrefix(12, 3));
}

// A number taken moves the counter on and makes the record; a refused one leaves the file as
// it was; a number given back returns only while no later one was taken.
TEST_F(ProductionTest, SerialTakenAndGivenBack) {
  struct Case {
    const char* name;
    std::string settings;
    AllocateResult result;
    const char* serial;        // "" when none
    int32_t counter_after;     // after the take
    int32_t other_takes;       // numbers another station takes before the give-back
    int32_t counter_released;  // after the give-back
  };
  const Case cases[] = {
      {"taken and given back", "[INFO]\r\nMonth=11\r\nProdSite=1\r\nPCnumber=2\r\nCounter=57\r\n",
       AllocateResult::kAllocated, "DV121261157", 58, 0, 57},
      {"another took one since", "[INFO]\r\nMonth=11\r\nProdSite=1\r\nPCnumber=2\r\nCounter=57\r\n",
       AllocateResult::kAllocated, "DV121261157", 58, 1, 59},
      {"no keys: all zero", "", AllocateResult::kAllocated, "DV00126110", 1, 0, 0},
      {"exhausted", "[INFO]\r\nMonth=11\r\nProdSite=1\r\nPCnumber=2\r\nCounter=2147483647\r\n",
       AllocateResult::kCounterExhausted, "", INT32_MAX, 0, INT32_MAX},
      {"too long",
       "[INFO]\r\nMonth=11\r\nProdSite=-2147483648\r\nPCnumber=-2147483648\r\nCounter="
       "2147483646\r\n",
       AllocateResult::kSerialTooLong, "", 2147483646, 0, 2147483646},
  };
  for (const Case& c : cases) {
    fs::remove(Settings());
    if (!c.settings.empty()) WriteSettings(c.settings);
    SerialState state;
    ASSERT_EQ(AllocateSerial(Date(2026, 12, 1), &state), c.result) << c.name;
    auto counter = [&] {
      return files::GetPrivateProfileInt("INFO", "Counter", -1, kSettingsFile);
    };
    EXPECT_EQ(counter(), c.counter_after) << c.name;
    EXPECT_EQ(std::string(state.SerialNumber), c.serial) << c.name;
    if (c.result != AllocateResult::kAllocated) continue;
    // The identity record: tag, length, the text.
    const std::string serial = c.serial;
    ASSERT_EQ(state.record_length, serial.size() + 2) << c.name;
    EXPECT_EQ(state.record[0], 0x01);
    EXPECT_EQ(state.record[1], serial.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(state.record.get()) + 2, serial.size()),
              serial);
    // The month is kept up to date.
    EXPECT_EQ(files::GetPrivateProfileInt("INFO", "Month", -1, kSettingsFile), 11) << c.name;
    for (int32_t n = 0; n < c.other_takes; ++n) {
      SerialState other;
      ASSERT_EQ(AllocateSerial(Date(2026, 12, 1), &other), AllocateResult::kAllocated);
    }
    EXPECT_TRUE(ReleaseSerial(state.taken)) << c.name;
    EXPECT_EQ(counter(), c.counter_released) << c.name;
  }
}

// A settings file that cannot be read is never taken for one without keys: nothing is taken,
// nothing given back, and it stays as it was; the peek says it cannot tell.
TEST_F(ProductionTest, UnreadableSettingsTakeNothing) {
  fs::create_directory(Settings());  // a folder where the file should be
  SerialState state;
  EXPECT_EQ(AllocateSerial(Date(2026, 12, 1), &state), AllocateResult::kCounterNotWritten);
  EXPECT_FALSE(ReleaseSerial(57));
  EXPECT_TRUE(fs::is_directory(Settings()));
  const NextSerial next = PeekSerial(Date(2026, 12, 1));
  EXPECT_FALSE(next.readable);
  EXPECT_EQ(next.verdict, AllocateResult::kCounterNotWritten);
}

// The next serial read without taking it: the same text and verdict a take would give, and
// the counter untouched.
TEST_F(ProductionTest, PeekAgreesWithTheTake) {
  const std::string infos[] = {
      "Month=11\r\nProdSite=1\r\nPCnumber=2\r\nCounter=57\r\n",
      "Month=11\r\nProdSite=1\r\nPCnumber=2\r\nCounter=2147483647\r\n",
      "Month=11\r\nProdSite=-2147483648\r\nPCnumber=-2147483648\r\nCounter=2147483646\r\n",
  };
  for (const std::string& info : infos) {
    WriteSettings("[INFO]\r\n" + info);
    const NextSerial next = PeekSerial(Date(2026, 12, 1));
    EXPECT_EQ(Read(Settings()), "[INFO]\r\n" + info);
    SerialState state;
    const AllocateResult taken = AllocateSerial(Date(2026, 12, 1), &state);
    EXPECT_TRUE(next.readable);
    EXPECT_EQ(next.verdict, taken) << info;
    if (taken == AllocateResult::kAllocated) {
      EXPECT_EQ(next.serial, state.SerialNumber);
    }
    EXPECT_EQ(next.report_file, ReportFileName(next.site, next.pc, Date(2026, 12, 1)));
  }
}

// The digest of the published test vectors, whole or fed in pieces of any size.
TEST(Sha256Test, PublishedVectorsInAnyPieces) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{119}, size_t{65536}}) {
      Sha256 sha;
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        sha.Add(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
      }
      EXPECT_EQ(sha.Hex(), c.digest) << c.bytes.size() << " bytes in pieces of " << piece;
    }
  }
  // The digest ends the stream: asking again gives nothing rather than a wrong digest.
  Sha256 once;
  once.Add("abc", 3);
  EXPECT_FALSE(once.Hex().empty());
  EXPECT_EQ(once.Hex(), "");
}

TEST(ReportName, MadeAndRecognised) {
  struct Made {
    int64_t site, pc;
    std::tm when;
    const char* name;
  };
  const Made made[] = {
      {1, 2, Date(1999, 3, 8), "RepOsm12992.txt"},
      {1, 2, Date(2026, 12, 1), "RepOsm1212611.txt"},
      {123456789, 987654321, Date(2026, 1, 1), "RepOsm1234567899876543211260.txt"},
  };
  for (const Made& m : made) {
    EXPECT_EQ(ReportFileName(m.site, m.pc, m.when), m.name);
    EXPECT_TRUE(IsReportFileName(m.name)) << m.name;
  }
  struct Key {
    const char* name;
    const char* iso_date;
    const char* key;  // "" when the name does not fit the date
  };
  const Key keys[] = {
      {"RepOsm12992.txt", "1999-03-08T14:05:09", "12"},
      {"RepOsm1212611.txt", "2026-12-01T10:00:00", "12"},
      {"RepOsm12992.txt", "1999-04-08T14:05:09", ""},  // another month
      {"RepOsm992.txt", "1999-03-08T14:05:09", ""},    // no site and PC left
      {"RepOsmx992.txt", "1999-03-08T14:05:09", ""},
      {"RepOsm12992.txt", "no date", ""},
  };
  for (const Key& k : keys) EXPECT_EQ(ReportNameKey(k.name, k.iso_date), k.key) << k.name;
  for (const char* other : {"RepOsm.txt", "RepOsm1a2.txt", "repOsm12.txt", "RepOsm12.TXT",
                            "RepOsm12.txt.bak", "brenvik-journal.sqlite"}) {
    EXPECT_FALSE(IsReportFileName(other)) << other;
  }
}

// What the writer puts in a report file, the reader gives back: the printable serial and the
// date, record after record, with no damage.
TEST_F(ProductionTest, RecordsWrittenAreReadBack) {
  struct Case {
    std::string serial;
    std::tm when;
    std::string read_serial;
    const char* date_text;
    const char* iso;
  };
  const Case cases[] = {
      {"DV1299257", Date(1999, 3, 8, 14, 5, 9), "DV1299257", "Mon Mar 08 14:05:09 1999",
       "1999-03-08T14:05:09"},
      {"OWN\r\nX\x01", Date(2026, 12, 31, 23, 59, 59), "OWN??X?", "Thu Dec 31 23:59:59 2026",
       "2026-12-31T23:59:59"},
      {"", Date(2026, 2, 28, 0, 0, 0), "", "Sat Feb 28 00:00:00 2026", "2026-02-28T00:00:00"},
  };
  for (const Case& c : cases) {
    const std::string bytes = ReportRecordBytes(c.serial, c.when);
    EXPECT_EQ(bytes, c.read_serial + std::string(10, ' ') + c.date_text + "\r\n" + '\0');
    const ReportContent one = ParseReport("r", bytes);
    ASSERT_EQ(one.records.size(), 1u) << c.date_text;
    EXPECT_TRUE(one.damage.empty()) << one.damage[0].what;
    EXPECT_EQ(one.records[0].serial, c.read_serial);
    EXPECT_EQ(one.records[0].date_text, c.date_text);
    EXPECT_EQ(one.records[0].iso_date, c.iso);
  }
  // Appended to the month's file, one after the other.
  for (const Case& c : cases) {
    ASSERT_TRUE(AppendReportLine(1, 2, Date(2026, 12, 1), c.serial.c_str()));
  }
  const ReportContent file = ReadReport("RepOsm1212611.txt");
  ASSERT_TRUE(file.readable) << file.error;
  ASSERT_EQ(file.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(file.records[i].serial, cases[i].read_serial);
    EXPECT_EQ(file.records[i].number, i + 1);
  }
}

// The start-up checks in their order, and what the window paints for each.
TEST(StartupVerdictTest, EachCheckInItsOrder) {
  static int claims = 0;
  static uint32_t holder_to_give = 0;
  static uint8_t claim_result = 0;
  const ClaimAdapter claim = [](uint32_t* holder) -> uint8_t {
    ++claims;
    *holder = holder_to_give;
    return claim_result;
  };
  auto image = [](ImageFacts::State state, unsigned checksum = 112) {
    ImageFacts f;
    f.state = state;
    f.checksum = checksum;
    return f;
  };
  struct Case {
    const char* name;
    bool settings_unreadable;
    ImageFacts image;
    int32_t expected;
    uint8_t claim_result;
    uint32_t holder;
    StartupVerdict::Stop stop;
    const char* box;
    BoxKind kind;
    const char* outcome;
    int claims;
  };
  const Case cases[] = {
      {"ready", false, image(ImageFacts::kOk), 112, 0, 0, StartupVerdict::kReady, "",
       BoxKind::kError, "ready", 1},
      {"settings unreadable", true, image(ImageFacts::kOk), 112, 0, 0,
       StartupVerdict::kCannotOpenImage, "Cannot open the file", BoxKind::kError,
       "Cannot open the file", 0},
      {"image missing", false, image(ImageFacts::kMissing), 112, 0, 0,
       StartupVerdict::kCannotOpenImage, "Cannot open the file", BoxKind::kError,
       "Cannot open the file", 0},
      {"image a FIFO", false, image(ImageFacts::kNotRegular), 112, 0, 0,
       StartupVerdict::kCannotOpenImage, "Cannot open the file", BoxKind::kError,
       "Cannot open the file", 0},
      {"image without right", false, image(ImageFacts::kCannotOpen), 112, 0, 0,
       StartupVerdict::kCannotOpenImage, "Cannot open the file", BoxKind::kError,
       "Cannot open the file", 0},
      {"image cut short", false, image(ImageFacts::kCannotRead), 112, 0, 0,
       StartupVerdict::kWrongChecksum, "Software Initialisation error !!!", BoxKind::kUpdater,
       "Software Initialisation error !!!", 0},
      {"checksum differs", false, image(ImageFacts::kOk), 113, 0, 0, StartupVerdict::kWrongChecksum,
       "Software Initialisation error !!!", BoxKind::kUpdater, "Software Initialisation error !!!",
       0},
      {"adapter held", false, image(ImageFacts::kOk), 112, 1, 4242, StartupVerdict::kAdapterInUse,
       "The adapter emulator:/m?x is in use by process 4242: one station per adapter. Close "
       "that station first.",
       BoxKind::kError, "adapter in use", 1},
      {"adapter not claimed", false, image(ImageFacts::kOk), 112, 1, 0,
       StartupVerdict::kAdapterNotClaimed,
       "The adapter emulator:/m?x cannot be claimed (see the station's output for the reason).",
       BoxKind::kError, "adapter not claimed", 1},
  };
  for (const Case& c : cases) {
    StartupFacts facts;
    facts.settings_unreadable = c.settings_unreadable;
    facts.image = c.image;
    facts.checksum_expected = c.expected;
    claims = 0;
    claim_result = c.claim_result;
    holder_to_give = c.holder;
    const StartupVerdict v = JudgeStartup(facts, claim, "emulator:/m\nx");
    EXPECT_EQ(v.stop, c.stop) << c.name;
    EXPECT_EQ(v.box, c.box) << c.name;
    if (!v.box.empty()) {
      EXPECT_EQ(v.box_kind, c.kind) << c.name;
    }
    EXPECT_EQ(v.outcome, c.outcome) << c.name;
    EXPECT_EQ(v.start_enabled, c.stop == StartupVerdict::kReady) << c.name;
    EXPECT_EQ(v.status.has_value(), c.stop == StartupVerdict::kReady) << c.name;
    if (v.status) {
      EXPECT_EQ(v.status->first, Colour::kBlue);
      EXPECT_EQ(v.status->second, "READY");
    }
    EXPECT_EQ(claims, c.claims) << c.name;
    // Without a claim (the engineer's check) only the files are judged.
    const StartupVerdict files_only = JudgeStartup(facts, nullptr, "");
    EXPECT_EQ(files_only.stop == StartupVerdict::kReady,
              c.stop == StartupVerdict::kReady || c.claims == 1)
        << c.name;
  }
}

// The settings and the image read as the window reads them.
TEST_F(ProductionTest, StartupFactsFromTheFiles) {
  WriteFile(dir_ / "fw.bin", std::string("\x12\x34\x56", 3));
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* settings;  // nullptr: no settings file; "DIR": a folder in its place
    ImageFacts::State state;
    const char* image_path;
    size_t binary_length;
    long long bytes;
    unsigned checksum;
  };
  const std::string long_binary = std::string(60, 'b');
  const Case cases[] = {
      {"[SECTION]\nBinary=fw.bin\nChecksumBin=112\n", ImageFacts::kOk, "fw.bin", 6, 3, 112},
      {nullptr, ImageFacts::kMissing, "NULL", 4, -1, 0},
      {"[SECTION]\nBinary=folder\n", ImageFacts::kNotRegular, "folder", 6, -1, 0},
      {"[SECTION]\nBinary=nothing-here\n", ImageFacts::kMissing, "nothing-here", 12, -1, 0},
  };
  for (const Case& c : cases) {
    fs::remove(Settings());
    if (c.settings != nullptr) WriteSettings(c.settings);
    const StartupFacts facts = GatherStartup();
    EXPECT_FALSE(facts.settings_unreadable);
    EXPECT_EQ(facts.image_path, c.image_path);
    EXPECT_EQ(facts.binary_length, c.binary_length) << c.image_path;
    EXPECT_EQ(facts.image.state, c.state) << c.image_path;
    EXPECT_EQ(facts.image.bytes, c.bytes) << c.image_path;
    EXPECT_EQ(facts.image.checksum, c.checksum) << c.image_path;
  }
  // A long Binary is cut to what the station keeps, and its length told.
  WriteSettings("[SECTION]\nBinary=" + long_binary + "\n");
  StartupFacts facts = GatherStartup();
  EXPECT_EQ(facts.image_path, std::string(kLongestImagePath, 'b'));
  EXPECT_EQ(facts.binary_length, 60u);
  // A settings file that cannot be read: the image is not even opened.
  fs::remove(Settings());
  fs::create_directory(Settings());
  facts = GatherStartup();
  EXPECT_TRUE(facts.settings_unreadable);
  EXPECT_EQ(facts.image.bytes, -1);
  EXPECT_EQ(JudgeStartup(facts, nullptr, "").stop, StartupVerdict::kCannotOpenImage);
}

// The guard refuses exactly the serial texts the journal or the report file shows given, and
// any serial when either cannot be asked; the report file is asked only when the journal is
// clear.
TEST_F(ProductionTest, TheGuardsQuestion) {
  const std::string report = "RepOsm1212611.txt";
  WriteFile(dir_ / report, ReportRecordBytes("DV121261157", Date(2026, 12, 1, 9)) +
                               ReportRecordBytes("DV121261159", Date(2026, 12, 2, 9)));
  auto journal = [](JournalSays::Status status) {
    JournalSays says;
    says.status = status;
    says.run_id = 12;
    says.given_at = "2026-12-01T09:00:00+01:00";
    says.error = "database is locked";
    return says;
  };
  struct Case {
    const char* name;
    std::string serial;
    JournalSays journal;
    std::string report;  // the report file asked
    bool refused;
    const char* stage;
    std::string result;
    std::string box;
    bool report_read;
  };
  const Case cases[] = {
      {"clear", "DV121261158", journal(JournalSays::kClear), report, false, "", "", "", true},
      {"no journal, clear", "DV121261160", journal(JournalSays::kNoJournal), report, false, "", "",
       "", true},
      {"given in the journal", "DV121261158", journal(JournalSays::kGiven), report, true,
       "duplicate", "serial stored by run 12",
       "The serial DV121261158 was already given to a module on 2026-12-01T09:00:00+01:00. The "
       "counter in the settings file is behind: call the engineer. The module was not touched.",
       false},
      {"journal cannot tell", "DV121261158", journal(JournalSays::kCannotTell), report, true,
       "guard", "database is locked",
       "The serial DV121261158 cannot be checked: the journal brenvik-journal.sqlite cannot be "
       "read. Call the engineer. The module was not touched.",
       false},
      {"logged in the report", "DV121261159", journal(JournalSays::kClear), report, true,
       "duplicate", "serial logged in " + report,
       "The serial DV121261159 was already given to a module on Wed Dec 02 09:00:00 2026. The "
       "counter in the settings file is behind: call the engineer. The module was not touched.",
       true},
      // Exact texts only: a prefix of a given serial is another serial.
      {"prefix of a logged serial", "DV12126115", journal(JournalSays::kNoJournal), report, false,
       "", "", "", true},
      {"report unreadable", "DV121261158", journal(JournalSays::kNoJournal), "folder", true,
       "guard", "report: folder: not a regular file",
       "The serial DV121261158 cannot be checked: the report file folder cannot be read. Call "
       "the engineer. The module was not touched.",
       false},
  };
  fs::create_directory(dir_ / "folder");
  for (const Case& c : cases) {
    ReportIndex index;
    const auto refusal = RefuseGivenSerial(c.serial, c.report, c.journal, index);
    ASSERT_EQ(refusal.has_value(), c.refused) << c.name;
    EXPECT_EQ(index.BytesRead() > 0, c.report_read) << c.name;
    if (!refusal) continue;
    EXPECT_EQ(refusal->stage, c.stage) << c.name;
    EXPECT_EQ(refusal->result, c.result) << c.name;
    EXPECT_EQ(refusal->box, c.box) << c.name;
    EXPECT_EQ(refusal->reason,
              std::string(c.stage) == "guard" ? Refusal::kCannotCheck : Refusal::kGiven)
        << c.name;
  }
}

}  // namespace
}  // namespace production
