// The START sequence over every path: what the operator sees, "Counter", the report file and
// the module's state afterwards.
#include <fcntl.h>

#include <cerrno>

#include "platform/file_io.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

using vcl::clBlue;
using vcl::clGreen;
using vcl::clRed;
using vcl::clSilver;

// Identity bytes a module already holds in the cases that store one; they are compared with the
// emulator's "identity" text, spacing included.
const char* const kStoredIdentity = "01 09 44 56 31 32 39 39 31 30 35";  // DV1299105
const char* const kNewIdentity = "01 09 44 56 31 32 39 39 32 35 37";     // DV1299257
// Report file that the default settings lead to at the run time Start pins; the tests look for it
// in the test folder.
const char* const kReport = "RepOsm12992.txt";

// One path through START. The fields up to info set up the module and the faults; the fields from
// status on are what must hold afterwards.
struct RunCase {
  const char* name;
  std::string module;        // state file keys
  bool report_unopenable;    // the report file cannot be opened for appending
  bool settings_unwritable;  // every rename in the file layer fails
  std::string info;          // [INFO] of the settings, "" for site 1, PC 2, counter 57
  const char* status;
  vcl::TColor color;
  // -1 means the settings file must stay byte for byte as PrepareStation wrote it; any other value
  // is the Counter read back.
  int32_t counter_after;
  const char* report_serial;  // nullptr: no report file
  // Expected text after "identity = " in the module state; "" also covers a missing key, since
  // ModuleKey answers "" for both.
  const char* identity_after;
  bool image_received;
  // Expected message boxes in the order shown, each as text|caption.
  std::vector<std::string> boxes;
};

// Lets gtest print the case name in test names and failure messages, instead of the struct's raw
// bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// An open for appending fails (a report file that can be read but not written).
int RefuseAppend(const char* path, int flags, mode_t mode) {
  // Only opens with O_APPEND are refused, so reading the settings and the image still goes through
  // the real ::open.
  if ((flags & O_APPEND) != 0) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

class RunPaths : public StationTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunPaths, OutcomeCounterReportAndModule) {
  const RunCase& c = GetParam();
  // With info "" the [INFO] section holds Counter=57, so a counter_after of 58 means one number
  // was used up and 57 means none was kept.
  PrepareStation(1000, c.info);
  WriteModule(c.module);
  Start();
  ASSERT_TRUE(Form1->Button1->Enabled());
  // Snapshot taken before any fault hook is installed, for the byte-for-byte check when
  // counter_after is -1.
  const std::string settings_before = ReadBytes(SettingsPath());

  // What the operator sees at each repaint of the run.
  std::vector<std::string> seen;
  // Each entry is the caption, '+' or '-' for whether START is enabled, then the lit lamps;
  // "WORKING-[1 ]" means working, START disabled, lamp 1 lit.
  Form1->AfterUpdate = [&] {
    seen.push_back(Form1->Label1->Caption() + (Form1->Button1->Enabled() ? "+" : "-") +
                   ToString(CurrentLamps()));
  };
  if (c.settings_unwritable) {
    // Installed after Start and the snapshot, so only the run itself meets the failing rename.
    platform::Files().rename = [](const char*, const char*) {
      errno = EROFS;
      return -1;
    };
  }
  if (c.report_unopenable) platform::Files().open = &RefuseAppend;
  PressStart();
  // Hooks are restored straight after the run, so the checks below read the files through the real
  // operations.
  platform::ResetFileOps();

