// The main window as built from its form resource, and start-up with its image check.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "driver/Talvane.h"
#include "platform/vcl.h"
#include "station/Slot.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

using vcl::clBlue;
using vcl::clSilver;

class WindowTest : public StationTest {};

TEST_F(WindowTest, BuiltFromTheFormResourceAsDesigned) {
  PrepareStation();
  Start();
  EXPECT_EQ(Form1->Caption(), "DA Vureva : Osmire test V1.6");
  EXPECT_EQ(Form1->Left(), 321);
  EXPECT_EQ(Form1->Top(), 187);
  EXPECT_EQ(Form1->Width(), 673);
  EXPECT_EQ(Form1->Height(), 381);
  struct Box {
    vcl::TControl* control;
    int left, top, width, height;
  };
  const Box boxes[] = {{Form1->Button1, 142, 132, 375, 60}};
  for (const Box& b : boxes) {
    EXPECT_EQ(b.control->Left(), b.left);
    EXPECT_EQ(b.control->Top(), b.top);
    EXPECT_EQ(b.control->Width(), b.width);
    EXPECT_EQ(b.control->Height(), b.height);
  }
  EXPECT_EQ(Form1->Button1->Caption(), "START");
  EXPECT_EQ(Form1->title->Caption(), "CUSTOMIZATION");
  // Labels size themselves to their text from fixed left and top edges.
  EXPECT_EQ(Form1->title->Left(), 191);
  EXPECT_EQ(Form1->title->Top(), 60);
  EXPECT_EQ(Form1->Label1->Left(), 295);
  EXPECT_EQ(Form1->Label1->Top(), 276);
  for (int n = 1; n <= 11; ++n) {
    vcl::TPanel* lamp = Form1->Lamp(n);
    EXPECT_EQ(lamp->Left(), 152 + 32 * (n - 1)) << n;
    EXPECT_EQ(lamp->Top(), 224);
    EXPECT_EQ(lamp->Width(), 33);
    EXPECT_EQ(lamp->Height(), 25);
    if (n < 11) {
      // One pixel column shared with the right-hand neighbour.
      EXPECT_EQ(lamp->Left() + lamp->Width() - 1, Form1->Lamp(n + 1)->Left()) << n;
    }
    auto* frame = static_cast<QFrame*>(lamp->Widget());
    EXPECT_EQ(frame->frameShape(), QFrame::Panel);
    EXPECT_EQ(frame->frameShadow(), QFrame::Raised);
    EXPECT_EQ(frame->lineWidth(), 1);
    EXPECT_EQ(frame->focusPolicy(), Qt::NoFocus);
  }
  EXPECT_EQ(Form1->Lamp(11)->Left(), 472);
  // Fonts: character heights in pixels, bold and underlined heading.
  EXPECT_EQ(Form1->Widget()->font().pixelSize(), 14);
  EXPECT_EQ(Form1->Button1->Widget()->font().pixelSize(), 14);
  const QFont heading = Form1->title->Widget()->font();
  EXPECT_EQ(heading.pixelSize(), 28);
  EXPECT_TRUE(heading.bold());
  EXPECT_TRUE(heading.underline());
  EXPECT_EQ(Form1->Label1->Widget()->font().pixelSize(), 23);
  EXPECT_EQ(Form1->Label1->Widget()->font().family(), "MS Sans Serif");
  // Only START takes the focus.
  EXPECT_EQ(Form1->Button1->Widget()->focusPolicy(), Qt::StrongFocus);
  // The status label is opaque and draws in the window-text colour.
  EXPECT_TRUE(Form1->Label1->Widget()->autoFillBackground());
  EXPECT_EQ(Form1->Label1->Widget()->palette().color(QPalette::WindowText),
            Form1->Widget()->palette().color(QPalette::WindowText));
}

