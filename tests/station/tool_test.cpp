// brenvik-tool on fixtures made here: checksum, check, probe, report, audit, journal, stats.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "journal/journal.h"
#include "production/production.h"
#include "production/report_reader.h"
#include "tests/station/station_fixture.h"

namespace station_test {
namespace {

using nlohmann::json;

class ToolTest : public StationTest {
 protected:
  // Runs brenvik-tool in `folder` (default: the station's) and ends it after `seconds`: a tool
  // that hangs gives status -1 instead of a stuck test. open_files > 0 lowers its limit of
  // open files.
  // `environment` sets variables for the tool (nullptr: unset).
  ToolResult RunBounded(
      const std::vector<std::string>& args, const fs::path& folder = {}, int seconds = 20,
      rlim_t open_files = 0,
      const std::vector<std::pair<std::string, const char*>>& environment = {}) const {
    // Output goes to two files in the station folder rather than pipes, so the parent can simply
    // wait for the child and then read both whole; both files are removed again before the result
    // is returned.
    const fs::path out = dir_ / ".bounded.out", err = dir_ / ".bounded.err";
    // Everything up to execv runs in the child only; each failure there ends the child with
    // _exit(127), which skips the exit handlers and destructors of the test process that fork
    // copied.
    const pid_t child = fork();
    if (child == 0) {
      // freopen points the child's standard output and error at the two files, and the tool
      // inherits both descriptors across execv.
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
      // An empty folder keeps the child in the test's working folder; a folder that cannot be
      // entered ends the child with 127 before the tool runs.
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
      // The limit applies to this child and the tool it becomes. Soft and hard limits are set
      // alike, so the tool cannot raise it again. A failing setrlimit is not checked, and the tool
      // then runs with the inherited limit.
      if (open_files > 0) {
        const rlimit limit{open_files, open_files};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      // A nullptr value removes the variable rather than setting it, so a case can run the tool
      // with HOME or XDG_CONFIG_HOME absent as well as pointing somewhere.
      for (const auto& [name, value] : environment) {
        if (value != nullptr) {
          setenv(name.c_str(), value, 1);
        } else {
          unsetenv(name.c_str());
        }
      }
      // The alarm survives execv. If the tool still runs after `seconds`, SIGALRM's default action
      // ends it, WIFEXITED is then false, and the result's status becomes -1 instead of the test
      // hanging.
      alarm(static_cast<unsigned>(seconds));
      // argv[0] is the tool's own path. The const_casts only meet execv's signature; the strings
      // stay alive because `args` outlives the call.
      std::vector<char*> argv{const_cast<char*>(BRENVIK_TOOL_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BRENVIK_TOOL_PATH, argv.data());
      // Reached only when execv fails, for example on a wrong tool path; the parent then sees
      // status 127.
      _exit(127);
    }
    int status = 0;
    // Blocks until the child exits or is killed, which the alarm caps at about `seconds`.
    waitpid(child, &status, 0);
    ToolResult result;
    // An exit code from 0 to 255 when the tool exited; -1 when a signal ended it, the alarm's
    // included.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The files are read only after the child is gone, so both hold everything the tool wrote.
    result.out = ReadBytes(out);
    result.err = ReadBytes(err);
    fs::remove(out);
    fs::remove(err);
    return result;
  }
};

// Field 22 of /proc/PID/stat and the state letter; 0 and ' ' when there is no such process.
std::pair<unsigned long long, char> ProcessStart(pid_t pid) {
  // A pid with no process gives an empty text here, which leads to the {0, ' '} answer below.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its end;
  // close + 2 skips that parenthesis and the space after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, ' '};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (fields >> field) f.push_back(field);
  // After the name, f[0] is field 3, the state letter, and f[19] is field 3 + 19 = 22, the start
  // time. Fewer than 20 fields gives the same answer as no process.
  if (f.size() < 20) return {0, ' '};
  // The start time tells a reused pid apart from the process first seen; the gang test writes it
  // into a pid file beside the pid.
  return {std::stoull(f[19]), f[0][0]};
}

// A zombie ('Z'), a dead process ('X') and one without a /proc entry all count as not running.
bool Running(pid_t pid) {
  const char state = ProcessStart(pid).second;
  return state != ' ' && state != 'Z' && state != 'X';
}

// Waits until the process has ended, for at most five seconds.
bool Ends(pid_t pid) {
  // 500 rounds of 10 ms make the five seconds. The WNOHANG waitpid reaps the process when it is a
  // child of this test, so its zombie entry goes away; for any other process the call just fails.
  for (int i = 0; i < 500 && Running(pid); ++i) {
    waitpid(pid, nullptr, WNOHANG);
    usleep(10000);
  }
  return !Running(pid);
}

// fw.bin holds 12 34 56, whose XOR is 0x12 ^ 0x34 = 0x26, then 0x26 ^ 0x56 = 0x70 = 112: the line
// the tool must print.
TEST_F(ToolTest, ChecksumOfTheWorkedImage) {
  WriteImage({0x12, 0x34, 0x56});
  // Made beside fw.bin, in the working folder where RunTool runs the tool. There, "config" is the
  // settings folder, used below as a folder given as an image.
  std::ofstream("empty.bin").close();
  // 0 fine, 1 a finding (an image the station cannot download), 2 input the tool cannot use.
  struct Case {
    const char* image;
    int status;
    const char* out;
    const char* said;  // on standard error
  };
  // An empty file is a finding, not unusable input: it reads fine and sums to 0, so it gets status
  // 1 and still prints 0. A missing file or a folder is status 2 with no output.
  const Case cases[] = {
      {"fw.bin", 0, "112\n", ""},
      {"empty.bin", 1, "0\n", "empty.bin is empty: the station cannot download it"},
      {"missing.bin", 2, "", "missing.bin: cannot read the image"},
      {"config", 2, "", "config: cannot read the image"},  // a folder is no image
  };
  // An empty `said` is found at position 0 in any text, so the fw.bin case sets no demand on
  // standard error.
  for (const Case& c : cases) {
    const ToolResult r = RunTool({"checksum", c.image});
    EXPECT_EQ(r.status, c.status) << c.image << r.err;
    EXPECT_EQ(r.out, c.out) << c.image;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.image << r.err;
  }
}

// -q leaves out the notes beside the results, -v adds detail on standard error; both stand
// before or after the subcommand.
TEST_F(ToolTest, QuietAndVerbose) {
  // mkdtemp replaces the six X's and creates the folder. The image path /tmp/bvk-XXXXXX/fw.bin is
  // 22 characters, within the 49 the station reads, whatever the length of the fixture's folder.
  char short_dir[] = "/tmp/bvk-XXXXXX";
  ASSERT_NE(mkdtemp(short_dir), nullptr);
  const std::string image = (fs::path(short_dir) / "fw.bin").string();
  std::ofstream(image, std::ios::binary) << "\x12\x34\x56";
  // PrepareStation writes the settings file that the --write cases rewrite.
  PrepareStation(300);
  struct Case {
    std::vector<std::string> args;
    std::string out;   // standard output, whole
    std::string said;  // in standard error
  };
  // The whole output of --write: the checksum line, then a note naming the settings file and the
  // two values written. The quiet cases expect only the first line.
  const std::string written =
      "112\nwritten to " + SettingsPath().string() + ": Binary=" + image + " ChecksumBin=112\n";
  // -q and --quiet appear before the subcommand and after its arguments. -v and --verbose add text
  // only on standard error and leave standard output at the checksum line. The --adapter 0x340
  // shorthand shows up as hardware@0x340.
  const Case cases[] = {
      {{"checksum", image, "--write"}, written, ""},
      {{"-q", "checksum", image, "--write"}, "112\n", ""},
      {{"checksum", image, "--write", "--quiet"}, "112\n", ""},
      {{"-v", "checksum", image}, "112\n", "brenvik-tool: " + image + ": 3 bytes\n"},
      {{"--verbose", "--adapter", "0x340", "checksum", image}, "112\n", "adapter: hardware@0x340"},
  };
  for (const Case& c : cases) {
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args[0] << r.err;
    // With nothing expected on standard error, any text there fails the case, so the quiet and
    // plain cases must be silent on it.
    if (c.said.empty()) {
      EXPECT_EQ(r.err, "") << c.args[0];
    }
  }
  // The short folder lies outside the station folder, so the test removes it itself.
  fs::remove_all(short_dir);
}

// checksum --write makes no home: the settings folder is made only inside a home that exists.
TEST_F(ToolTest, ChecksumWriteRefusesAHomeThatDoesNotExist) {
  char short_dir[] = "/tmp/bvk-XXXXXX";
  ASSERT_NE(mkdtemp(short_dir), nullptr);
  const fs::path image = fs::path(short_dir) / "fw.bin";
  std::ofstream(image, std::ios::binary) << "\x12\x34\x56";
  // "nowhere" is never created. Each case points HOME or XDG_CONFIG_HOME into it and expects the
  // tool to leave it absent.
  const fs::path nowhere = dir_ / "nonexistent";
  // These strings outlive the cases array, which holds only their c_str() pointers.
  const std::string home = nowhere.string(), config = (nowhere / "config").string();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> environment;
    const char* said;
  };
  // In turn: a HOME that does not exist with XDG unset; an XDG_CONFIG_HOME that does not exist;
  // both unset; and a HOME that is not absolute. Each must be refused with status 2 and a message
  // naming the variable.
  const Case cases[] = {
      {"HOME missing", {{"HOME", home.c_str()}, {"XDG_CONFIG_HOME", nullptr}}, "HOME is "},
      {"XDG_CONFIG_HOME missing", {{"XDG_CONFIG_HOME", config.c_str()}}, "XDG_CONFIG_HOME is "},
      {"neither set", {{"HOME", nullptr}, {"XDG_CONFIG_HOME", nullptr}}, "neither HOME"},
      {"a relative HOME", {{"HOME", "relative"}, {"XDG_CONFIG_HOME", nullptr}}, "not an absolute"},
  };
  for (const Case& c : cases) {
    // RunBounded is used because only it can set and unset the tool's environment.
    const ToolResult r =
        RunBounded({"checksum", image.string(), "--write"}, {}, 20, 0, c.environment);
    EXPECT_EQ(r.status, 2) << c.name << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << r.err;
    EXPECT_EQ(r.out, "") << c.name;  // refused before anything is printed
    // A relative HOME would resolve against the working folder, the station's, so no dir_/relative
    // may appear either.
    EXPECT_FALSE(fs::exists(nowhere)) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "relative")) << c.name;
  }
  fs::remove_all(short_dir);
}

TEST_F(ToolTest, ChecksumWriteSetsBinaryAndChecksumAndKeepsEverythingElse) {
  // The station reads 49 characters of the path: the image lies in a short folder.
  char short_dir[] = "/tmp/bvk-XXXXXX";
  ASSERT_NE(mkdtemp(short_dir), nullptr);
  const fs::path image = fs::path(short_dir) / "fw.bin";
  std::ofstream(image, std::ios::binary) << "\x12\x34\x56";
  // The settings keep a comment line, CR LF endings, a lower-case key written with spaces, and
  // keys the tool does not own. The expected text rewrites only the two values, keeps the key's
  // case, drops the spaces around '=' and leaves every other byte as it was.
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
  // Start reads the rewritten settings; an enabled Button1 is the station ready to run with the
  // image and checksum just written.
  EXPECT_TRUE(Form1->Button1->Enabled());

  // A path the station could not read whole is refused, the settings as they were.
  const fs::path deep = dir_ / std::string(60, 'd');
  fs::create_directories(deep);
  std::ofstream(deep / "fw.bin") << "x";
  // Kept so the refusal can be shown to leave the settings byte for byte as they were.
  const std::string before = ReadBytes(SettingsPath());
  const ToolResult refused = RunTool({"checksum", (deep / "fw.bin").string(), "--write"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("at most 49"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadBytes(SettingsPath()), before);
  fs::remove_all(short_dir);
}

TEST_F(ToolTest, CheckNamesWhatStopsTheStation) {
  // The [INFO] keys as the station reads them, CR LF separated: month 2, PC 2, counter 57, site 1.
  PrepareStation(300, "Month=2\r\nPCnumber=2\r\nCounter=57\r\nProdSite=1\r\n");
  ToolResult r = RunTool({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The expected checksum is computed from image_, the image PrepareStation wrote, so it holds for
  // any image size.
  EXPECT_NE(r.out.find("300 bytes, checksum " + std::to_string(Checksum(image_))),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[INFO] Counter = 57"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("would run: yes"), std::string::npos) << r.out;

  // A module customized this month, then the counter set back: it still starts, and it runs
  // exactly when its next serial was never given (the guard's rule), whatever the journal's
  // highest counter.
  Start();
  // RunTime gives the real local time, so the run falls in this month, the case the comment above
  // describes.
  Form1->RunTime = [] {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
  };
  PressStart();
  ASSERT_EQ(Form1->Label1->Caption(), "MODULE OK");
  struct SetBack {
    const char* counter;
    const char* verdict;
  };
  // Two counters written back after the run. With 50, the next serial was never given, so the
  // station would run. With 57, the next serial is one already given, so it would not. Both report
  // the same highest counter in the journal.
  const SetBack set_back[] = {{"Counter=50", "would run: yes"}, {"Counter=57", "would run: no"}};
  for (const SetBack& c : set_back) {
    std::string settings = ReadBytes(SettingsPath());
    // Replaces the text from "Counter=" up to the next CR LF, the whole old entry, with the case's
    // entry. For example "Counter=NN\r\n" becomes "Counter=50\r\n", leaving the line ending in
    // place.
    settings.replace(settings.find("Counter="),
                     settings.find("\r\n", settings.find("Counter=")) - settings.find("Counter="),
                     c.counter);
    WriteSettings(settings);
    // The window holds its adapter: a copy of the module, free, stands in for it.
    fs::copy_file(dir_ / "module.state", dir_ / "copy.state", fs::copy_options::overwrite_existing);
    r = RunTool({"--adapter", "emulator:" + (dir_ / "copy.state").string(), "check"});
    // Status 1 only for the set-back that would be refused; 0 for the one that would run.
    EXPECT_EQ(r.status, std::string(c.counter) == "Counter=57" ? 1 : 0) << r.out;
    EXPECT_NE(r.out.find("the highest counter left by a given serial is 58"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("would be refused") != std::string::npos,
              std::string(c.counter) == "Counter=57")
        << r.out;
  }

  // A settings file that cannot be read.
  fs::remove(SettingsPath());
  // A FIFO at the settings path. Reading it could wait for a writer forever; check must instead
  // report it as unreadable, with status 1.
  ASSERT_EQ(mkfifo(SettingsPath().c_str(), 0644), 0);
  r = RunTool({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("CANNOT BE READ"), std::string::npos) << r.out;
}

// check names what would stop the window or a run, with exit status 1; a healthy station is 0.
// It creates nothing (no state file, no temporary file left) and takes no lock.
TEST_F(ToolTest, CheckFindsWhatStopsTheWindowOrARun) {
  const std::string state = (dir_ / "module.state").string();
  // This month's report file name for site 1, PC 2, the station PrepareStation sets up, taken from
  // today's local date.
  const std::string report = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return production::ReportFileName(1, 2, local);
  }();
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::vector<std::string> args;
    const char* adapter;  // TALVANE_ADAPTER; nullptr: the fixture's emulated module
    int status;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  // settings(info) returns a set-up that prepares a station with that [INFO] text. info is
  // captured by value because the returned lambda runs long after the call.
  const auto settings = [this](const std::string& info) {
    return [this, info] { PrepareStation(300, info); };
  };
  // Each case names its set-up, the tool's arguments, an optional TALVANE_ADAPTER value, the
  // expected status, words that must appear on standard output and words that must not.
  const Case cases[] = {
      {"healthy",
       settings(""),
       {"check"},
       nullptr,
       0,
       {"a module answers at 0x340", "offering a buffer of 1024 bytes", "would run: yes",
        "can be written by this user"},
       {"finding", "CANNOT", "ISA card"}},
      {"the adapter option over the environment",
       settings(""),
       {"--adapter", "emulator:" + state, "check"},
       "bogus",
       0,
       {"would run: yes"},
       {"bogus"}},
      {"an unknown adapter",
       settings(""),
       {"check"},
       "bogus",
       1,
       {"TALVANE_ADAPTER 'bogus' NAMES NO ADAPTER", "hardware@BASE", "emulator:PATH", "RESET NOK",
        "would run: no"},
       {"ISA card", "a module answers"}},
      {"a base that is none",
       settings(""),
       {"check"},
       "hardware@0x345",
       1,
       {"'hardware@0x345' NAMES NO ADAPTER"},
       {"ISA card"}},
      {"the tool's shorthand is no value for the station",
       settings(""),
       {"check"},
       "0x340",
       1,
       {"NAMES NO ADAPTER", "write it as hardware@0x340"},
       {"ISA card"}},
      {"a pinned card, not probed",
       settings(""),
       {"check", "--no-probe"},
       "hardware@0x340",
       0,
       {"the ISA card at base 0x340 (hardware@0x340)", "probe: not asked"},
       {"emulated"}},
      {"a malformed state file",
       [this] {
         PrepareStation();
         // A value that is no number makes the state file malformed; the finding must name the key
         // and the line, and check must leave the file as written.
         WriteModule("buffer_size = lots\n");
       },
       {"check"},
       nullptr,
       1,
       {"state file UNUSABLE (malformed: line 2", "buffer_size"},
       {"a module answers"}},
      {"a missing state file",
       [this] {
         PrepareStation();
         // The state file is removed after PrepareStation wrote it. check must call it missing
         // and, as the loop verifies, must not create it.
         fs::remove(dir_ / "module.state");
       },
       {"check"},
       nullptr,
       1,
       {"state file MISSING"},
       {"a module answers"}},
      {"a state file that is a folder",
       [this] {
         PrepareStation();
         fs::remove(dir_ / "module.state");
         // A folder at the state file's path: present but not a regular file.
         fs::create_directory(dir_ / "module.state");
       },
       {"check"},
       nullptr,
       1,
       {"state file UNUSABLE (not a regular file)"},
       {}},
      {"a module that is not there",
       [this] {
         PrepareStation();
         // present = no makes the emulated module not answer; the station shows this as RESET NOK.
         WriteModule("present = no\n");
       },
       {"check"},
       nullptr,
       1,
       {"NO MODULE ANSWERS", "RESET NOK"},
       {}},
      {"a module offering less than a block frame",
       [this] {
         PrepareStation();
         // 64 bytes is below the 128 that the finding names as a block frame.
         WriteModule("buffer_size = 64\n");
       },
       {"check"},
       nullptr,
       1,
       {"offering a buffer of 64 bytes (BELOW 128"},
       {}},
      {"a counter of letters",
       settings("Month=2\r\nPCnumber=2\r\nCounter=abc\r\nProdSite=1\r\n"),
       {"check"},
       nullptr,
       1,
       {"[INFO] Counter = abc (READ AS 0)", "line 7: [INFO] Counter = abc is read as 0"},
       {}},
      {"trailing junk and a number beyond 32 bits",
       settings("Month=2x\r\nPCnumber=2\r\nCounter=99999999999\r\nProdSite=1\r\n"),
       {"check"},
       nullptr,
       1,
       {"Month = 2x is read as 2", "Counter = 99999999999 is read as 2147483647"},
       {}},
      {"a misspelt key",
       settings("Month=2\r\nPCnumber=2\r\nCounter=57\r\nCountr=50\r\nProdSite=1\r\n"),
       {"check"},
       nullptr,
       1,
       {"line 8: unknown key Countr in [INFO], did you mean Counter"},
       {}},
      {"a key written twice, a section written twice",
       settings("Month=2\r\nPCnumber=2\r\nCounter=57\r\nProdSite=1\r\ncounter=58\r\n"
                "[info]\r\nCounter=60\r\n"),
       {"check"},
       nullptr,
       1,
       {"line 9: [INFO] counter again: only the first is read",
        "line 10: [info] again: only the first [INFO] is read"},
       {}},
      {"a sign, leading zeros, other cases and a feature's section stand as they are",
       settings("month=+2\r\nPCNUMBER=02\r\nCounter=57\r\nProdSite=1\r\n[REGISTRY]\r\n"
                "Service=factory\r\n"),
       {"check"},
       nullptr,
       0,
       {"would run: yes"},
       {"unknown", "read as", "finding"}},
      {"random bytes",
       [this] {
         // A fixed seed and the shift-and-XOR steps 13, 17 and 5 give the same 4096 bytes on every
         // run, so a failure repeats. The bytes replace the whole settings file PrepareStation
         // wrote.
         PrepareStation();
         std::string bytes;
         uint32_t x = 2463534242u;
         for (int i = 0; i < 4096; ++i) {
           x ^= x << 13;
           x ^= x >> 17;
           x ^= x << 5;
           bytes += static_cast<char>(x & 0xFF);
         }
         WriteSettings(bytes);
       },
       {"check"},
       nullptr,
       1,
       {"NO SECTION OR KEY THE STATION KNOWS", "would start: no"},
       {}},
      {"a settings lock that is a folder",
       [this] {
         PrepareStation();
         // A folder at the lock file's name: the lock cannot be taken, so saving the settings
         // would fail.
         fs::create_directory(SettingsPath().string() + ".lock");
       },
       {"check"},
       nullptr,
       1,
       {"settings lock", "osm106.ini.lock CANNOT BE WRITTEN (not a regular file)", "WRITE NOK",
        "Cannot open the config file"},
       {}},
      {"this month's report file is a folder",
       [this, report] {
         PrepareStation();
         // This month's report name is taken as a folder, so the run's report could not be
         // written; report is captured by value.
         fs::create_directory(dir_ / report);
       },
       {"check"},
       nullptr,
       1,
       {"report file " + report + " CANNOT BE WRITTEN (not a regular file)",
        "Cannot open the config file"},
       {}},
      {"the settings file a link into a folder that is gone",
       [this] {
         PrepareStation();
         fs::remove(SettingsPath());
         // A dangling link: its target lies in a folder that is never made.
         fs::create_symlink(dir_ / "gone" / "osm106.ini", SettingsPath());
       },
       {"check"},
       nullptr,
       1,
       {"settings file " + SettingsPath().string() +
            " CANNOT BE WRITTEN (a link that cannot be followed to its end)",
        "WRITE NOK"},
       {}},
      {"help names the adapter option",
       settings(""),
       {"check", "--help"},
       nullptr,
       0,
       {"--no-probe", "--adapter ADAPTER", "TALVANE_ADAPTER"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no state file, no report and no settings folder, then a blank module,
    // so no case sees what the one before left.
    for (const fs::path& p : {dir_ / "module.state", dir_ / report, dir_ / "config"}) {
      fs::remove_all(p);
    }
    WriteModule("");
    c.set_up();
    // Recorded after set-up, so the checks below tell a file the tool made or changed apart from
    // one the case made.
    const bool module_existed = fs::exists(dir_ / "module.state");
    const std::string module_before = ModuleState();
    std::vector<std::pair<std::string, const char*>> environment;
    if (c.adapter != nullptr) environment.emplace_back("TALVANE_ADAPTER", c.adapter);
    const ToolResult r = RunBounded(c.args, {}, 20, 0, environment);
    // -1 means the alarm ended a hung tool; the case stops there rather than judge partial output.
    ASSERT_NE(r.status, -1) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& words : c.said) {
      EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    }
    for (const std::string& words : c.not_said) {
      EXPECT_EQ(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    }
    // Nothing made or changed: the module's file as it was (or still missing), no temporary
    // file left in the working folder or the settings folder.
    EXPECT_EQ(fs::exists(dir_ / "module.state"), module_existed);
    EXPECT_EQ(ModuleState(), module_before);
    // Only names holding ".tmp-" count as temporary files. A settings folder that a case left
    // absent is skipped.
    for (const fs::path& folder : {dir_, SettingsPath().parent_path()}) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
      }
    }
  }
}

// A running station holds its adapter: check says by which process, that a station started
// now would be refused, and takes nothing from the one running.
TEST_F(ToolTest, CheckNamesTheProcessHoldingTheAdapter) {
  PrepareStation();
  const std::string state = (dir_ / "module.state").string();
  // Before the window starts, nothing holds the adapter, so check is clean.
  EXPECT_EQ(RunTool({"check"}).status, 0);
  // From here the window, inside this test process, holds the emulated module.
  Start();  // the window claims its adapter at start-up
  const ToolResult r = RunTool({"check"});
  EXPECT_EQ(r.status, 1) << r.out;
  // The holder named is this test's own pid, since the window runs in it.
  EXPECT_NE(r.out.find("emulator:" + state + " IS IN USE by process " + std::to_string(getpid())),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("would start: no"), std::string::npos) << r.out;
  // The run after the check still succeeds: check took neither the adapter nor any lock from the
  // running window.
  PressStart();
  EXPECT_EQ(Form1->Label1->Caption(), "MODULE OK");
}

// What only mode bits refuse: root passes them, so these run as another user only.
TEST_F(ToolTest, CheckTriesTheFoldersAsTheRunningUser) {
  // Mode bits do not stop root, so both cases would pass without the refusal they test.
  if (geteuid() == 0) GTEST_SKIP() << "root writes through mode bits: nothing to refuse";
  PrepareStation();
  fs::create_directory(dir_ / "work");
  struct Case {
    fs::path read_only;
    fs::path working;  // where the tool runs
    std::vector<std::string> said;
  };
  // First, the settings folder is read-only while the tool runs in dir_. Second, the working
  // folder is read-only, where the report file and the journal are made.
  const Case cases[] = {
      {SettingsPath().parent_path(),
       dir_,
       {"settings file",
        "CANNOT BE WRITTEN (cannot create a file in its folder (Permission "
        "denied))"}},
      {dir_ / "work",
       dir_ / "work",
       {"report file", "journal brenvik-journal.sqlite CANNOT BE WRITTEN",
        "The journal brenvik-journal.sqlite cannot be used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_only.string());
    // Only the owner's write bit is removed. It is given back straight after the run, before any
    // expectation, so later cases and clean-up find the folder writable whatever the result.
    fs::permissions(c.read_only, fs::perms::owner_write, fs::perm_options::remove);
    const ToolResult r = RunBounded({"check"}, c.working);
    fs::permissions(c.read_only, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r.status, 1) << r.out;
    for (const std::string& words : c.said) {
      EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    }
  }
}

TEST_F(ToolTest, ProbeOnTheEmulatedAdapter) {
  struct Case {
    std::string module;
    bool reset;
    int status;
    json accepted;  // a base as the table writes it
    std::string reset_words;
  };
  // A module at each of the five bases is accepted there. accepted holds the base as a JSON
  // string, or null when no module answers.
  const Case cases[] = {
      {"base = 0x300\n", false, 0, "0x300", ""},
      {"base = 0x320\n", false, 0, "0x320", ""},
      {"base = 0x340\n", false, 0, "0x340", ""},
      {"base = 0x360\n", false, 0, "0x360", ""},
      {"base = 0x380\n", false, 0, "0x380", ""},
      {"present = no\n", true, 1, nullptr, ""},
      // The station shows RESET NOK: a finding.
      {"buffer_size = 64\n", true, 1, "0x340", "agreed size 64 (below 128"},
      {"identity = 01 09 44 56 31 32 39 39 31 30 35\n", true, 0, "0x340", "identity: DV1299105"},
      {"", true, 0, "0x340", "identity: none stored"},
      {"fault_no_reply = 1\n", true, 1, "0x340", "the module never answers"},
  };
  for (const Case& c : cases) {
    WriteModule(c.module);
    std::vector<std::string> args{"probe", "--format", "json"};
    // --reset asks the probe to reset the module as well; only those cases have a reset verdict or
    // identity.
    if (c.reset) args.push_back("--reset");
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.status, c.status) << c.module << r.out << r.err;
    // Parsing without exceptions: a discarded value means the output was not JSON, reported with
    // the output itself.
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["accepted_base"], c.accepted) << c.module;
    // Every answer lists all five bases, accepted or not.
    EXPECT_EQ(j["bases"].size(), 5u);
    if (!c.reset_words.empty()) {
      // The expected words are those of the table format, so the same probe is run again without
      // --format.
      const ToolResult plain = RunTool({"probe", "--reset"});
      EXPECT_NE(plain.out.find(c.reset_words), std::string::npos) << plain.out;
    }
  }
  // Read-only: the module still holds no identity, and no counter was taken.
  WriteModule("");
  RunTool({"probe", "--reset"});
  EXPECT_EQ(ModuleKey("identity"), "");
}

// probe keeps the exit-status contract for the adapter it is given: a value that names no
// adapter and a state file that is not there are exit status 2 with nothing on standard output
// (and no file made); what the station would show as a NOK is 1; csv and json carry what the
// table says.
TEST_F(ToolTest, ProbeNamesTheAdapterSelectedAndMakesNoFile) {
  // Never created: every case checks below that the probe made no file at this mistyped path.
  const std::string typo = (dir_ / "modul.state").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string adapter;  // TALVANE_ADAPTER; empty: the fixture's emulated module
    std::string module;   // the state file's keys
    int status;
    std::vector<std::string> out;  // in standard output, in this order ("": none at all)
    std::vector<std::string> err;
    std::vector<std::string> not_out;
  };
  // The first six cases are input the probe cannot use: status 2, nothing on standard output. The
  // two hardware cases read a real bus, where no card answers.
  const Case cases[] = {
      {"a typo in the state file's path",
       {"--adapter", "emulator:" + typo, "probe"},
       "",
       "",
       2,
       {""},
       {"modul.state: no state file there; probe makes none"},
       {}},
      {"the same through the environment",
       {"probe", "--reset"},
       "emulator:" + typo,
       "",
       2,
       {""},
       {"no state file there"},
       {}},
      {"a state file that is a folder",
       {"--adapter", "emulator:" + dir_.string(), "probe"},
       "",
       "",
       2,
       {""},
       {"the state file cannot be read (not a regular file)"},
       {}},
      {"an unknown adapter",
       {"probe"},
       "bogus",
       "",
       2,
       {""},
       {"TALVANE_ADAPTER 'bogus' names no adapter", "hardware@BASE", "emulator:PATH"},
       {}},
      {"a base that is none of the five",
       {"probe"},
       "hardware@0x345",
       "",
       2,
       {""},
       {"names no adapter", "0x300, 0x320, 0x340, 0x360 or 0x380"},
       {}},
      {"a bare base, which the station does not take",
       {"probe"},
       "0x340",
       "",
       2,
       {""},
       {"names no adapter"},
       {}},
      // No card can answer in a test: the one base pinned is read, never the emulator named.
      {"one hardware base",
       {"probe"},
       "hardware@0x340",
       "",
       1,
       {"adapter: hardware@0x340", "0x340  0xFF", "empty bus: "},
       {},
       {"\n0x300 ", "\n0x380 ", "emulated"}},
      {"the station's probe, every base",
       {"probe"},
       "hardware",
       "",
       1,
       {"\n0x300 ", "\n0x380 ", "empty bus: "},
       {},
       {"emulated"}},
      {"a state file the emulation refuses",
       {"probe"},
       "",
       "no such key = 1\n",
       1,
       {"empty bus: the emulated adapter is absent: its state file cannot be used"},
       {"no such key"},
       {}},
      {"a module offering 64",
       {"probe", "--reset"},
       "",
       "buffer_size = 64\n",
       1,
       {"card accepted at 0x340", "agreed size 64 (below 128: the station shows RESET NOK)"},
       {},
       {}},
      {"--adapter in the subcommand's help",
       {"probe", "--help"},
       "",
       "",
       0,
       {"--adapter", "--reset"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteModule(c.module);
    const std::string before = ModuleState();
    std::vector<std::pair<std::string, const char*>> environment;
    if (!c.adapter.empty()) environment.emplace_back("TALVANE_ADAPTER", c.adapter.c_str());
    const ToolResult r = RunBounded(c.args, {}, 20, 0, environment);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Each expected text is searched from where the previous one was found, so they must appear in
    // the listed order. Once one is missing, every later search fails too.
    size_t at = 0;
    for (const std::string& words : c.out) {
      // An empty entry asks for no standard output at all.
      if (words.empty()) {
        EXPECT_EQ(r.out, "");
        continue;
      }
      at = r.out.find(words, at);
      EXPECT_NE(at, std::string::npos) << words << "\n" << r.out;
    }
    for (const std::string& words : c.err) EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    for (const std::string& words : c.not_out) {
      EXPECT_EQ(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(typo));
    // The state file is byte for byte as before, including when the probe ran with --reset.
    EXPECT_EQ(ModuleState(), before);
  }
}

// csv and json carry every field the table shows, the reset's included, bases written "0x340"
// and numbers in decimal in all three.
TEST_F(ToolTest, ProbeCsvAndJsonCarryWhatTheTableShows) {
  struct Case {
    const char* name;
    std::string module;
    std::string identity_state;
    json identity;
    int status;
  };
  // For each module, the table, csv and json runs must agree: the same status, and the same
  // identity state and identity.
  const Case cases[] = {
      {"a blank module", "", "blank", nullptr, 0},
      {"a stored identity", "identity = 01 09 44 56 31 32 39 39 31 30 35\n", "stored", "DV1299105",
       0},
      {"a module offering 64", "buffer_size = 64\n", "blank", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteModule(c.module);
    const ToolResult table = RunTool({"probe", "--reset"});
    const ToolResult csv = RunTool({"probe", "--reset", "--format", "csv"});
    const ToolResult js = RunTool({"probe", "--reset", "--format", "json"});
    EXPECT_EQ(table.status, c.status);
    EXPECT_EQ(csv.status, c.status);
    EXPECT_EQ(js.status, c.status);
    const json j = json::parse(js.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << js.out;
    // A module with no base key answers at 0x340, as the probe test above shows.
    EXPECT_EQ(j["accepted_base"], "0x340");
    EXPECT_EQ(j["init_module"], 0);
    EXPECT_EQ(j["identity_state"], c.identity_state);
    EXPECT_EQ(j["identity"], c.identity);
    // The table's reset line, whole, in json and in each csv row.
    const std::string reset_line = j["reset"];
    EXPECT_NE(table.out.find(reset_line + "\n"), std::string::npos) << table.out << reset_line;
    EXPECT_NE(table.out.find(j["summary"].get<std::string>() + "\n"), std::string::npos);
    std::istringstream lines(csv.out);
    std::string header, row;
    // The first csv line is the header; the five lines after it are one row per base.
    std::getline(lines, header);
    EXPECT_EQ(header,
              "base,size_ls,size_ms,status,verdict,adapter,accepted_base,summary,init_module,"
              "agreed_size,identity_state,identity,reset");
    int rows = 0;
    while (std::getline(lines, row)) {
      ++rows;
      // The columns from accepted_base through identity_state hold the same values on every row.
      // agreed_size is taken from the json, so the formats are compared with each other rather
      // than with a fixed number.
      EXPECT_NE(
          row.find(",0x340,card accepted at 0x340,0," +
                   std::to_string(j["agreed_size"].get<int>()) + "," + c.identity_state + ","),
          std::string::npos)
          << row;
      EXPECT_NE(row.find(reset_line), std::string::npos) << row;
    }
    EXPECT_EQ(rows, 5);
    ASSERT_EQ(j["bases"].size(), 5u);
    // Bases are listed in order 0x300, 0x320, 0x340, 0x360 and 0x380, so index 2 is the accepted
    // one.
    EXPECT_EQ(j["bases"][2]["base"], "0x340");
    EXPECT_EQ(j["bases"][2]["verdict"], "accepted");
  }
}

TEST_F(ToolTest, ReportReadsTheStationsRecordsAndNamesDamage) {
  PrepareStation(300);
  Start();
  PressStart();
  PressStart();  // the same module again: its own serial
  // The report file the two runs wrote for this station; its name comes from the fixture's site,
  // PC and date.
  ToolResult r = RunTool({"report", "RepOsm12992.txt", "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const json records = json::parse(r.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["serial"], "DV1299257");
  EXPECT_EQ(records[0]["date"], "1999-03-15T14:05:09");
  EXPECT_EQ(records[0]["record"], 1);
  // Each record is a 9-character serial, 10 spaces, a 24-character date, CR LF and a zero byte: 9
  // + 10 + 24 + 2 + 1 = 46. So record 2 starts at byte 46.
  EXPECT_EQ(records[0]["offset"], 0);
  EXPECT_EQ(records[1]["record"], 2);
  EXPECT_EQ(records[1]["offset"], 46);

  // One whole record as the station writes it: 46 bytes.
  const std::string good = "DV1299257          Mon Mar 15 14:05:09 1999\r\n" + std::string(1, '\0');
  struct Case {
    std::string bytes;
    size_t offset;
    std::string damage;
  };
  // Each damaged form follows or precedes a whole record. offset is where the damaged one begins,
  // and damage is words the message must hold.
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
    // The file is rewritten for each case, so only that case's bytes are read.
    std::ofstream(dir_ / "damaged.txt", std::ios::binary) << c.bytes;
    r = RunTool({"report", "damaged.txt"});
    EXPECT_EQ(r.status, 1) << c.damage;
    EXPECT_NE(r.err.find("at byte " + std::to_string(c.offset) + ": "), std::string::npos)
        << c.damage << ": " << r.err;
    EXPECT_NE(r.err.find(c.damage), std::string::npos) << r.err;
  }
}

// Damaged records are rows of every format, beside the whole ones, with what is wrong; JSON stays
// valid whatever bytes a name holds. A file that cannot be opened is exit status 2 before
// anything is printed, whatever files come before it.
TEST_F(ToolTest, ReportShowsDamagedRecordsInEveryFormat) {
  const std::string good = "DV1299257          Mon Mar 15 14:05:09 1999\r\n" + std::string(1, '\0');
  // \xff alone is not valid UTF-8. The json output must still parse, with the file field a string.
  const std::string name = "RepOsm\xff.txt";  // no UTF-8
  // One whole record, then one that stops inside its date at byte 46, with no CR LF and no zero
  // byte.
  std::ofstream(dir_ / name, std::ios::binary) << good << "DV1299258          Mon Mar 15 14:0";
  const std::string damage = "record cut short: no CR LF and no zero byte";
  struct Case {
    const char* format;
    std::vector<std::string> out;
  };
  // Table and csv show the damaged record as a row of its own. In csv it leaves record, serial and
  // date empty and puts the damage last.
  const Case cases[] = {
      {"table",
       {"record  offset  serial     date                 damage\n", "  46  ", damage + "\n"}},
      {"csv",
       {"file,record,offset,serial,date,damage\n", ",1,0,DV1299257,1999-03-15T14:05:09,\n",
        ",,46,,," + damage + "\n"}},
      {"json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const ToolResult r = RunTool({"report", name, "--format", c.format});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("damaged record at byte 46: " + damage), std::string::npos) << r.err;
    for (const std::string& words : c.out) {
      EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    }
    if (std::string(c.format) == "json") {
      const json records = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(records.is_discarded()) << r.out;
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0]["serial"], "DV1299257");
      EXPECT_EQ(records[0]["damage"], nullptr);
      // A damaged record has no number and no serial, written as null; its offset still places it.
      EXPECT_EQ(records[1]["record"], nullptr);
      EXPECT_EQ(records[1]["offset"], 46);
      EXPECT_EQ(records[1]["serial"], nullptr);
      EXPECT_EQ(records[1]["damage"], damage);
      EXPECT_TRUE(records[1]["file"].is_string());
    }
    // A readable file before a missing one still yields no output: the missing one is found before
    // anything is printed.
    const ToolResult missing = RunTool({"report", name, "missing.txt", "--format", c.format});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("missing.txt: cannot be read: no such file"), std::string::npos)
        << missing.err;
  }
}

// An audit that finds no station under a folder it was given has judged nothing there: exit
// status 2, said plainly, never "0 stations, no finding"; with nothing at all to audit, nothing
// goes to standard output.
TEST_F(ToolTest, AuditOfAFolderWithNothingToAuditSaysSo) {
  // A station folder holding one report file with a single record for `serial`.
  auto report = [](const fs::path& dir, const std::string& name, const std::string& serial) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        << serial << "          Thu Dec 10 10:00:00 2026\r\n"
        << '\0';
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> args;  // after "audit", folders relative to the factory
    int status;
    std::string out;  // "": nothing at all on standard output
    std::string err;
  };
  // An empty folder, one of other files (a note mentioning a report name is no report), one
  // station beside an empty folder, and one and two stations. Only the last two give a verdict
  // with status 0.
  const Case cases[] = {
      {"an empty folder", [](const fs::path&) {}, {"."}, 2, "", "nothing to audit in "},
      {"an empty folder, json",
       [](const fs::path&) {},
       {".", "--format", "json"},
       2,
       "",
       "nothing to audit in "},
      {"a folder of other files",
       [](const fs::path& f) { std::ofstream(f / "notes.txt") << "RepOsm1212611.txt\n"; },
       {"."},
       2,
       "",
       "no report file (RepOsm*.txt) and no journal (brenvik-journal.sqlite) under it"},
      {"a station and an empty folder",
       [&](const fs::path& f) {
         report(f / "s", "RepOsm1212611.txt", "DV12126100");
         fs::create_directories(f / "e");
       },
       {"s", "e"},
       2,
       "nothing to audit",
       "1 folder given holds nothing to audit: the audit is incomplete"},
      {"one station",
       [&](const fs::path& f) { report(f / "s", "RepOsm1212611.txt", "DV12126100"); },
       {"."},
       0,
       "1 station, no finding\n",
       ""},
      {"two stations",
       [&](const fs::path& f) {
         report(f / "a", "RepOsm1212611.txt", "DV12126100");
         report(f / "b", "RepOsm5612611.txt", "DV56126100");
       },
       {"."},
       0,
       "2 stations, no finding\n",
       ""},
  };
  // The factory is made afresh for each case, and the folders given are relative to it, where the
  // tool runs.
  const fs::path factory = dir_ / "factory";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(factory);
    fs::create_directories(factory);
    c.make(factory);
    std::vector<std::string> args{"audit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunBounded(args, factory);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // A clean audit prints nothing on standard error.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// Three stations copied from a factory: one serial given twice, and two stations whose site and
// PC numbers write the same digits (site 1 with PC 23, site 12 with PC 3).
TEST_F(ToolTest, AuditFindsTheDuplicateAndTheCollidingStations) {
  // Writes one finished, stored run per serial into a journal in `dir`, each with the station's
  // site and PC. An ASSERT in the lambda returns from the lambda only, and the test goes on.
  auto station_journal = [](const fs::path& dir, int site, int pc,
                            const std::vector<std::string>& serials) {
    fs::create_directories(dir);
    std::string error;
    auto j = journal::Journal::Open((dir / journal::kJournalFile).string(), &error);
    ASSERT_TRUE(j) << error;
    for (const std::string& serial : serials) {
      journal::RunRecord r;
      r.started_at = "2026-12-10T10:00:00+01:00";
      // FinishRun is given the id BeginRun returned, which makes it complete that run's row.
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
  // Site 1 with PC 23 and site 12 with PC 3 both write serials starting DV123 and a report file
  // named RepOsm12312611.txt: the collision the audit must find.
  station_journal(factory / "a", 1, 23, {"DV123126111", "DV123126112"});
  report(factory / "a", "RepOsm12312611.txt", {"DV123126111", "DV123126112"});
  report(factory / "b", "RepOsm12312611.txt", {"DV123126150", "DV123126150", "DV99126117"});
  // DV56126100 is given by runs 1 and 3 of one journal; the finding must name run 3.
  station_journal(factory / "c", 5, 6, {"DV56126100", "DV56126101", "DV56126100"});

  const ToolResult r = RunTool({"audit", factory.string(), "--format", "json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const json findings = json::parse(r.out);
  // Exactly two findings, the duplicate first, then the collision, with the serial prefix as its
  // subject.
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
  // With only station a left, the same audit must find nothing.
  const ToolResult clean = RunTool({"audit", factory.string()});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("no finding"), std::string::npos);
}

// Each station is judged by its report files and its journal together; every place that
// cannot be read is named and makes the result 2, never a clean verdict.
TEST_F(ToolTest, AuditJudgesReportAndJournalTogetherAndNamesWhatItCannotRead) {
  const std::string date = "          Thu Dec 10 10:00:00 2026\r\n";
  auto report = [&](const fs::path& dir, const std::vector<std::string>& serials) {
    fs::create_directories(dir);
    std::ofstream out(dir / "RepOsm1212611.txt", std::ios::binary);
    for (const std::string& s : serials) out << s << date << '\0';
  };
  // A journal of site 1, PC 2; per row: serial, source, identity written.
  struct Row {
    std::string serial, source;
    bool stored;
  };
  auto station_journal = [](const fs::path& dir, const std::vector<Row>& rows) {
    fs::create_directories(dir);
    std::string error;
    auto j = journal::Journal::Open((dir / journal::kJournalFile).string(), &error);
    ASSERT_TRUE(j) << error;
    for (const Row& row : rows) {
      journal::RunRecord r;
      r.started_at = "2026-12-10T10:00:00+01:00";
      r.id = j->BeginRun(r, &error);
      r.outcome = row.stored ? "MODULE OK" : "interrupted";
      r.site = 1;
      r.pc = 2;
      // A run that stored its identity keeps its serial. One that did not keeps a serial only when
      // it came from the module; otherwise the journal holds none, as if it never learnt it.
      r.serial = row.stored || row.source == "module" ? row.serial : "";
      r.serial_source = row.source;
      r.identity_written = row.stored;
      r.report_written = true;
      ASSERT_TRUE(j->FinishRun(r, &error)) << error;
    }
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int status;
    std::string out;  // in standard output
    // 0 leaves the tool's limit of open files as inherited.
    rlim_t open_files = 0;
  };
  const Case cases[] = {
      // The journal lost the second run of DV12126100 (or never learnt its serial): the report
      // shows it twice.
      {"a serial twice in the report of a station with a journal",
       [&](const fs::path& f) {
         // The journal knows DV12126100 once and has a second run with no serial, while the report
         // shows the serial twice: a duplicate.
         station_journal(f / "s", {{"DV12126100", "new", true}, {"", "new", false}});
         report(f / "s", {"DV12126100", "DV12126100"});
       },
       1, "serial given more than once  DV12126100"},
      // The same module run again: the journal says its record is the module's own serial.
      {"a module run again",
       [&](const fs::path& f) {
         // The second run read DV12126100 from the module itself, so the second report record is
         // that module again, not a second serial.
         station_journal(f / "s", {{"DV12126100", "new", true}, {"DV12126100", "module", false}});
         report(f / "s", {"DV12126100", "DV12126100"});
       },
       0, "1 station, no finding"},
      {"two stations of one site and PC",
       [&](const fs::path& f) {
         // Two folders with the same site and PC, taken from the report name, write the same
         // serials.
         report(f / "a", {"DV12126100"});
         report(f / "b", {"DV12126101"});
       },
       1, "stations write the same serials"},
      {"a report file that is a FIFO",
       [&](const fs::path& f) {
         report(f / "s", {"DV12126100"});
         fs::create_directories(f / "t");
         // A report file that is a FIFO: reading it would wait for a writer.
         mkfifo((f / "t" / "RepOsm1212611.txt").c_str(), 0644);
       },
       2, "unreadable"},
      {"a journal that is a FIFO",
       [&](const fs::path& f) {
         report(f / "s", {"DV12126100"});
         mkfifo((f / "s" / journal::kJournalFile).c_str(), 0644);
       },
       2, "not a regular file"},
      {"a journal that is no database",
       [&](const fs::path& f) {
         report(f / "s", {"DV12126100"});
         // 4096 bytes of 'x' at the journal's name: a regular file, but no database.
         std::ofstream(f / "s" / journal::kJournalFile) << std::string(4096, 'x');
       },
       2, "unreadable"},
      // 300 folders deep with 64 open files at most: the walk holds one folder open at a time.
      {"a deep tree",
       [&](const fs::path& f) {
         // 300 nested folders, each named "d", with the report at the bottom. With 64 open files,
         // the walk passes only if it does not keep each folder on the path open.
         fs::path deep = f;
         for (int i = 0; i < 300; ++i) deep /= "d";
         report(deep, {"DV12126100"});
       },
       0, "1 station, no finding", 64},
  };
  for (const Case& c : cases) {
    const fs::path factory = dir_ / "factory";
    fs::remove_all(factory);
    fs::create_directories(factory);
    c.make(factory);
    // RunBounded carries the open-files limit and ends a tool stuck on a FIFO.
    const ToolResult r = RunBounded({"audit", factory.string()}, {}, 20, c.open_files);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << "\n" << r.out << r.err;
    // Each status 2 must also say on standard error that the audit is incomplete.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("could not be read: the audit is incomplete"), std::string::npos)
          << c.name << r.err;
    }
  }
}

// check, journal and stats open the journal only once it is known to be a regular file.
TEST_F(ToolTest, JournalToolsDoNotHangOnAFifo) {
  PrepareStation(300);
  // A relative name makes the FIFO in the working folder, where the tools look for the journal
  // without --journal.
  ASSERT_EQ(mkfifo(journal::kJournalFile, 0644), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // in standard output or error
  };
  const Case cases[] = {
      {{"check"}, 1, "journal: brenvik-journal.sqlite cannot be read"},
      {{"journal"}, 2, "not a regular file"},
      {{"stats"}, 2, "not a regular file"},
  };
  for (const Case& c : cases) {
    // Bounded: a tool that opened the FIFO would wait for a writer, and the alarm turns that into
    // -1 instead of a stuck test.
    const ToolResult r = RunBounded(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.out << r.err;
    // Some tools say it on standard output, others on standard error, so both are searched
    // together.
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.args[0] << r.out << r.err;
  }
  // The WAL beside a journal as well.
  fs::remove(journal::kJournalFile);
  {
    std::string error;
    // Opening makes a real journal; the handle is released before the block ends.
    ASSERT_TRUE(journal::Journal::Open(journal::kJournalFile, &error)) << error;
  }
  // The write-ahead log beside the journal is replaced by a FIFO of the same name; the journal
  // tool must name it and refuse with 2.
  fs::remove(std::string(journal::kJournalFile) + "-wal");
  ASSERT_EQ(mkfifo((std::string(journal::kJournalFile) + "-wal").c_str(), 0644), 0);
  const ToolResult r = RunBounded({"journal"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("-wal: not a regular file"), std::string::npos) << r.err;
}

// The report's records in pieces of any size are the same as read whole.
TEST_F(ToolTest, ReportScannerGivesTheSameInAnyPieces) {
  const std::string good = "DV1299257          Mon Mar 15 14:05:09 1999\r\n" + std::string(1, '\0');
  // In order: a whole record; one with one space between serial and date; 5000 'A's, a record
  // longer than 4096 bytes; a whole record; one too short; a whole record; and a final "DV12" cut
  // short. That is three records and four damages.
  const std::string bytes = good + "DV1299258 Mon Mar 15 14:05:09 1999\r\n" + std::string(1, '\0') +
                            std::string(5000, 'A') + "\r\n" + std::string(1, '\0') + good +
                            "Mon Mar 15\r\n" + std::string(1, '\0') + good + "DV12";
  const journal::ReportContent whole = journal::ParseReport("r", bytes);
  ASSERT_EQ(whole.records.size(), 3u);
  ASSERT_EQ(whole.damage.size(), 4u);
  // Damage index 1 is the second damage, the 5000-byte record.
  EXPECT_EQ(whole.damage[1].what, "record longer than 4096 bytes");
  // The cut-short "DV12" starts 4 bytes before the end.
  EXPECT_EQ(whole.damage[3].offset, bytes.size() - 4);
  // Pieces of 1, 2, 3 and 7 bytes split every field; 45 is one short of a 46-byte record, and 4097
  // is one past the 4096 limit.
  for (size_t piece : {1u, 2u, 3u, 7u, 45u, 4097u}) {
    std::vector<journal::ReportRecord> records;
    std::vector<journal::ReportDamage> damage;
    journal::ReportScanner scanner(
        "r", [&](const journal::ReportRecord& r) { records.push_back(r); },
        [&](const journal::ReportDamage& d) { damage.push_back(d); });
    for (size_t at = 0; at < bytes.size(); at += piece) {
      // The last piece may be shorter than the others; min keeps it within the bytes.
      scanner.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    // Finish must report what remains, here the cut-short tail, so the counts match the whole
    // parse.
    scanner.Finish();
    ASSERT_EQ(records.size(), whole.records.size()) << piece;
    ASSERT_EQ(damage.size(), whole.damage.size()) << piece;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].serial, whole.records[i].serial) << piece;
      EXPECT_EQ(records[i].offset, whole.records[i].offset) << piece;
      EXPECT_EQ(records[i].number, whole.records[i].number) << piece;
    }
    for (size_t i = 0; i < damage.size(); ++i) {
      EXPECT_EQ(damage[i].offset, whole.damage[i].offset) << piece;
      EXPECT_EQ(damage[i].what, whole.damage[i].what) << piece;
    }
  }
  // The same through the tool, as a JSON array printed as it goes: the whole records and the
  // damaged ones in file order.
  std::ofstream("RepOsm12992.txt", std::ios::binary) << bytes;
  const ToolResult r = RunTool({"report", "RepOsm12992.txt", "--format", "json"});
  EXPECT_EQ(r.status, 1);
  const json records = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(records.is_discarded()) << r.out;
  ASSERT_EQ(records.size(), whole.records.size() + whole.damage.size());
  std::vector<size_t> damaged_at;
  size_t last = 0;
  for (const json& record : records) {
    // Offsets never decrease: records and damages come out in file order, not grouped.
    EXPECT_GE(record["offset"].get<size_t>(), last);
    last = record["offset"];
    if (!record["damage"].is_null()) damaged_at.push_back(record["offset"]);
  }
  ASSERT_EQ(damaged_at.size(), whole.damage.size());
  for (size_t i = 0; i < damaged_at.size(); ++i) EXPECT_EQ(damaged_at[i], whole.damage[i].offset);
  std::ofstream("empty.txt", std::ios::binary).flush();
  // An empty report gives an empty array, still valid JSON, not nothing.
  EXPECT_EQ(RunTool({"report", "empty.txt", "--format", "json"}).out, "[]\n");
}

// checksum --write through a symbolic link: only to a regular file of the link's owner, and
// no lock beside anything else.
TEST_F(ToolTest, ChecksumWriteThroughALinkOnlyToAFileOfItsOwner) {
  char short_dir[] = "/tmp/bvk-XXXXXX";
  ASSERT_NE(mkdtemp(short_dir), nullptr);
  const fs::path image = fs::path(short_dir) / "fw.bin";
  std::ofstream(image, std::ios::binary) << "\x12\x34\x56";
  const std::string settings = "[SECTION]\r\nBinary=old.bin\r\nChecksumBin=1\r\n";
  struct Case {
    const char* name;
    // Called inside the loop, so each case makes its target only when it is reached.
    std::function<fs::path()> target;  // what the settings file links to
    int status;
    bool written;
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  const Case cases[] = {
      {"a regular file of the link's owner",
       [&] {
         std::ofstream(elsewhere / "own.ini", std::ios::binary) << settings;
         return elsewhere / "own.ini";
       },
       0, true},
      {"a FIFO",
       [&] {
         mkfifo((elsewhere / "fifo").c_str(), 0644);
         return elsewhere / "fifo";
       },
       2, false},
      {"a folder",
       [&] {
         fs::create_directories(elsewhere / "folder");
         return elsewhere / "folder";
       },
       2, false},
      {"another user's file",
       [&] {
         std::ofstream(elsewhere / "theirs.ini", std::ios::binary) << settings;
         // Giving a file to another user works only for root; otherwise an empty path skips the
         // case. getuid() + 4242 is just an id other than this user's.
         if (chown((elsewhere / "theirs.ini").c_str(), getuid() + 4242, getgid()) != 0) {
           return fs::path();
         }
         return elsewhere / "theirs.ini";
       },
       2, false},
  };
  for (const Case& c : cases) {
    const fs::path target = c.target();
    if (target.empty()) continue;  // not root: no file of another user to make
    // The settings file is made afresh as a link to this case's target.
    fs::create_directories(SettingsPath().parent_path());
    fs::remove(SettingsPath());
    fs::create_symlink(target, SettingsPath());
    const ToolResult r = RunBounded({"checksum", image.string(), "--write"});
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    // The link itself must remain a link; the tool may only write through it.
    EXPECT_TRUE(fs::is_symlink(SettingsPath())) << c.name;
    if (c.written) {
      EXPECT_NE(ReadBytes(target).find("ChecksumBin=112"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(r.err.find("not written"), std::string::npos) << c.name << r.err;
      // A refused write leaves no lock beside the target, nor changes the target's bytes when it
      // is a regular file.
      EXPECT_FALSE(fs::exists(target.string() + ".lock")) << c.name;
      if (fs::is_regular_file(target)) {
        EXPECT_EQ(ReadBytes(target), settings) << c.name;
      }
    }
  }
  fs::remove_all(short_dir);
}

// gang start and stop touch only their own slots.
TEST_F(ToolTest, GangTouchesOnlyItsOwnSlots) {
  // The station program: a copy of sleep named brenvik, started through a script as the
  // program a slot runs.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // A copy of sleep named brenvik: a process whose executable is bin/brenvik and that just waits
  // the seconds given, 60 here.
  fs::copy_file("/usr/bin/sleep", bin / "brenvik");
  // A station that says its window is shown, as the station does; one that never says so; one
  // that ends at once with a line in its log.
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body;
    fs::permissions(bin / name, fs::perms::owner_all);
    return (bin / name).string();
  };
  // The script writes "window shown" to the descriptor named in BRENVIK_READY_FD, then exec
  // replaces the shell with brenvik, so the slot's pid is that of brenvik itself.
  const std::string program = script("slot", "echo 'window shown' >&\"$BRENVIK_READY_FD\"\nexec " +
                                                 (bin / "brenvik").string() + " 60\n");
  const std::string silent = script("silent", "exec " + (bin / "brenvik").string() + " 60\n");
  // Both lines go to the slot's log; the stderr line is the last, which start must quote.
  const std::string dying =
      script("dying", "echo 'starting'\necho 'cannot open the display' >&2\nexit 3\n");
  auto pid_file = [](const fs::path& folder, int slot) {
    return folder / ("brenvik-slot-" + std::to_string(slot) + ".pid");
  };
  // The process a pid file names.
  auto named = [&](const fs::path& folder, int slot) -> pid_t {
    std::ifstream in(pid_file(folder, slot));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  };
  std::vector<pid_t> started;  // ended at the end, whatever the tool did
  auto start = [&](const fs::path& folder, std::vector<std::string> adapters,
                   const std::string& station = {}, std::vector<std::string> args = {}) {
    // The subcommand, its program and any case arguments come first; one emulator adapter per slot
    // follows.
    args.insert(args.begin(), {"gang", "start", "--program", station.empty() ? program : station});
    for (const std::string& a : adapters) args.push_back("emulator:" + (folder / a).string());
    const ToolResult r = RunBounded(args, folder);
    for (int slot = 1; slot <= 3; ++slot) {
      // Each pid a pid file names is kept, so the loop at the end kills it whatever the case left
      // running. "> 1" skips 0 from an unreadable file, and pid 1.
      if (fs::exists(pid_file(folder, slot)) && named(folder, slot) > 1) {
        started.push_back(named(folder, slot));
      }
    }
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> check;
  };
  const Case cases[] = {
      {"stop leaves a station of another folder alone, and says the slot had ended",
       [&](const fs::path& gang) {
         const fs::path other = dir_ / "other";
         fs::create_directories(other);
         // A station started by the test itself, in another folder, as slot 1 there, unknown to
         // this gang.
         const pid_t single = fork();
         if (single == 0) {
           if (chdir(other.c_str()) != 0) _exit(127);
           setenv("BRENVIK_SLOT", "1", 1);
           execl((bin / "brenvik").c_str(), "brenvik", "60", nullptr);
           _exit(127);
         }
         // Once the child has a start time in /proc, a pid file in the gang folder names it with
         // that true start time. Only its folder tells it apart from a slot of this gang.
         started.push_back(single);
         while (ProcessStart(single).first == 0) usleep(1000);
         std::ofstream(pid_file(gang, 1))
             << single << " " << ProcessStart(single).first << " emulator:x\n";
         // Until the station runs the program named brenvik (what a pid file once trusted).
         const std::string exe = "/proc/" + std::to_string(single) + "/exe";
         // Up to 500 ms for execl to take effect, so /proc/PID/exe names bin/brenvik and the
         // process looks like a station by its program.
         for (int i = 0; i < 500; ++i) {
           std::error_code ec;
           if (fs::read_symlink(exe, ec) == bin / "brenvik") break;
           usleep(1000);
         }
         const ToolResult r = RunBounded({"gang", "stop"}, gang);
         EXPECT_EQ(r.status, 1) << r.err;
         EXPECT_NE(r.out.find("slot 1 (emulator:x): had ended"), std::string::npos) << r.out;
         // 0 from WNOHANG means the child has not ended: stop left it running.
         EXPECT_EQ(waitpid(single, nullptr, WNOHANG), 0) << "the station was stopped";
       }},
      {"a FIFO pid file does not hang stop",
       [&](const fs::path& gang) {
         ASSERT_EQ(mkfifo(pid_file(gang, 1).c_str(), 0644), 0);
         // A 10-second bound: opening the FIFO would wait for a writer.
         const ToolResult r = RunBounded({"gang", "stop"}, gang, 10);
         EXPECT_EQ(r.status, 1) << r.out << r.err;
         EXPECT_NE(r.err.find("brenvik-slot-1.pid: not a regular file, left alone"),
                   std::string::npos)
             << r.err;
       }},
      {"stop after the program file was replaced",
       [&](const fs::path& gang) {
         ASSERT_EQ(start(gang, {"a.state"}).status, 0);
         const pid_t slot = named(gang, 1);
         fs::copy_file(bin / "brenvik", bin / "brenvik.new");
         // Copy and rename put a new file at bin/brenvik. The running slot's executable is now the
         // replaced file, yet stop must still stop it and remove the pid file. Later cases run the
         // new copy.
         fs::rename(bin / "brenvik.new", bin / "brenvik");  // the upgrade
         const ToolResult r = RunBounded({"gang", "stop"}, gang);
         EXPECT_NE(r.out.find("process " + std::to_string(slot) + " stopped"), std::string::npos)
             << r.out;
         EXPECT_TRUE(Ends(slot));
         EXPECT_FALSE(fs::exists(pid_file(gang, 1)));
       }},
      {"a planted link at the pid file's name",
       [&](const fs::path& gang) {
         std::ofstream(gang / "target.txt") << "kept";
         fs::create_symlink(gang / "target.txt", pid_file(gang, 1));
         const ToolResult r = start(gang, {"b.state"});
         EXPECT_EQ(r.status, 0) << r.err;
         // start must replace the planted link with its own file, leave the link's target
         // untouched, and make the pid file readable and writable by its owner only.
         EXPECT_FALSE(fs::is_symlink(pid_file(gang, 1)));
         EXPECT_EQ(ReadBytes(gang / "target.txt"), "kept");
         EXPECT_TRUE(Running(named(gang, 1))) << ReadBytes(pid_file(gang, 1));
         EXPECT_EQ(fs::status(pid_file(gang, 1)).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a second start while the slots run",
       [&](const fs::path& gang) {
         ASSERT_EQ(start(gang, {"c.state"}).status, 0);
         const std::string first = ReadBytes(pid_file(gang, 1));
         // A second start is refused while slot 1 runs, with its pid file byte for byte as the
         // first start wrote it.
         const ToolResult r = start(gang, {"d.state"});
         EXPECT_EQ(r.status, 1);
         EXPECT_NE(r.err.find("gang stop first"), std::string::npos) << r.err;
         EXPECT_EQ(ReadBytes(pid_file(gang, 1)), first);
         const pid_t slot = named(gang, 1);
         // Stop ends the running slot with status 0.
         EXPECT_EQ(RunBounded({"gang", "stop"}, gang).status, 0);
         EXPECT_TRUE(Ends(slot));
       }},
      {"a slot that ends before its window is named with its log's last line",
       [&](const fs::path& gang) {
         const ToolResult r = start(gang, {"f.state"}, dying);
         EXPECT_EQ(r.status, 1) << r.out << r.err;
         EXPECT_EQ(r.out, "");
         EXPECT_NE(r.err.find("slot 1 (emulator:" + (gang / "f.state").string() + "): process "),
                   std::string::npos)
             << r.err;
         EXPECT_NE(r.err.find("ended with exit status 3 before its window was shown; last line of "
                              "brenvik-slot-1.log: cannot open the display"),
                   std::string::npos)
             << r.err;
         const ToolResult status = RunBounded({"gang", "status", "--format", "csv"}, gang);
         EXPECT_EQ(status.status, 1) << status.err;
         // The csv row of the ended slot carries the state "ended".
         EXPECT_NE(status.out.find(",ended,"), std::string::npos) << status.out;
         // The ended slot is named by stop, a finding; a second stop finds no pid file: fine.
         const ToolResult stop = RunBounded({"gang", "stop"}, gang);
         EXPECT_EQ(stop.status, 1) << stop.out << stop.err;
         EXPECT_NE(stop.out.find("slot 1 (emulator:"), std::string::npos) << stop.out;
         EXPECT_NE(stop.out.find("had ended"), std::string::npos) << stop.out;
         EXPECT_NE(stop.out.find("no slot was running"), std::string::npos) << stop.out;
         const ToolResult again = RunBounded({"gang", "stop"}, gang);
         EXPECT_EQ(again.status, 0) << again.err;
         EXPECT_EQ(again.out, "no slot was running\n");
       }},
      {"a program that does not exist",
       [&](const fs::path& gang) {
         const ToolResult r = start(gang, {"g.state"}, (dir_ / "no-such-station").string());
         EXPECT_EQ(r.status, 1);
         EXPECT_NE(r.err.find("slot 1 not started: " + (dir_ / "no-such-station").string() +
                              ": No such file or directory"),
                   std::string::npos)
             << r.err;
         // A program that cannot run leaves no pid file.
         EXPECT_FALSE(fs::exists(pid_file(gang, 1)));
       }},
      {"a window not shown within the wait",
       [&](const fs::path& gang) {
         // With --wait 0 the silent station gets no time to report its window. start says so,
         // names the empty log, and leaves the process running for stop to end.
         const ToolResult r = start(gang, {"h.state"}, silent, {"--wait", "0"});
         EXPECT_EQ(r.status, 1);
         EXPECT_NE(r.err.find("shows no window after 0 s"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("brenvik-slot-1.log is empty"), std::string::npos) << r.err;
         const pid_t slot = named(gang, 1);
         EXPECT_TRUE(Running(slot));
         const ToolResult stop = RunBounded({"gang", "stop"}, gang);
         EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
         EXPECT_TRUE(Ends(slot));
       }},
      {"status lists each slot, alive or ended, with its last run",
       [&](const fs::path& gang) {
         ASSERT_EQ(start(gang, {"i.state", "j.state"}).status, 0);
         const pid_t second = named(gang, 2);
         // Slot 2 is killed so that status shows one slot alive and one ended.
         kill(second, SIGKILL);
         EXPECT_TRUE(Ends(second));
         {
           std::string error;
           auto j = journal::Journal::Open((gang / journal::kJournalFile).string(), &error);
           ASSERT_TRUE(j) << error;
           // Journal rows by slot: slot 1's last is MODULE OK, and slot 2's only one is WRITE NOK.
           // The row without a slot belongs to neither.
           const std::pair<const char*, const char*> runs[] = {
               {"1", "RESET NOK"}, {"2", "WRITE NOK"}, {"1", "MODULE OK"}, {"", "RESET NOK"}};
           for (const auto& [slot, outcome] : runs) {
             journal::RunRecord r;
             // All rows share one start time, so slot 1's last run is told only by the order of
             // writing.
             r.started_at = "2026-12-10T08:00:00+01:00";
             r.slot = slot;
             r.id = j->BeginRun(r, &error);
             r.finished_at = r.started_at;
             r.outcome = outcome;
             ASSERT_TRUE(j->FinishRun(r, &error)) << error;
           }
         }
         const ToolResult r = RunBounded({"gang", "status", "--format", "json"}, gang);
         // Status 1 because one slot has ended.
         EXPECT_EQ(r.status, 1) << r.err;  // slot 2 ended
         const json slots = json::parse(r.out);
         ASSERT_EQ(slots.size(), 2u) << r.out;
         EXPECT_EQ(slots[0]["slot"], 1);
         EXPECT_EQ(slots[0]["process"], named(gang, 1));
         EXPECT_EQ(slots[0]["state"], "alive");
         EXPECT_EQ(slots[0]["last_outcome"], "MODULE OK");
         EXPECT_EQ(slots[1]["adapter"], "emulator:" + (gang / "j.state").string());
         EXPECT_EQ(slots[1]["state"], "ended");
         EXPECT_EQ(slots[1]["last_outcome"], "WRITE NOK");
         const ToolResult table = RunBounded({"gang", "status"}, gang);
         EXPECT_NE(table.out.find("alive"), std::string::npos) << table.out;
         // Stop ends slot 1 and names slot 2, which had ended.
         const pid_t first = named(gang, 1);
         const ToolResult stop = RunBounded({"gang", "stop"}, gang);
         EXPECT_EQ(stop.status, 1) << stop.out;
         EXPECT_NE(stop.out.find("slot 2 (emulator:"), std::string::npos) << stop.out;
         EXPECT_TRUE(Ends(first));
       }},
      {"one adapter named twice",
       [&](const fs::path& gang) {
         const ToolResult r = start(gang, {"e.state", "e.state"});
         // The same adapter for two slots is refused before any slot starts, so no pid file
         // exists.
         EXPECT_EQ(r.status, 2);
         EXPECT_NE(r.err.find("one slot per adapter"), std::string::npos) << r.err;
         EXPECT_FALSE(fs::exists(pid_file(gang, 1)));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own gang folder, so pid files, logs and journals do not mix.
    const fs::path gang = dir_ / ("gang" + std::to_string(++n));
    fs::create_directories(gang);
    c.check(gang);
  }
  // Ends every station a case started, whatever the tool left.
  for (const pid_t pid : started) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
  }
}

TEST_F(ToolTest, JournalAndStatsOnAFixtureJournal) {
  {
    std::string error;
    // The journal is made in the working folder, where journal and stats read it by default.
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
      if (std::string(row.outcome) == "MODULE OK") {
        // The serial is DV1 plus the minute: characters 14 and 15 of "2026-12-10T08:00:00+01:00"
        // are "00", giving DV100. So each MODULE OK row has its own serial.
        r.serial = "DV1" + std::string(row.at).substr(14, 2);
        r.identity_state = "stored";
        r.image_bytes = 300;
      }
      ASSERT_TRUE(j->FinishRun(r, &error)) << error;
    }
  }
  ToolResult r = RunTool({"stats", "--by", "day", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json days = json::parse(r.out);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0]["period"], "2026-12-10");
  // 12-10 has four runs, three of them MODULE OK: yield 3 / 4 = 0.75. Its durations sorted are
  // 400, 500, 600 and 900. The expected median is 500, the lower middle value, not the mean 550;
  // p95 is the largest, 900.
  EXPECT_EQ(days[0]["runs"], 4);
  EXPECT_EQ(days[0]["module_ok"], 3);
  EXPECT_EQ(days[0]["update_nok"], 1);
  EXPECT_DOUBLE_EQ(days[0]["yield"].get<double>(), 0.75);
  EXPECT_EQ(days[0]["median_ms"], 500);
  EXPECT_EQ(days[0]["p95_ms"], 900);
  EXPECT_EQ(days[1]["reset_nok"], 1);
  EXPECT_EQ(days[1]["write_nok"], 1);
  EXPECT_DOUBLE_EQ(days[1]["yield"].get<double>(), 0.0);

  // MODULE OK from 08:01 on leaves the runs at 08:01 and 08:03: a header and two lines, three
  // newlines.
  r = RunTool(
      {"journal", "--outcome", "MODULE OK", "--since", "2026-12-10T08:01", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // header and two runs
  // --until with a date alone ends before the two runs of 12-11 at 09:00 and 09:05, leaving the
  // four runs of 12-10.
  r = RunTool({"journal", "--until", "2026-12-11", "--format", "json"});
  EXPECT_EQ(json::parse(r.out).size(), 4u);
  EXPECT_EQ(RunTool({"journal", "--since", "yesterday"}).status, 2);

  // csv and json carry every column, the process and the identity's state too, numbers as
  // numbers; the table's fields are among them.
  r = RunTool({"journal", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json runs = json::parse(r.out);
  ASSERT_EQ(runs.size(), 6u);
  // This process wrote the rows, so their pid is the test's own.
  EXPECT_EQ(runs[0]["pid"], static_cast<int>(getpid()));
  EXPECT_EQ(runs[0]["identity_state"], "stored");
  EXPECT_EQ(runs[0]["image_bytes"], 300);
  EXPECT_EQ(runs[0]["serial"], "DV100");
  // report_written was never set on these rows, so it reads 0.
  EXPECT_EQ(runs[0]["report_written"], 0);
  // The RESET NOK row set no identity state, which appears as null.
  EXPECT_EQ(runs[4]["identity_state"], nullptr);
  EXPECT_EQ(runs[0]["duration_ms"], 400);
  EXPECT_EQ(runs[4]["failed_stage"], "reset");
  r = RunTool({"journal", "--format", "csv"});
  const std::string header = r.out.substr(0, r.out.find('\n'));
  for (const char* column :
       {"id", "started_at", "duration_ms", "outcome", "failed_stage", "serial", "counter_before",
        "counter_after", "blocks_acknowledged", "identity_state", "slot", "pid"}) {
    // Commas around both the header and the name make only whole columns match, so "id" is not
    // found inside "pid".
    EXPECT_NE(("," + header + ",").find("," + std::string(column) + ","), std::string::npos)
        << column << " not in " << header;
  }
  const std::string first = r.out.substr(header.size() + 1, r.out.find('\n', header.size() + 1));
  EXPECT_NE(first.find("," + std::to_string(getpid())), std::string::npos) << first;

  // Arguments the tool cannot use: exit 2 and why, before anything is printed.
  struct Refused {
    std::vector<std::string> args;
    const char* said;
  };
  const Refused refused[] = {
      {{"journal", "--since", "2026-13-45"}, "--since 2026-13-45: there is no month 13"},
      {{"journal", "--until", "2026-02-29"}, "2026-02 has no day 29"},
      {{"journal", "--since", "2026-12-10T25:00"}, "there is no time 25:00"},
      {{"journal", "--outcome", "bogus"}, "--outcome bogus: no run has it; give one of MODULE OK"},
      {{"journal", "--outcome", "module ok"}, "no run has it"},
      {{"journal", "--journal", "missing.sqlite"}, "missing.sqlite"},
      {{"stats", "--chart", "x.jpg"}, "--chart x.jpg: the chart is a .png or a .svg file"},
      {{"stats", "--chart", "no-folder/x.png"}, "folder no-folder: No such file or directory"},
      {{"stats", "--chart", "fw.bin/x.png"}, "fw.bin is not a folder"},
      {{"stats", "--journal", "missing.sqlite"}, "missing.sqlite"},
  };
  // fw.bin must exist for the case that gives a file as the chart's folder.
  WriteImage({1});
  for (const Refused& c : refused) {
    const ToolResult bad = RunTool(c.args);
    // Each refused case has at least three arguments, so c.args[2] is its value.
    EXPECT_EQ(bad.status, 2) << c.args[2];
    EXPECT_EQ(bad.out, "") << c.args[2];
    EXPECT_NE(bad.err.find(c.said), std::string::npos) << bad.err;
  }
  // 2028 is a leap year, so 2028-02-29 is a date and accepted, unlike 2026-02-29 above.
  EXPECT_EQ(RunTool({"journal", "--since", "2028-02-29", "--until", "2026-12-11T09:05:00"}).status,
            0);

  // ISO weeks: 2026-12-10 and -11 are in week 50.
  r = RunTool({"stats", "--by", "week", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The week holds all six runs, three MODULE OK: yield 3 / 6 = 0.5000, written with four
  // decimals.
  EXPECT_NE(r.out.find("\n2026-W50,6,3,1,1,1,0,0.5000,"), std::string::npos) << r.out;
  // The yield in one form in every format.
  r = RunTool({"stats"});
  // The default table writes the 0.75 yield of 12-10 with four decimals, as csv does.
  EXPECT_NE(r.out.find(" 0.7500 "), std::string::npos) << r.out;

  // The chart, as a picture of the expected size.
  r = RunTool({"stats", "--chart", "stats.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = ReadBytes(dir_ / "stats.png");
  ASSERT_GT(png.size(), 24u);
  // A PNG starts with one byte, then "PNG".
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) |
           static_cast<uint8_t>(png[at + 3]);
  };
  // The 8-byte signature and the IHDR chunk's 4-byte length and 4-byte type put the width at byte
  // 16 and the height at byte 20, both big-endian: 960 by 540.
  EXPECT_EQ(be32(16), 960u);
  EXPECT_EQ(be32(20), 540u);
  r = RunTool({"stats", "--chart", "stats.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = ReadBytes(dir_ / "stats.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"0 0 960 540\""), std::string::npos);
  // Readable dates (no year on every label), an axis title naming the year.
  EXPECT_NE(svg.find(">12-10<"), std::string::npos);
  // Day labels leave out the year; the axis title carries it once.
  EXPECT_EQ(svg.find(">2026-12-10<"), std::string::npos);
  EXPECT_NE(svg.find("day (2026)"), std::string::npos);
}

TEST_F(ToolTest, AWrongCommandLineIsExitStatus2) {
  // No subcommand, an unknown one, a missing argument, an unknown grouping, -q with -v, adapters
  // that name none, an adapter gang cannot take, an unknown format and a surplus argument: each is
  // status 2.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"bogus"},
                                             {"report"},
                                             {"stats", "--by", "year"},
                                             {"-q", "-v", "journal"},
                                             {"--adapter", "bogus", "probe"},
                                             {"probe", "--adapter", "hardware@0x345"},
                                             {"gang", "start", "hardware"},
                                             {"journal", "--format", "xml"},
                                             {"checksum", "a", "b"}}) {
    EXPECT_EQ(RunTool(args).status, 2) << (args.empty() ? "" : args[0]);
  }
  // --help is a successful run, status 0, with the options on standard output.
  const ToolResult help = RunTool({"stats", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--chart"), std::string::npos);
}

}  // namespace
}  // namespace station_test