  // Every path, a failed reset included, shows the same two first repaints: working with no lamp,
  // then working with lamp 1.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "WORKING-[]");
  EXPECT_EQ(seen[1], "WORKING-[1 ]");
  EXPECT_EQ(Form1->Label1->Caption(), c.status);
  EXPECT_EQ(Form1->Color(), c.color);
  EXPECT_EQ(Form1->Label1->Color(), c.color);
  EXPECT_TRUE(Form1->Button1->Enabled());
  // After each outcome all lamps are off and START is enabled again, so the next module can be
  // run.
  EXPECT_EQ(CurrentLamps(), Lamps({}));
  if (c.counter_after == -1) {
    EXPECT_EQ(ReadBytes(SettingsPath()), settings_before) << "settings file touched";
  } else {
    EXPECT_EQ(SettingInt("Counter"), c.counter_after);
  }
  if (c.report_serial == nullptr) {
    EXPECT_FALSE(fs::is_regular_file(dir_ / kReport));
  } else {
    // A record is the serial, ten spaces, the 24-character date text of the pinned run time, CR LF
    // and a terminating zero byte.
    EXPECT_EQ(ReadBytes(dir_ / kReport),
              std::string(c.report_serial) + "          Mon Mar 15 14:05:09 1999\r\n" + '\0');
  }
  EXPECT_EQ(ModuleKey("identity"), c.identity_after);
  // The emulator writes the received image beside its state file: the file exists only when the
  // download completed, and its bytes must equal what PrepareStation wrote.
  EXPECT_EQ(fs::exists(dir_ / "module.state.image"), c.image_received);
  if (c.image_received) {
    EXPECT_EQ(ReadBytes(dir_ / "module.state.image"), std::string(image_.begin(), image_.end()));
  }
  std::vector<std::string> box_texts;
  for (const auto& b : boxes_) box_texts.push_back(b.text + "|" + b.caption);
  EXPECT_EQ(box_texts, c.boxes);
}

// Box shown when the report file cannot be opened for appending, and also when the counter cannot
// be stored.
const std::string kBox = "Cannot open the config file|Error";
const std::string kCounterBox =
    "The serial counter is at its largest value: no serial number can be given. The module was "
    "not touched.|Error";
const std::string kTooLongBox =
    "The serial text is too long for the module's identity area: check ProdSite, PCnumber and "
    "Counter. The module was not touched.|Error";
// Module state line that gives the module a stored identity before the run.
const std::string kStored = std::string("identity = ") + kStoredIdentity + "\n";