// What a station did before the start-up of a case: one module customized, and then the
// settings changed by hand.
enum class History {
  kNone,
  kPcChanged,             // PCnumber 2 -> 3, its counter started again at 1
  kCounterBackNewMonth,   // the run last month; the counter set back to its number
  kCounterBackSameMonth,  // the run this month; the counter set back to its number
};

struct StartupCase {
  const char* name;
  const char* settings;  // "" for no settings file
  std::vector<uint8_t> image;
  const char* image_name;
  bool passes;
  const char* box_text;
  const char* box_caption;
  unsigned box_flags;
  bool application_box;
  History history = History::kNone;
  // A blank module pressed START after start-up ends MODULE OK (and check says "would run:
  // yes").
  bool runs = false;
};

// Local time now, and the same day a month before (the 1st, so that every month has it).
std::tm Now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}
std::tm MonthBefore(std::tm t) {
  t.tm_mday = 1;
  if (--t.tm_mon < 0) {
    t.tm_mon = 11;
    --t.tm_year;
  }
  return t;
}

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kRunnable =
    "[SECTION]\r\nBinary=fw.bin\r\nChecksumBin=0\r\n[INFO]\r\nMonth=0\r\nPCnumber=2\r\n"
    "Counter=57\r\nProdSite=1\r\n";

