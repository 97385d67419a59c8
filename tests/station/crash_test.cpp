// A station killed (SIGKILL) at random moments of a series of runs: the settings file is never
// torn, no report record is cut, no serial is given to two modules, and the counter never goes
// back below a serial already stored in a module. After every kill the counter is set back to
// a value drawn among those used so far (a restored backup) and one more module runs: the
// serial guard refuses every number a module holds, so still no serial is in two modules.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

TEST_F(StationTest, KilledAtRandomMomentsNothingIsTornOrGivenTwice) {
  PrepareStation(3000, "Month=2\r\nPCnumber=2\r\nCounter=1000\r\nProdSite=1\r\n");
  const std::regex settings_form(
      "\\[SECTION\\]\r\nBinary=fw\\.bin\r\nChecksumBin=[0-9]+\r\n\\[INFO\\]\r\nMonth=2\r\n"
      "PCnumber=2\r\nCounter=([0-9]+)\r\nProdSite=1\r\n");
  const std::string record_tail = "          Mon Mar 15 14:05:09 1999\r\n";
  // BRENVIK_CRASH_SEED replays a run; the seed is printed.
  const char* seed_text = std::getenv("BRENVIK_CRASH_SEED");
  const unsigned seed = seed_text != nullptr
                            ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                            : 20261211u;
  std::printf("crash test: seed %u\n", seed);
  std::mt19937 random(seed);
  int set_backs_refused = 0, set_backs_given = 0, refused_unheld = 0;
  int next_module = 1;
  int kills_mid_series = 0;
  std::set<std::string> interrupted;
  std::map<int, std::string> serials;  // module index -> stored serial
  // 60 kills by default; BRENVIK_CRASH_KILLS asks for more (a long run by hand).
  const char* wanted = std::getenv("BRENVIK_CRASH_KILLS");
  const int trials = wanted != nullptr && std::atoi(wanted) > 0 ? std::atoi(wanted) : 60;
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

    // A restored backup: the counter set back to a value drawn among those used so far, and
    // one more blank module. It is refused when a module holds that serial, given otherwise.
    const long set_back = std::uniform_int_distribution<long>(1000, counter)(random);
    WriteSettings(std::regex_replace(settings, std::regex("Counter=[0-9]+"),
                                     "Counter=" + std::to_string(set_back)));
    const std::string boxes_before = ReadBytes(dir_ / "boxes.log");
    const pid_t extra = fork();
    ASSERT_GE(extra, 0);
    if (extra == 0) {
      const std::string index = std::to_string(next_module);
      execl(CRASH_RUNNER, CRASH_RUNNER, dir_.c_str(), index.c_str(), "1", nullptr);
      _exit(127);
    }
    int extra_status = 0;
    waitpid(extra, &extra_status, 0);
    ASSERT_TRUE(WIFEXITED(extra_status) && WEXITSTATUS(extra_status) == 0);
    const std::string given =
        StoredSerial(dir_ / ("module-" + std::to_string(next_module) + ".state"));
    const std::string new_boxes = ReadBytes(dir_ / "boxes.log").substr(boxes_before.size());
    const std::string wanted_serial = "DV12992" + std::to_string(set_back);
    if (given.empty()) {
      ++set_backs_refused;
      // A serial no module holds may be refused too: written ahead by a run killed before its
      // module was touched, it stays used up.
      if (distinct.count(wanted_serial) == 0) ++refused_unheld;
      EXPECT_EQ(new_boxes.rfind("The serial " + wanted_serial + " was already given", 0), 0u)
          << new_boxes;
    } else {
      ++set_backs_given;
      EXPECT_EQ(given, wanted_serial);
      EXPECT_EQ(distinct.count(given), 0u) << "serial given twice: " << given;
      EXPECT_EQ(new_boxes, "");
    }
    serials[next_module++] = given;
    // The engineer's recovery: the counter past every number used.
    const std::string after_extra = ReadBytes(SettingsPath());
    ASSERT_TRUE(std::regex_match(after_extra, match, settings_form)) << after_extra;
    const long now = std::max(counter, std::stol(match[1]));
    WriteSettings(std::regex_replace(after_extra, std::regex("Counter=[0-9]+"),
                                     "Counter=" + std::to_string(now)));
    // Only the guard's refusals were ever boxed.
    std::istringstream boxes(ReadBytes(dir_ / "boxes.log"));
    for (std::string line; std::getline(boxes, line);) {
      EXPECT_NE(line.find(" was already given to a module on "), std::string::npos) << line;
    }
  }
  std::set<std::string> every;
  for (const auto& [index, serial] : serials) {
    if (!serial.empty()) {
      EXPECT_TRUE(every.insert(serial).second) << "serial given twice: " << serial;
    }
  }
  EXPECT_GT(kills_mid_series, trials / 2);
  EXPECT_GT(next_module, trials);
  RecordProperty("kills", kills_mid_series);
  RecordProperty("modules", next_module - 1);
  RecordProperty("set_backs_refused", set_backs_refused);
  std::printf(
      "crash test: %d kills mid-series, %d modules, %zu distinct serials, counter set back %d "
      "times (%d refused, %d of them held by no module; %d given an unused number), %lld s\n",
      kills_mid_series, next_module - 1, every.size(), trials, set_backs_refused, refused_unheld,
      set_backs_given,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count()));
}

}  // namespace
}  // namespace station_test