// Reading the counter column: 57 means no number was kept, because the module already had its own
// serial or the number went back; 58 means one was used up, even when the run then failed; -1
// means the allocation was refused before the settings changed.
INSTANTIATE_TEST_SUITE_P(
    Paths, RunPaths,
    ::testing::Values(
        RunCase{"ResetFails",
                "present = no\n",
                false,
                false,
                "",
                "RESET NOK",
                clRed,
                -1,
                nullptr,
                "",
                false,
                {}},
        RunCase{"ModuleAgreesLessThan128",
                "buffer_size = 64\n",
                false,
                false,
                "",
                "RESET NOK",
                clRed,
                -1,
                nullptr,
                "",
                false,
                {}},
        RunCase{"IdentityPresent",
                kStored,
                false,
                false,
                "",
                "MODULE OK",
                clGreen,
                57,
                "DV1299105",
                kStoredIdentity,
                true,
                {}},
        RunCase{"IdentityPresentReportUnopenable",
                kStored,
                true,
                false,
                "",
                "MODULE OK",
                clGreen,
                57,
                nullptr,
                kStoredIdentity,
                true,
                {kBox}},
        RunCase{"WriteFails",
                "fault_write_error = 2\n",
                false,
                false,
                "",
                "WRITE NOK",
                clRed,
                57,
                nullptr,
                "",
                false,
                {}},
        RunCase{"NewIdentityWithReport",
                "",
                false,
                false,
                "",
                "MODULE OK",
                clGreen,
                58,
                "DV1299257",
                kNewIdentity,
                true,
                {}},
        // The module holds the serial now: its number stays used up.
        RunCase{"NewIdentityReportUnopenable",
                "",
                true,
                false,
                "",
                "MODULE OK",
                clGreen,
                58,
                nullptr,
                kNewIdentity,
                true,
                {kBox}},
        RunCase{"DownloadFails",
                "fault_refuse_block = 4\n",
                false,
                false,
                "",
                "UPDATE NOK",
                clRed,
                58,
                "DV1299257",
                kNewIdentity,
                false,
                {}},
        RunCase{"DownloadFailsWithIdentityPresent",
                kStored + "fault_refuse_block = 2\n",
                false,
                false,
                "",
                "UPDATE NOK",
                clRed,
                57,
                "DV1299105",
                kStoredIdentity,
                false,
                {}},
        // A failed read is not "no identity": the module's identity is never overwritten.
        RunCase{"IdentityReadFails",
                kStored + "fault_no_reply = 1\n",
                false,
                false,
                "",
                "WRITE NOK",
                clRed,
                57,
                nullptr,
                kStoredIdentity,
                false,
                {}},
        RunCase{"IdentityReplyOfLen1MeansNone",
                "fault_identity_len1 = 1\n",
                false,
                false,
                "",
                "MODULE OK",
                clGreen,
                58,
                "DV1299257",
                kNewIdentity,
                true,
                {}},
        RunCase{"ModuleRemovedDuringTheDownload",
                "fault_remove = 5\n",
                false,
                false,
                "",
                "UPDATE NOK",
                clRed,
                58,
                "DV1299257",
                kNewIdentity,
                false,
                {}},
        RunCase{"CounterCannotBeWritten",
                "",
                false,
                true,
                "",
                "WRITE NOK",
                clRed,
                -1,
                nullptr,
                "",
                false,
                {kBox}},
        RunCase{"CounterAtTheLargestNumber",
                "",
                false,
                false,
                "Month=2\r\nPCnumber=2\r\nCounter=2147483647\r\nProdSite=1\r\n",
                "WRITE NOK",
                clRed,
                -1,
                nullptr,
                "",
                false,
                {kCounterBox}},
        RunCase{"SerialTooLongForTheModule",
                "",
                false,
                false,
                "Month=2\r\nPCnumber=-2147483648\r\nCounter=-2147483648\r\n"
                "ProdSite=-2147483648\r\n",
                "WRITE NOK",
                clRed,
                -1,
                nullptr,
                "",
                false,
                {kTooLongBox}},
        // The identity write reaches the module but its reply is lost: read back, it is there.
        RunCase{"WriteReplyLostAfterTheModuleStoredIt",
                "fault_drop_reply = 2\n",
                false,
                false,
                "",
                "MODULE OK",
                clGreen,
                58,
                "DV1299257",
                kNewIdentity,
                true,
                {}},
        // The write was refused; read back, the module holds nothing: the number goes back.
        RunCase{"WriteFailedAndTheModuleHoldsNothing",
                "fault_write_error = 2\n",
                false,
                false,
                "",
                "WRITE NOK",
                clRed,
                57,
                nullptr,
                "",
                false,
                {}},
        // Neither the write nor the read-back is answered: no one knows what the module holds,
        // so the number stays used up (a gap, never a duplicate).
        RunCase{"WriteAndReadBackUnanswered",
                "fault_no_reply = 2\n",
                false,
                false,
                "",
                "WRITE NOK",
                clRed,
                58,
                nullptr,
                "",
                false,
                {}},
        // A module's own serial with control bytes: one record, the bytes shown as '?'.
        RunCase{"OwnSerialWithLineBreaksIsOneRecord",
                "identity = 01 05 41 0D 0A 42 43\n",
                false,
                false,
                "",
                "MODULE OK",
                clGreen,
                57,
                "A??BC",
                "01 05 41 0D 0A 42 43",
                true,
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused report does not hold back the counter: the first module keeps the serial for 57, the
// next blank one gets the one for 58, and Counter ends at 59.
TEST_F(StationTest, NextModuleAfterAReportFailureGetsANewSerial) {
  PrepareStation(1000);
  Start();
  // Hook set after Start, so only the first run's report fails; ResetFileOps before the second
  // press lets appending work again.
  platform::Files().open = &RefuseAppend;
  PressStart();
  platform::ResetFileOps();
  EXPECT_EQ(ModuleKey("identity"), kNewIdentity);
  // The operator fixes the report folder and inserts the next, blank module.
  WriteModule("");
  PressStart();
  EXPECT_EQ(ModuleKey("identity"), "01 09 44 56 31 32 39 39 32 35 38");  // DV1299258
  EXPECT_EQ(SettingInt("Counter"), 59);
}

// The form keeps the last outcome showing until the next press. A module that already holds a
// serial keeps it: the second run reports the same serial and leaves Counter at 58.
TEST_F(StationTest, RunsFollowOneAnotherWithTheOutcomeLeftShowing) {
  PrepareStation(500);
  Start();
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
  // The same module again: its own serial is reported and the counter does not move.
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
  EXPECT_EQ(SettingInt("Counter"), 58);
  const std::string line = "DV1299257          Mon Mar 15 14:05:09 1999\r\n";
  // Records are only appended: two runs give two identical records, each ending in its zero byte.
  EXPECT_EQ(ReadBytes(dir_ / kReport), line + '\0' + line + '\0');
  // Then no module at all.
  WriteModule("present = no\n");
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "RESET NOK");
  EXPECT_EQ(Form1->Color(), clRed);
  EXPECT_TRUE(Form1->Button1->Enabled());
}

}  // namespace
}  // namespace station_test