class Startup : public StationTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(Startup, ShowsTheOutcomeOfTheImageCheck) {
  const StartupCase& c = GetParam();
  if (c.settings[0] != '\0') WriteSettings(c.settings);
  if (c.image_name[0] != '\0') WriteImage(c.image, c.image_name);
  if (c.history != History::kNone) {
    // One module customized, then the settings edited by hand.
    Start();
    const std::tm earlier = c.history == History::kCounterBackNewMonth ? MonthBefore(Now()) : Now();
    Form1->RunTime = [earlier] { return earlier; };
    WriteModule("");
    PressStart();
    ASSERT_EQ(Form1->Label1->Caption(), "MODULE OK");
    ASSERT_EQ(SettingInt("Counter"), 58);
    vcl::Application->ReleaseForms();
    std::string settings = ReadBytes(SettingsPath());
    settings.replace(settings.find("Counter=58"), 10,
                     c.history == History::kPcChanged ? "Counter=1" : "Counter=57");
    if (c.history == History::kPcChanged) {
      settings.replace(settings.find("PCnumber=2"), 10, "PCnumber=3");
    }
    WriteSettings(settings);
    boxes_.clear();
  }
  Start();
  if (c.passes) {
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Form1->Color(), clBlue);
    EXPECT_TRUE(Form1->Button1->Enabled());
    EXPECT_TRUE(Form1->Visible());
    EXPECT_TRUE(Form1->title->Visible());
    for (int n = 1; n <= 11; ++n) EXPECT_EQ(Form1->Lamp(n)->Color(), clSilver) << n;
  } else {
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, c.box_text);
    EXPECT_EQ(boxes_[0].caption, c.box_caption);
    EXPECT_EQ(boxes_[0].flags, c.box_flags);
    EXPECT_EQ(boxes_[0].application_owned, c.application_box);
    EXPECT_EQ(Form1->Color(), clSilver);
    EXPECT_FALSE(Form1->Button1->Enabled());
    EXPECT_FALSE(Form1->Visible());  // shown only when the event loop starts
    // Pressing START does nothing: the button stays disabled for good.
    PressStart();
    EXPECT_FALSE(Form1->Button1->Enabled());
    EXPECT_EQ(Form1->Label1->Caption(), "READY");
  }
  EXPECT_EQ(Form1->Label1->Caption(), "READY");
  EXPECT_EQ(Form1->Label1->Color(), clBlue);
  // The engineer's check agrees with the program: exit 0 exactly when it starts blue and a
  // run goes through. The window holds its adapter from start-up (check would name it in
  // use): a free copy of the module stands in for it.
  fs::copy_file(dir_ / "module.state", dir_ / "copy.state", fs::copy_options::overwrite_existing);
  const ToolResult check =
      RunTool({"--adapter", "emulator:" + (dir_ / "copy.state").string(), "check"});
  EXPECT_EQ(check.status == 0, c.passes && c.runs) << check.out << check.err;
  EXPECT_NE(check.out.find(c.passes ? "would start: yes" : "would start: no"), std::string::npos)
      << check.out;
  // And on whether a run would go through: a blank module pressed START now.
  const bool check_runs = check.out.find("would run: yes") != std::string::npos;
  EXPECT_EQ(check_runs, c.passes && c.runs) << check.out;
  if (c.passes) {
    Form1->RunTime = [] { return Now(); };
    WriteModule("");
    boxes_.clear();
    PressStart();
    EXPECT_EQ(Form1->Label1->Caption() == "MODULE OK", c.runs) << Form1->Label1->Caption();
    EXPECT_EQ(Form1->Label1->Caption() == "MODULE OK", check_runs) << check.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Startup,
    ::testing::Values(
        StartupCase{"NoSettingsFile",
                    "",
                    {},
                    "",
                    false,
                    "Cannot open the file",
                    "Error",
                    platform::MB_OKCANCEL,
                    false},
        // With no settings the path is "NULL"; a file of that name in the current folder is
        // opened, and its bytes must XOR to the default 0.
        StartupCase{"NoSettingsButFileNamedNull", "", {0x5A, 0x5A}, "NULL", true, "", "", 0, false},
        StartupCase{"BinaryNamesAFolder",
                    "[SECTION]\nBinary=config\nChecksumBin=0\n",
                    {},
                    "",
                    false,
                    "Cannot open the file",
                    "Error",
                    platform::MB_OKCANCEL,
                    false},
        StartupCase{"EmptyBinary",
                    "[SECTION]\nBinary=\nChecksumBin=0\n",
                    {},
                    "",
                    false,
                    "Cannot open the file",
                    "Error",
                    platform::MB_OKCANCEL,
                    false},
        StartupCase{
            "SixtyCharacterBinaryIsCutTo49",
            "[SECTION]\nBinary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaXXXXXXXXXXX\n"
            "ChecksumBin=112\n",
            {0x12, 0x34, 0x56},
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
            true,
            "",
            "",
            0,
            false},
        StartupCase{"MissingChecksumWithEmptyImage",
                    "[SECTION]\nBinary=fw.bin\n",
                    {},
                    "fw.bin",
                    true,
                    "",
                    "",
                    0,
                    false},
        StartupCase{"MissingChecksumWithNonZeroImage",
                    "[SECTION]\nBinary=fw.bin\n",
                    {0x01},
                    "fw.bin",
                    false,
                    "Software Initialisation error !!!",
                    "Updater",
                    platform::MB_OK | platform::MB_ICONEXCLAMATION,
                    true},
        StartupCase{"Checksum256NeverPasses",
                    "[SECTION]\nBinary=fw.bin\nChecksumBin=256\n",
                    {0x12, 0x34, 0x56},
                    "fw.bin",
                    false,
                    "Software Initialisation error !!!",
                    "Updater",
                    platform::MB_OK | platform::MB_ICONEXCLAMATION,
                    true},
        StartupCase{"Image123456With112",
                    "[SECTION]\nBinary=fw.bin\nChecksumBin=112\n",
                    {0x12, 0x34, 0x56},
                    "fw.bin",
                    true,
                    "",
                    "",
                    0,
                    false},
        StartupCase{"Image123456With113",
                    "[SECTION]\nBinary=fw.bin\nChecksumBin=113\n",
                    {0x12, 0x34, 0x56},
                    "fw.bin",
                    false,
                    "Software Initialisation error !!!",
                    "Updater",
                    platform::MB_OK | platform::MB_ICONEXCLAMATION,
                    true},
        // A whole image (300 zero bytes: checksum 0) and a station's numbers.
        StartupCase{"ReadyToRun", kRunnable, std::vector<uint8_t>(300, 0), "fw.bin", true, "", "",
                    0, false, History::kNone, true},
        // The serial carries site, PC, year and month: after a change of PCnumber, or with the
        // counter set back at a new month, no serial repeats, and the station runs.
        StartupCase{"PcNumberChanged", kRunnable, std::vector<uint8_t>(300, 0), "fw.bin", true, "",
                    "", 0, false, History::kPcChanged, true},
        StartupCase{"CounterSetBackAtANewMonth", kRunnable, std::vector<uint8_t>(300, 0), "fw.bin",
                    true, "", "", 0, false, History::kCounterBackNewMonth, true},
        // Set back within the month, its next serial is one already given: refused.
        StartupCase{"CounterSetBackInTheSameMonth", kRunnable, std::vector<uint8_t>(300, 0),
                    "fw.bin", true, "", "", 0, false, History::kCounterBackSameMonth, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, ImagePathHoldsAtMost49Characters) {
  WriteSettings("[SECTION]\nBinary=" + std::string(60, 'b') + "\n");
  Start();
  EXPECT_EQ(std::string(ImagePath), std::string(49, 'b'));
}

TEST_F(WindowTest, ShowReadyTwiceChangesNothing) {
  PrepareStation();
  Start();
  auto state = [] {
    std::vector<uint32_t> s{Form1->Color(), Form1->Label1->Color(), Form1->Button1->Enabled(),
                            Form1->title->Visible(), Form1->Visible()};
    for (int n = 1; n <= 11; ++n) s.push_back(Form1->Lamp(n)->Color());
    return std::make_pair(s, Form1->Label1->Caption());
  };
  const auto once = state();
  Form1->ShowReady();
  EXPECT_EQ(state(), once);
}

TEST_F(WindowTest, AnExceptionEscapingAHandlerIsShownAndTheProgramGoesOn) {
  PrepareStation();
  Start();
  Form1->Button1->OnClick = [](vcl::TObject*) { throw vcl::Exception("disk on fire"); };
  PressStart();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "disk on fire");
  EXPECT_TRUE(boxes_[0].application_owned);
}

}  // namespace
}  // namespace station_test

