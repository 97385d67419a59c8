// Four stations on one settings file and one report folder, each customizing its own series
// of blank modules as fast as it can, while a reader parses the settings file all along: no
// serial in two modules, "Counter" equal to the numbers used, every stored serial with its
// record, and never an empty or torn settings file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

TEST_F(StationTest, FourStationsOnOneSettingsFileNeverShareASerial) {
  constexpr int kStations = 4;
  constexpr int kModules = 200;
  PrepareStation(300, "Month=2\r\nPCnumber=2\r\nCounter=1000\r\nProdSite=1\r\n");
  const std::regex settings_form(
      "\\[SECTION\\]\r\nBinary=fw\\.bin\r\nChecksumBin=[0-9]+\r\n\\[INFO\\]\r\nMonth=2\r\n"
      "PCnumber=2\r\nCounter=([0-9]+)\r\nProdSite=1\r\n");

  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, torn{0}, backwards{0};
  std::string torn_example;
  std::thread reader([&] {
    long highest = 0;
    while (!done) {
      const std::string text = ReadBytes(SettingsPath());
      std::smatch m;
      if (!std::regex_match(text, m, settings_form)) {
        if (torn++ == 0) torn_example = text;
      } else {
        const long counter = std::stol(m[1]);
        if (counter < highest) ++backwards;
        highest = std::max(highest, counter);
      }
      ++reads;
    }
  });

  std::vector<pid_t> children;
  for (int k = 0; k < kStations; ++k) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string first = std::to_string(k * 10000 + 1);
      const std::string count = std::to_string(kModules);
      execl(CRASH_RUNNER, CRASH_RUNNER, dir_.c_str(), first.c_str(), count.c_str(), nullptr);
      _exit(127);
    }
    children.push_back(child);
  }
  // Bounded in time: a station still running after two minutes is stopped and fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (const pid_t child : children) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "a station did not finish in time";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0) << "settings seen torn or empty, e.g. [" << torn_example << "]";
  EXPECT_EQ(backwards, 0) << "the counter went back";
  EXPECT_GT(reads, 100);

  std::map<std::string, std::string> owner;  // serial -> module
  int stored = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("module-", 0) != 0 || entry.path().extension() != ".state") continue;
    const std::string serial = StoredSerial(entry.path());
    if (serial.empty()) continue;
    ++stored;
    EXPECT_TRUE(owner.emplace(serial, name).second)
        << serial << " in " << name << " and " << owner[serial];
  }
  EXPECT_EQ(stored, kStations * kModules);
  EXPECT_EQ(SettingInt("Counter"), 1000 + static_cast<int32_t>(owner.size()));

  // Every record whole, one per stored serial.
  const std::string report = ReadBytes(dir_ / "RepOsm12992.txt");
  const std::string tail = "          Mon Mar 15 14:05:09 1999\r\n";
  std::set<std::string> logged;
  for (size_t pos = 0; pos < report.size();) {
    const size_t end = report.find(tail, pos);
    ASSERT_NE(end, std::string::npos) << "record cut at byte " << pos;
    ASSERT_LT(end + tail.size(), report.size());
    ASSERT_EQ(report[end + tail.size()], '\0');
    const std::string serial = report.substr(pos, end - pos);
    EXPECT_TRUE(owner.count(serial)) << "record of no module: " << serial;
    EXPECT_TRUE(logged.insert(serial).second) << "logged twice: " << serial;
    pos = end + tail.size() + 1;
  }
  EXPECT_EQ(logged.size(), owner.size());
  EXPECT_EQ(ReadBytes(dir_ / "boxes.log"), "");
  EXPECT_EQ(StrayFiles(SettingsPath().parent_path()), "");
}

}  // namespace
}  // namespace station_test
