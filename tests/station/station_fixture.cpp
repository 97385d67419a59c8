/*
 * Supplies the helpers the station tests share: byte-exact file reads, parsers for the emulated
 * module's "key = value" state file, fixed test images with their XOR checksum, calendar values
 * with the weekday filled in, and lamp snapshots. StationTest gives each test a fresh folder as
 * its working directory and points XDG_CONFIG_HOME and TALVANE_ADAPTER into it, so the settings
 * file and the emulated module both live there. Message boxes are captured into boxes_ and
 * answered with OK. A test calls PrepareStation and WriteModule before Start creates Form1.
 * TearDown releases the forms and file hooks, restores the working directory and deletes the
 * folder. main runs Qt offscreen with a private runtime folder and keeps one TApplication alive
 * across all tests.
 */
#include "tests/station/station_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/file_io.h"
#include "platform/profile.h"
#include "platform/vcl.h"
#include "tests/test_dir.h"

namespace station_test {

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each name other than the settings file and its lock, followed by a space; "" means the folder
// holds nothing else.
std::string StrayFiles(const fs::path& dir) {
  std::string names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "osm106.ini" && name != "osm106.ini.lock") names += name + " ";
  }
  return names;
}

std::string StoredSerial(const fs::path& state) {
  std::istringstream in(ReadBytes(state));
  std::string line;
  while (std::getline(in, line)) {
    // Only the first "identity = " line counts. Its first two hex bytes, the tag and the length,
    // are skipped, and each further byte becomes one character.
    if (line.rfind("identity = ", 0) != 0) continue;
    std::istringstream bytes(line.substr(11));
    std::string b, text;
    for (int i = 0; bytes >> b; ++i) {
      if (i >= 2) text += static_cast<char>(std::stoi(b, nullptr, 16));
    }
    return text;
  }
  return "";
}

int Checksum(const std::vector<uint8_t>& bytes) {
  int x = 0;
  // XOR of all bytes, 0 when empty; {0x01, 0x03} gives 0x02. PrepareStation writes it as
  // ChecksumBin.
  for (uint8_t b : bytes) x ^= b;
  return x;
}

std::vector<uint8_t> PatternImage(size_t size) {
  std::vector<uint8_t> image(size);
  // A fixed seed gives the same bytes for a given size in every run; each byte is bits 16 to 23 of
  // one linear congruential step.
  uint32_t v = 0x1234567u;
  for (auto& b : image) {
    v = v * 1103515245u + 12345u;
    b = static_cast<uint8_t>(v >> 16);
  }
  return image;
}

std::tm Date(int year, int month1, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month1 - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  // timegm normalises its argument, so it works on a copy; only the weekday and day of year are
  // taken back, and DateText needs the weekday.
  std::tm copy = t;
  timegm(&copy);  // fills in the day of the week
  t.tm_wday = copy.tm_wday;
  t.tm_yday = copy.tm_yday;
  return t;
}

std::string ToString(const LampSnapshot& s) {
  std::string out;
  // Lamps 1 to 11 in order, each followed by a space: "[]" when none is lit, "[1 ]" for lamp 1
  // alone.
  for (int i = 0; i < 11; ++i) {
    if (s.lit[i]) out += std::to_string(i + 1) + " ";
  }
  return "[" + out + "]";
}

LampSnapshot Lamps(std::initializer_list<int> lit) {
  LampSnapshot s{};
  // Numbers are 1-based, as on the form.
  for (int n : lit) s.lit[n - 1] = true;
  return s;
}

void StationTest::SetUp() {
  dir_ = FreshTestDir("brenvik-station-");
  previous_cwd_ = fs::current_path();
  // Relative names such as the report file then land in the test folder.
  fs::current_path(dir_);
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  // The module is an emulator backed by module.state in the test folder.
  setenv("TALVANE_ADAPTER", ("emulator:" + (dir_ / "module.state").string()).c_str(), 1);
  // Every test starts with a present, blank module.
  WriteModule("");
  platform::SetMessageBoxHandler([this](const platform::MessageBoxRequest& r) {
    boxes_.push_back(r);
    return platform::IDOK;
  });
}