namespace station_test {
namespace {

// A slot of a gang station: its caption and position; a single station stays as designed.
TEST_F(WindowTest, SlotOfAGangStation) {
  struct Case {
    const char* slot;
    const char* position;
    const char* adapter;
    std::string caption;
    int left, top;
    std::string journal_slot;
  };
  const std::string designed = "DA Vureva : Osmire test V1.6";
  const Case cases[] = {
      {nullptr, nullptr, "hardware@0x340", designed, 321, 187, ""},
      {"1", nullptr, "hardware@0x300", designed + " \u2014 slot 1 (0x300)", 321, 187, "1"},
      {"2", nullptr, "hardware@0x340", designed + " \u2014 slot 2 (0x340)", 1001, 187, "2"},
      {"3", "10,20", "hardware@0x380", designed + " \u2014 slot 3 (0x380)", 10, 20, "3"},
      {"left", nullptr, "hardware", designed + " \u2014 slot left (all bases)", 321, 187, "left"},
      {"a b\n", nullptr, "hardware@0x340", designed, 321, 187, ""},  // no name: no slot
      {"4", "far", "emulator:/x", designed + " \u2014 slot 4 (x)", 2361, 187, "4"},
      {"5", nullptr, "emulator:/var/a/slot5.state", designed + " \u2014 slot 5 (slot5.state)", 3041,
       187, "5"},
      {"6", nullptr, "emulator:bad\x1b]0;x\xff", designed + " \u2014 slot 6 (bad?]0;x?)", 3721, 187,
       "6"},
      {"7", nullptr, "emulator:/s/abcdefghijklmnopqrstuvwxyz0123456789.state",
       designed + " \u2014 slot 7 (abcdefghijklmnopqrstuvwxyz01234\u2026)", 4401, 187, "7"},
      {"8", nullptr, "emulator:/s/", designed + " \u2014 slot 8 (emulated)", 5081, 187, "8"},
  };
  PrepareStation(300);
  for (const Case& c : cases) {
    c.slot ? setenv("BRENVIK_SLOT", c.slot, 1) : unsetenv("BRENVIK_SLOT");
    c.position ? setenv("BRENVIK_SLOT_POSITION", c.position, 1) : unsetenv("BRENVIK_SLOT_POSITION");
    const std::string adapter = getenv("TALVANE_ADAPTER");
    setenv("TALVANE_ADAPTER", c.adapter, 1);
    Start();
    setenv("TALVANE_ADAPTER", adapter.c_str(), 1);
    EXPECT_EQ(Form1->Caption(), c.caption) << (c.slot ? c.slot : "none");
    EXPECT_EQ(Form1->Left(), c.left) << (c.slot ? c.slot : "none");
    EXPECT_EQ(Form1->Top(), c.top) << (c.slot ? c.slot : "none");
    EXPECT_EQ(Form1->SlotName, c.journal_slot);
    vcl::Application->ReleaseForms();
  }
  unsetenv("BRENVIK_SLOT");
  unsetenv("BRENVIK_SLOT_POSITION");
}

}  // namespace
}  // namespace station_test

