// A station killed (SIGKILL) at random moments of a series of runs: the settings file is never
// torn, no report record is cut, no serial is given to two modules, and the counter never goes
// back below a serial already stored in a module.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "station_fixture.h"

namespace station_test {
namespace {

TEST_F(StationTest, KilledAtRandomMomentsNothingIsTornOrGivenTwice) {
  PrepareStation(3000, "Month=2\r\nPCnumber=2\r\nCounter=1000\r\nProdSite=1\r\n");
  const std::regex settings_form(
      "\\[SECTION\\]\r\nBinary=fw\\.bin\r\nChecksumBin=[0-9]+\r\n\\[INFO\\]\r\nMonth=2\r\n"
      "PCnumber=2\r\nCounter=([0-9]+)\r\nProdSite=1\r\n");
  const std::string record_tail = "          Mon Mar 15 14:05:09 1999\r\n";
  std::mt19937 random(20261211);
  int next_module = 1;
  int kills_mid_series = 0;
  std::set<std::string> interrupted;
  std::map<int, std::string> serials;  // module index -> stored serial
  // 100 kills by default; BRENVIK_CRASH_KILLS asks for more (a long run by hand).
  const char* wanted = std::getenv("BRENVIK_CRASH_KILLS");
  const int trials = wanted != nullptr && std::atoi(wanted) > 0 ? std::atoi(wanted) : 100;
  const auto started = std::chrono::steady_clock::now();
  for (int trial = 0; trial < trials; ++trial) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string first = std::to_string(next_module);
      execl(CRASH_RUNNER, CRASH_RUNNER, dir_.c_str(), first.c_str(), "400", nullptr);
      _exit(127);
    }
    usleep(std::uniform_int_distribution<int>(5000, 300000)(random));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++kills_mid_series;

    // The settings file: whole, old or new.
    std::smatch match;
    const std::string settings = ReadBytes(SettingsPath());
    ASSERT_TRUE(std::regex_match(settings, match, settings_form)) << "torn settings: " << settings;
    const long counter = std::stol(match[1]);

    // The modules: every serial distinct, every one below the counter. A series never goes
    // back to the modules of an earlier one, so only this series' modules are read afresh.
    const int first_of_series = next_module;
    for (int index = first_of_series;; ++index) {
      const fs::path state = dir_ / ("module-" + std::to_string(index) + ".state");
      if (!fs::exists(state)) break;
      serials[index] = StoredSerial(state);
      next_module = index + 1;
    }
    std::set<std::string> distinct;
    for (const auto& [index, serial] : serials) {
      if (serial.empty()) continue;
      EXPECT_TRUE(distinct.insert(serial).second) << "serial given twice: " << serial;
      ASSERT_EQ(serial.rfind("DV12992", 0), 0u) << serial;
      EXPECT_LT(std::stol(serial.substr(7)), counter) << "counter behind a stored serial";
    }

    // The report: whole records only, each of a module that holds that serial.
    const std::string report = ReadBytes(dir_ / "RepOsm12992.txt");
    std::set<std::string> logged;
    size_t pos = 0;
    while (pos < report.size()) {
      const size_t end = report.find(record_tail, pos);
      ASSERT_NE(end, std::string::npos) << "record cut at byte " << pos;
      ASSERT_LT(end + record_tail.size(), report.size() + 0) << "record without its zero byte";
      ASSERT_EQ(report[end + record_tail.size()], '\0');
      const std::string serial = report.substr(pos, end - pos);
      EXPECT_TRUE(distinct.count(serial)) << "logged serial in no module: " << serial;
      EXPECT_TRUE(logged.insert(serial).second) << "logged twice: " << serial;
      pos = end + record_tail.size() + 1;
    }
    // Only the module the kill interrupted may hold a serial without its line: a module is
    // stored before its line is written. Earlier trials' interrupted modules stay excused.
    int unlogged = 0;
    for (const std::string& serial : distinct) {
      if (logged.count(serial) == 0 && interrupted.insert(serial).second) ++unlogged;
    }
    EXPECT_LE(unlogged, 1);
    EXPECT_EQ(ReadBytes(dir_ / "boxes.log"), "");
  }
  EXPECT_GT(kills_mid_series, trials / 2);
  EXPECT_GT(next_module, trials);
  RecordProperty("kills", kills_mid_series);
  RecordProperty("modules", next_module - 1);
  std::printf("crash test: %d kills mid-series, %d modules, %lld s\n", kills_mid_series,
              next_module - 1,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

}  // namespace
}  // namespace station_test
