// Files and modules from outside: a settings file, an image or a module state file that is a
// FIFO, a link to one, a folder, a device or far too large never hangs the station nor fills
// its memory; a settings file that cannot be read is never taken for an empty one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "platform/file_io.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

enum class Where { kSettings, kBinary, kModuleState };

struct HostileCase {
  const char* name;
  Where where;
  // Puts the hostile thing at path (the place is empty); false when this machine cannot.
  bool (*make)(const fs::path& path);
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

bool MakeFifo(const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0; }
bool MakeLinkToFifo(const fs::path& p) {
  const fs::path fifo = p.string() + ".fifo";
  return mkfifo(fifo.c_str(), 0644) == 0 && symlink(fifo.c_str(), p.c_str()) == 0;
}
bool MakeFolder(const fs::path& p) { return fs::create_directory(p); }
bool MakeLinkToDevZero(const fs::path& p) { return symlink("/dev/zero", p.c_str()) == 0; }
bool MakeHuge(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  out << "[SECTION]\r\nBinary=fw.bin\r\nclock = virtual\n" << std::string(20u << 20, ';');
  return bool(out);
}

class HostileFiles : public StationTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFiles, TheRightBoxOrLineAtOnceNeverAHang) {
  const HostileCase& c = GetParam();
  PrepareStation(300);
  fs::path target;
  switch (c.where) {
    case Where::kSettings:
      target = SettingsPath();
      break;
    case Where::kBinary:
      target = dir_ / "fw.bin";
      break;
    case Where::kModuleState:
      target = dir_ / "module.state";
      break;
  }
  fs::remove(target);
  ASSERT_TRUE(c.make(target)) << c.name;

  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  Start();
  std::vector<std::string> startup_boxes;
  for (const auto& b : boxes_) startup_boxes.push_back(b.text + "|" + b.caption);
  if (c.where == Where::kModuleState) {
    EXPECT_TRUE(startup_boxes.empty());
    ASSERT_TRUE(Form1->Button1->Enabled());
    PressStart();
    EXPECT_EQ(Form1->Label1->Caption(), "RESET NOK");
    EXPECT_EQ(SettingInt("Counter"), 57);
  } else {
    EXPECT_EQ(startup_boxes, std::vector<std::string>{"Cannot open the file|Error"});
    EXPECT_FALSE(Form1->Button1->Enabled());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  if (c.where == Where::kModuleState) {
    EXPECT_NE(err.find(target.string() + ": cannot read the state file"), std::string::npos) << err;
  }
  // What was there is still there, as it was.
  EXPECT_TRUE(fs::exists(fs::symlink_status(target)));
  EXPECT_FALSE(fs::exists(dir_ / "RepOsm12992.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileFiles,
    ::testing::Values(HostileCase{"SettingsFifo", Where::kSettings, &MakeFifo},
                      HostileCase{"SettingsLinkToFifo", Where::kSettings, &MakeLinkToFifo},
                      HostileCase{"SettingsFolder", Where::kSettings, &MakeFolder},
                      HostileCase{"SettingsDevZero", Where::kSettings, &MakeLinkToDevZero},
                      HostileCase{"Settings20MiB", Where::kSettings, &MakeHuge},
                      HostileCase{"BinaryFifo", Where::kBinary, &MakeFifo},
                      HostileCase{"BinaryLinkToFifo", Where::kBinary, &MakeLinkToFifo},
                      HostileCase{"BinaryFolder", Where::kBinary, &MakeFolder},
                      HostileCase{"BinaryDevZero", Where::kBinary, &MakeLinkToDevZero},
                      HostileCase{"ModuleStateFifo", Where::kModuleState, &MakeFifo},
                      HostileCase{"ModuleStateLinkToFifo", Where::kModuleState, &MakeLinkToFifo},
                      HostileCase{"ModuleStateFolder", Where::kModuleState, &MakeFolder},
                      HostileCase{"ModuleStateDevZero", Where::kModuleState, &MakeLinkToDevZero},
                      HostileCase{"ModuleState20MiB", Where::kModuleState, &MakeHuge}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings file turns unreadable between two runs: no number is taken, the module is not
// touched, the file stays byte for byte, and the operator gets the box.
TEST_F(StationTest, SettingsUnreadableAtARunTakeNoNumber) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& settings);
  };
  const Case cases[] = {
      {"open fails",
       [](const fs::path&) {
         platform::Files().open = [](const char* p, int f, mode_t m) {
           if (std::string(p).find("osm106.ini") != std::string::npos &&
               std::string(p).find(".lock") == std::string::npos) {
             errno = EIO;
             return -1;
           }
           return ::open(p, f, m);
         };
       }},
      {"read fails",
       [](const fs::path&) {
         platform::Files().read = [](int, void*, size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       }},
      {"replaced by a FIFO",
       [](const fs::path& s) {
         fs::rename(s, s.string() + ".saved");
         mkfifo(s.c_str(), 0644);
       }},
  };
  for (const Case& c : cases) {
    PrepareStation(300);
    WriteModule("");
    boxes_.clear();
    Start();
    ASSERT_TRUE(Form1->Button1->Enabled()) << c.name;
    const std::string before = ReadBytes(SettingsPath());
    c.spoil(SettingsPath());
    PressStart();
    platform::ResetFileOps();
    if (fs::exists(SettingsPath().string() + ".saved")) {
      EXPECT_EQ(fs::status(SettingsPath()).type(), fs::file_type::fifo) << c.name;
      fs::remove(SettingsPath());
      fs::rename(SettingsPath().string() + ".saved", SettingsPath());
    }
    EXPECT_EQ(Form1->Label1->Caption(), "WRITE NOK") << c.name;
    ASSERT_EQ(boxes_.size(), 1u) << c.name;
    EXPECT_EQ(boxes_[0].text, "Cannot open the config file") << c.name;
    EXPECT_EQ(ReadBytes(SettingsPath()), before) << c.name;
    EXPECT_EQ(ModuleKey("identity"), "") << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "RepOsm12992.txt")) << c.name;
    EXPECT_EQ(StrayFiles(SettingsPath().parent_path()), "") << c.name;
    vcl::Application->ReleaseForms();
  }
}

// As a user without the right to read the settings file (where the machine has such a user
// to be: not as root, who reads everything).
TEST_F(StationTest, SettingsWithoutReadRightAtStartUp) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  PrepareStation(300);
  fs::permissions(SettingsPath(), fs::perms::owner_write);
  Start();
  fs::permissions(SettingsPath(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Cannot open the file");
  EXPECT_FALSE(Form1->Button1->Enabled());
}

}  // namespace
}  // namespace station_test