namespace station_test {
namespace {

// Run only by the test below, as another process on the station's adapter (TALVANE_ADAPTER,
// inherited): with BRENVIK_OTHER_STATION=hold it holds the adapter from its start until its
// standard input closes; with =refused it must be refused at its start, the holder its parent.
TEST(OtherStation, OnTheSameAdapter) {
  const char* role = getenv("BRENVIK_OTHER_STATION");
  if (role == nullptr) GTEST_SKIP() << "run by another test";
  uint32_t holder = 0;
  if (std::string(role) == "refused") {
    EXPECT_EQ(Claim_Adapter(&holder), 1);
    EXPECT_EQ(holder, static_cast<uint32_t>(getppid()));
    return;
  }
  ASSERT_EQ(Claim_Adapter(&holder), 0);
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

// Starts this test program as the other station in the given role.
pid_t StartOtherStation(const char* role, int in, int out) {
  const pid_t child = fork();
  if (child == 0) {
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    setenv("BRENVIK_OTHER_STATION", role, 1);
    execl("/proc/self/exe", "station_tests", "--gtest_filter=OtherStation.OnTheSameAdapter",
          nullptr);
    _exit(127);
  }
  return child;
}

// A station on a named adapter claims it when its window opens: a second station on the same
// adapter is refused at its start-up with one box naming the holder, START disabled, the module
// untouched; and an open window refuses any later process before anyone presses START.
struct ClaimCase {
  const char* name;
  bool held_by_another_process;
  const char* lock_folder;  // in the station's folder; nullptr: the test's own
  const char* box;          // "" for none; "%PID%" stands for the holder
};

class StartupClaim : public StationTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(StartupClaim, SecondStationOnTheAdapterIsRefusedAtStartUp) {
  const ClaimCase& c = GetParam();
  PrepareStation();
  WriteModule("identity =\n");
  const std::string module_before = ModuleState();
  const std::string adapter = std::string("emulator:") + (dir_ / "module.state").string();
  const std::string saved = getenv("TALVANE_LOCK_DIR");
  if (c.lock_folder != nullptr) {
    setenv("TALVANE_LOCK_DIR", (dir_ / c.lock_folder).c_str(), 1);
  }

  // The other station: a process holding the adapter.
  int to_child[2], from_child[2];
  // Close-on-exec: the other station keeps only the ends it was given.
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  pid_t other = -1;
  if (c.held_by_another_process) {
    other = StartOtherStation("hold", to_child[0], from_child[1]);
    ASSERT_GT(other, 0);
  }
  close(to_child[0]);
  close(from_child[1]);
  if (other > 0) {
    std::string said;
    char ch;
    while (said.find("held\n") == std::string::npos && read(from_child[0], &ch, 1) == 1) said += ch;
    ASSERT_NE(said.find("held\n"), std::string::npos) << said;
  }

  Start();
  std::string box = c.box;
  if (const size_t at = box.find("%PID%"); at != std::string::npos) {
    box.replace(at, 5, std::to_string(other));
  }
  if (box.empty()) {
    EXPECT_TRUE(boxes_.empty()) << boxes_[0].text;
    EXPECT_TRUE(Form1->Button1->Enabled());
    // The open window holds the adapter: a later process is refused at its start-up, and the
    // box there names this process.
    const pid_t later = StartOtherStation("refused", -1, -1);
    int status = -1;
    waitpid(later, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a later process took it";
  } else {
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "The adapter " + adapter + box);
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[0].flags, platform::MB_OKCANCEL);
    EXPECT_FALSE(Form1->Button1->Enabled());
    PressStart();  // a disabled START does nothing
    EXPECT_FALSE(Form1->Button1->Enabled());
  }
  EXPECT_EQ(ModuleState(), module_before);
  EXPECT_EQ(SettingInt("Counter"), 57);

  close(to_child[1]);
  close(from_child[0]);
  if (other > 0) waitpid(other, nullptr, 0);
  setenv("TALVANE_LOCK_DIR", saved.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupClaim,
    ::testing::Values(
        ClaimCase{"FreeAdapter", false, nullptr, ""},
        ClaimCase{"HeldByAnotherStation", true, nullptr,
                  " is in use by process %PID%: one station per adapter. Close that station "
                  "first."},
        ClaimCase{"LockFolderMissing", false, "no-such-folder",
                  " cannot be claimed (see the station's output for the reason)."}),
    [](const auto& info) { return std::string(info.param.name); });

// A starter waiting for the window learns through the pipe BRENVIK_READY_FD names, once, when
// the first window is shown; a descriptor that is no pipe is left alone.
TEST_F(WindowTest, SaysWhenTheFirstWindowIsShown) {
  PrepareStation(300);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_NONBLOCK), 0);
  const int file = ::open((dir_ / "not-a-pipe").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  struct Case {
    const char* name;
    std::string fd;
    bool said;
  };
  const Case cases[] = {
      {"a regular file", std::to_string(file), false},
      {"standard error", "2", false},
      {"no number", "3x", false},
      {"the pipe", std::to_string(ready[1]), true},  // last: the station closes it
  };
  for (const Case& c : cases) {
    setenv("BRENVIK_READY_FD", c.fd.c_str(), 1);
    vcl::Application->OnFirstWindowShown(TellWindowShown);
    char line[64] = {};
    QCoreApplication::processEvents();
    EXPECT_EQ(::read(ready[0], line, sizeof line), -1) << c.name << ": said before any window";
    Start();  // shows the window with READY
    Form1->Show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const ssize_t n = ::read(ready[0], line, sizeof line);
    if (c.said) {
      EXPECT_EQ(std::string(line, n > 0 ? static_cast<size_t>(n) : 0), "window shown\n");
      EXPECT_EQ(fcntl(ready[1], F_GETFD), -1) << "the starter's pipe is closed";
      EXPECT_EQ(getenv("BRENVIK_READY_FD"), nullptr);
    } else {
      EXPECT_EQ(n, -1) << c.name;
      EXPECT_EQ(getenv("BRENVIK_READY_FD"), c.fd) << c.name;
    }
    vcl::Application->ReleaseForms();
  }
  EXPECT_NE(fcntl(file, F_GETFD), -1) << "a descriptor that is no pipe stays open";
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  unsetenv("BRENVIK_READY_FD");
  ::close(file);
  ::close(ready[0]);
}

}  // namespace
}  // namespace station_test