void StationTest::TearDown() {
  // Form1 is cleared once the forms are released, so no later test can reach a released form.
  vcl::Application->ReleaseForms();
  Form1 = nullptr;
  platform::SetMessageBoxHandler(nullptr);
  platform::ResetFileOps();
  // The working directory is restored before remove_all, so the process is not left inside a
  // deleted folder.
  fs::current_path(previous_cwd_);
  unsetenv("TALVANE_ADAPTER");
  fs::remove_all(dir_);
}

void StationTest::WriteSettings(const std::string& text) {
  fs::create_directories(SettingsPath().parent_path());
  std::ofstream(SettingsPath(), std::ios::binary) << text;
}

void StationTest::PrepareStation(size_t image_size, const std::string& info) {
  // A fresh station: no journal of earlier runs in this folder.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::remove(dir_ / (std::string("brenvik-journal.sqlite") + suffix));
  }
  WriteImage(PatternImage(image_size));
  // ChecksumBin matches the image just written; info "" gives Month=2, PCnumber=2, Counter=57 and
  // ProdSite=1.
  WriteSettings("[SECTION]\r\nBinary=fw.bin\r\nChecksumBin=" + std::to_string(Checksum(image_)) +
                "\r\n[INFO]\r\n" +
                (info.empty() ? "Month=2\r\nPCnumber=2\r\nCounter=57\r\nProdSite=1\r\n" : info));
}

void StationTest::WriteImage(const std::vector<uint8_t>& bytes, const std::string& name) {
  image_ = bytes;
  std::ofstream(dir_ / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void StationTest::WriteModule(const std::string& text) {
  // Replaces any earlier state; every state starts with clock = virtual and the given text
  // follows.
  std::ofstream(dir_ / "module.state") << "clock = virtual\n" << text;
}

std::string StationTest::ModuleState() const { return ReadBytes(dir_ / "module.state"); }

std::string StationTest::ModuleKey(const std::string& key) const {
  std::istringstream in(ModuleState());
  std::string line;
  while (std::getline(in, line)) {
    // The first match wins; "key =" with nothing after it is an empty value, as is a missing key.
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
    if (line == key + " =") return "";
  }
  return "";
}

int32_t StationTest::SettingInt(const char* key, int32_t def) const {
  return platform::GetPrivateProfileInt("INFO", key, def, "osm106.ini");
}

void StationTest::Start() {
  vcl::Application->CreateForm(Form1);
  // A fixed run time, so report records and names come out the same on every run.
  Form1->RunTime = [] { return Date(1999, 3, 15, 14, 5, 9); };
}

ToolResult StationTest::RunTool(const std::vector<std::string>& args) const {
  const fs::path out = dir_ / ".tool.out", err = dir_ / ".tool.err";
  const pid_t child = fork();
  if (child == 0) {
    // In the child, output goes to files the parent reads after waitpid; exit code 127 marks a
    // failed redirect or exec.
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
    std::vector<char*> argv{const_cast<char*>(BRENVIK_TOOL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(BRENVIK_TOOL, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ToolResult result;
  // -1 when the tool did not exit normally, e.g. when a signal killed it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadBytes(out);
  result.err = ReadBytes(err);
  fs::remove(out);
  fs::remove(err);
  return result;
}

LampSnapshot StationTest::CurrentLamps() const {
  LampSnapshot s{};
  // A lamp counts as lit only when its colour is clLime.
  for (int n = 1; n <= 11; ++n) s.lit[n - 1] = Form1->Lamp(n)->Color() == vcl::clLime;
  return s;
}

}  // namespace station_test

int main(int argc, char** argv) {
  // Overwrite flag 0 keeps any value the caller already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt's runtime folder: when none is given, one of this test process alone (mode 0700, and
  // the stations it starts share it), not the machine-wide /tmp/runtime-USER Qt falls back to.
  std::string runtime;
  const char* given = std::getenv("XDG_RUNTIME_DIR");
  if (given == nullptr || *given == '\0') {
    runtime = (std::filesystem::temp_directory_path() / "brenvik-test-runtime.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in runtime's own buffer and creates the folder with mode 0700.
    if (mkdtemp(runtime.data()) == nullptr) {
      std::perror(runtime.c_str());
      return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int status = 0;
  {
    // Scoped, so the application is destroyed before the runtime folder is removed.
    vcl::TApplication application(argc, argv);
    application.Initialize();
    status = RUN_ALL_TESTS();
  }
  // Only a folder this process made is removed; a given XDG_RUNTIME_DIR is left alone.
  if (!runtime.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
  }
  return status;
}
