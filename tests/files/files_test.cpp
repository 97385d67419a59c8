// The file layer and the private-profile functions over a temporary profile directory.
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/test_dir.h"

namespace files {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = FreshTestDir("brenvik-profile-");
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    ResetFileOps();
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  fs::path File() const { return root_ / "brenvik" / "osm106.ini"; }
  void Write(const std::string& text) {
    fs::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << text;
  }
  // Every name in the profile directory but the settings file and its lock file.
  std::string Stray() const {
    std::string names;
    for (const auto& e : fs::directory_iterator(File().parent_path())) {
      const std::string name = e.path().filename().string();
      if (name != "osm106.ini" && name != "osm106.ini.lock") names += name + " ";
    }
    return names;
  }
  std::string Read() const {
    std::ifstream in(File(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Text(const char* section, const char* key, const char* def = "DEF",
                   uint32_t size = 50) {
    char buffer[256];
    GetPrivateProfileString(section, key, def, buffer, size, "osm106.ini");
    return buffer;
  }
  int32_t Int(const char* section, const char* key, int32_t def = -7) {
    return GetPrivateProfileInt(section, key, def, "osm106.ini");
  }
  fs::path root_;
};

TEST_F(ProfileTest, FileNamedWithoutDirectoryLiesInTheProfileDirectory) {
  EXPECT_EQ(ProfilePath("osm106.ini"), (root_ / "brenvik" / "osm106.ini").string());
  EXPECT_EQ(ProfilePath("/etc/x.ini"), "/etc/x.ini");
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(ProfileDirectory(), "/home/op/.config/brenvik");
}

TEST_F(ProfileTest, ReadsTextAsTheStationFunctionsDo) {
  Write(
      "; station settings\r\n"
      "[Section]\r\n"
      "  binary  =  /data/fw.bin  \r\n"
      "Quoted=\"  spaced  \"\n"
      "Single='x'\n"
      "Mismatched=\"x'\n"
      "binary=/second/wins/not\r"
      ";Hidden=1\n"
      "[SECTION]\n"
      "Other=in the duplicate section\n"
      "[info]\n"
      "Counter=57\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"SECTION", "Binary", "/data/fw.bin"},  // case-insensitive, trimmed, first wins
      {"section", "BINARY", "/data/fw.bin"},
      {"SECTION", "Quoted", "  spaced  "},  // one pair of quotes stripped
      {"SECTION", "Single", "x"},
      {"SECTION", "Mismatched", "\"x'"},
      {"SECTION", "Hidden", "DEF"},  // a comment is no key
      {"SECTION", "Other", "DEF"},   // the first section of a name wins
      {"INFO", "Counter", "57"},
      {"INFO", "Missing", "DEF"},
      {"NOSUCH", "Counter", "DEF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.section, c.key), c.expected) << c.key;
}

TEST_F(ProfileTest, TextIsCutToTheDestinationSize) {
  const std::string sixty(60, 'p');
  Write("[SECTION]\nBinary=" + sixty + "\n");
  char buffer[50];
  EXPECT_EQ(GetPrivateProfileString("SECTION", "Binary", "NULL", buffer, 50, "osm106.ini"), 49u);
  EXPECT_EQ(std::string(buffer), sixty.substr(0, 49));
  // The default is cut the same way.
  EXPECT_EQ(GetPrivateProfileString("SECTION", "None", "NULL", buffer, 3, "osm106.ini"), 2u);
  EXPECT_EQ(std::string(buffer), "NU");
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
  EXPECT_EQ(Text("SECTION", "Binary", "NULL"), "NULL");
  EXPECT_EQ(Int("INFO", "Counter", 0), 0);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ProfileTest, IntegersFromTheirLeadingSignAndDigits) {
  Write(
      "[INFO]\nA=42A\nB=B42\nC=-17\nD=+5\nE= 12 \nF=\nG=2147483647\nH=2147483648\n"
      "I=-2147483648\nJ=-99999999999\nK=0x10\nL=99999999999999999999999\n");
  struct Case {
    const char* key;
    int32_t expected;
  };
  const Case cases[] = {{"A", 42},        {"B", 0},         {"C", -17},        {"D", 5},
                        {"E", 12},        {"F", 0},         {"G", 2147483647}, {"H", 2147483647},
                        {"I", INT32_MIN}, {"J", INT32_MIN}, {"K", 0},          {"L", 2147483647},
                        {"Missing", -7}};
  for (const Case& c : cases) EXPECT_EQ(Int("INFO", c.key), c.expected) << c.key;
}

TEST_F(ProfileTest, WritesKeepEveryOtherLine) {
  Write("; keep me\n[SECTION]\nBinary=fw.bin\n\n[INFO]\nmonth=2\nCounter=57\n\n; tail\n");
  ASSERT_TRUE(WritePrivateProfileString("INFO", "COUNTER", "58", "osm106.ini"));
  ASSERT_TRUE(WritePrivateProfileString("INFO", "PCnumber", "2", "osm106.ini"));
  ASSERT_TRUE(WritePrivateProfileString("EXTRA", "Key", "v", "osm106.ini"));
  EXPECT_EQ(Read(),
            "; keep me\r\n[SECTION]\r\nBinary=fw.bin\r\n\r\n[INFO]\r\nmonth=2\r\nCounter=58\r\n"
            "PCnumber=2\r\n\r\n; tail\r\n[EXTRA]\r\nKey=v\r\n");
  EXPECT_EQ(Int("INFO", "Counter"), 58);
  EXPECT_EQ(Int("info", "pcnumber"), 2);
  EXPECT_EQ(Text("SECTION", "Binary"), "fw.bin");
}

TEST_F(ProfileTest, WriteCreatesTheDirectoryAndTheFile) {
  ASSERT_FALSE(fs::exists(File().parent_path()));
  ASSERT_TRUE(WritePrivateProfileString("INFO", "Counter", "-3", "osm106.ini"));
  EXPECT_EQ(Read(), "[INFO]\r\nCounter=-3\r\n");
  EXPECT_EQ(Int("INFO", "Counter"), -3);
}

TEST_F(ProfileTest, LineBreaksInAWriteAreRefused) {
  Write("[INFO]\nCounter=5\n");
  EXPECT_FALSE(WritePrivateProfileString("INFO", "Counter", "6\r\n[SECTION]", "osm106.ini"));
  EXPECT_EQ(Read(), "[INFO]\nCounter=5\n");
}

// A crash between the write of the new content and the rename: the old file stays whole.
TEST_F(ProfileTest, CrashBeforeTheRenameLeavesTheOldFile) {
  Write("[INFO]\r\nCounter=57\r\n");
  Files().rename = [](const char*, const char*) { return -1; };  // the process dies here
  EXPECT_FALSE(WritePrivateProfileString("INFO", "Counter", "58", "osm106.ini"));
  EXPECT_EQ(Read(), "[INFO]\r\nCounter=57\r\n");
  EXPECT_EQ(Stray(), "");
  ResetFileOps();
  // Temporary files left by a real crash do not stand in the way of the next write.
  std::ofstream(File().string() + ".tmp") << "[INFO]\r\nCounter=5";
  std::ofstream(File().parent_path() / ".osm106.ini.tmp-000000000000") << "[INFO]\r\nCounter=5";
  EXPECT_EQ(Int("INFO", "Counter"), 57);
  ASSERT_TRUE(WritePrivateProfileString("INFO", "Counter", "58", "osm106.ini"));
  EXPECT_EQ(Int("INFO", "Counter"), 58);
}

TEST_F(ProfileTest, EveryFailingStepOfAWriteKeepsTheOldContent) {
  Write("[INFO]\r\nCounter=57\r\n");
  const std::string before = Read();
  struct Step {
    const char* name;
    void (*inject)();
  };
  const Step steps[] = {
      {"open",
       [] {
         Files().open = [](const char*, int, mode_t) {
           errno = EACCES;
           return -1;
         };
       }},
      {"write",
       [] {
         Files().write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       }},
      {"short write",
       [] {
         Files().write = [](int fd, const void* d, size_t n) -> ssize_t {
           if (n > 4) return ::write(fd, d, 4);
           errno = ENOSPC;
           return -1;
         };
       }},
      {"fsync",
       [] {
         Files().fsync = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"close",
       [] {
         Files().close = [](int fd) {
           ::close(fd);
           errno = EIO;
           return -1;
         };
       }},
      {"rename",
       [] {
         Files().rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       }},
  };
  for (const Step& s : steps) {
    s.inject();
    EXPECT_FALSE(WritePrivateProfileString("INFO", "Counter", "58", "osm106.ini")) << s.name;
    ResetFileOps();
    EXPECT_EQ(Read(), before) << s.name;
    EXPECT_EQ(Stray(), "") << s.name;
  }
}

TEST_F(ProfileTest, ReadOnlySettingsFileIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes through file permissions";
  Write("[INFO]\r\nCounter=57\r\n");
  fs::permissions(File(), fs::perms::owner_read);
  EXPECT_FALSE(WritePrivateProfileString("INFO", "Counter", "58", "osm106.ini"));
  EXPECT_EQ(Int("INFO", "Counter"), 57);
}

TEST_F(ProfileTest, AppendWritesOneWholeRecordOrNone) {
  const fs::path report = root_ / "report.txt";
  ASSERT_EQ(AppendDurably(report, "abc", 3), AppendResult::kAppended);
  ASSERT_EQ(AppendDurably(report, "de", 2), AppendResult::kAppended);
  Files().write = [](int fd, const void* d, size_t n) -> ssize_t {
    if (n > 2) return ::write(fd, d, 2);  // the disk fills in the middle of the record
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(AppendDurably(report, "fghij", 5), AppendResult::kWriteFailed);
  ResetFileOps();
  std::ifstream in(report, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "abcde");
  EXPECT_EQ(AppendDurably(root_ / "no" / "such" / "dir.txt", "x", 1), AppendResult::kCannotOpen);
}

// Another station appends its record between this one's open and its write (a gang on one
// report), then this write fails midway: the take-back removes only this record.
std::string g_other_station_report;
TEST_F(ProfileTest, ATakeBackNeverCutsAnotherStationsRecord) {
  const fs::path report = root_ / "report.txt";
  g_other_station_report = report.string();
  ASSERT_EQ(AppendDurably(report, "abc", 3), AppendResult::kAppended);
  Files().fstat = [](int fd, struct stat* st) {
    static bool appended = false;
    const int result = ::fstat(fd, st);
    if (!appended) {
      appended = true;
      const int other = ::open(g_other_station_report.c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(::write(other, "OTHER", 5), 5);
      ::close(other);
    }
    return result;
  };
  Files().write = [](int fd, const void* d, size_t n) -> ssize_t {
    if (n > 2) return ::write(fd, d, 2);
    errno = ENOSPC;
    return -1;
  };
  EXPECT_EQ(AppendDurably(report, "fghij", 5), AppendResult::kWriteFailed);
  ResetFileOps();
  std::ifstream in(report, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "abcOTHER");
}

// A settings file that exists but cannot be read is never taken for an empty one: every read
// yields its default and says it failed, and a write refuses to rebuild it from nothing.
TEST_F(ProfileTest, UnreadableSettingsAreNeitherReadAsEmptyNorRewritten) {
  struct Case {
    const char* name;
    // Makes the settings file unreadable; returns false when this machine cannot.
    bool (*spoil)(const fs::path& file);
  };
  const Case cases[] = {
      {"open fails",
       [](const fs::path&) {
         Files().open = [](const char*, int, mode_t) {
           errno = EIO;
           return -1;
         };
         return true;
       }},
      {"read fails",
       [](const fs::path&) {
         Files().read = [](int, void*, size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
         return true;
       }},
      {"too many open files",
       [](const fs::path&) {
         Files().open = [](const char*, int, mode_t) {
           errno = EMFILE;
           return -1;
         };
         return true;
       }},
      {"a FIFO",
       [](const fs::path& f) {
         fs::remove(f);
         return mkfifo(f.c_str(), 0644) == 0;
       }},
      {"a link to a FIFO",
       [](const fs::path& f) {
         fs::remove(f);
         const fs::path fifo = f.parent_path() / "fifo";
         return mkfifo(fifo.c_str(), 0644) == 0 && symlink(fifo.c_str(), f.c_str()) == 0;
       }},
      {"a folder",
       [](const fs::path& f) {
         fs::remove(f);
         return fs::create_directory(f);
       }},
      {"a link to /dev/zero",
       [](const fs::path& f) {
         fs::remove(f);
         return symlink("/dev/zero", f.c_str()) == 0;
       }},
      {"20 MiB",
       [](const fs::path& f) {
         std::ofstream out(f, std::ios::binary | std::ios::app);
         out << std::string(20u << 20, ';');
         return true;
       }},
      {"no read right",
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_write);
         return geteuid() != 0;  // root reads it all the same
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(File().parent_path());
    Write("[SECTION]\r\nBinary=fw.bin\r\n[INFO]\r\nCounter=57\r\n");
    if (!c.spoil(File())) {
      ResetFileOps();
      continue;
    }
    const auto before = fs::symlink_status(File()).type();
    EXPECT_EQ(Int("INFO", "Counter", -1), -1) << c.name;
    EXPECT_TRUE(LastProfileReadFailed()) << c.name;
    char text[50];
    GetPrivateProfileString("SECTION", "Binary", "NULL", text, sizeof text, "osm106.ini");
    EXPECT_STREQ(text, "NULL") << c.name;
    EXPECT_TRUE(LastProfileReadFailed()) << c.name;
    EXPECT_FALSE(WritePrivateProfileString("INFO", "Counter", "58", "osm106.ini")) << c.name;
    ResetFileOps();
    EXPECT_EQ(fs::symlink_status(File()).type(), before) << c.name;
    if (fs::is_regular_file(fs::symlink_status(File())) && fs::file_size(File()) < 1000) {
      fs::permissions(File(), fs::perms::owner_all);
      EXPECT_EQ(Read(), "[SECTION]\r\nBinary=fw.bin\r\n[INFO]\r\nCounter=57\r\n") << c.name;
    }
  }
}

TEST_F(ProfileTest, MissingFileIsNoReadFailure) {
  EXPECT_EQ(Int("INFO", "Counter", 7), 7);
  EXPECT_FALSE(LastProfileReadFailed());
  Write("[INFO]\r\nCounter=57\r\n");
  EXPECT_EQ(Int("INFO", "Counter", 7), 57);
  EXPECT_FALSE(LastProfileReadFailed());
}

// A symbolic link is written through: it stays a link and its target gets the new value.
TEST_F(ProfileTest, SymlinkedSettingsAreWrittenThrough) {
  const fs::path shared = root_ / "shared" / "station.ini";
  fs::create_directories(shared.parent_path());
  std::ofstream(shared, std::ios::binary) << "[INFO]\r\nCounter=57\r\n";
  fs::create_directories(File().parent_path());
  fs::create_symlink(shared, File());
  ASSERT_TRUE(WritePrivateProfileString("INFO", "Counter", "58", "osm106.ini"));
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(Int("INFO", "Counter"), 58);
  std::ifstream in(shared, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[INFO]\r\nCounter=58\r\n");
  // The lock lies beside the target, where every link to it finds it.
  {
    const ProfileLock lock("osm106.ini");
    EXPECT_TRUE(lock.held());
  }
  EXPECT_TRUE(fs::exists(shared.string() + ".lock"));
}

// Links planted at the names a writer used to use, and at the lock file's, are never followed.
TEST_F(ProfileTest, PlantedLinksAreNeverFollowed) {
  Write("[INFO]\r\nCounter=57\r\n");
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "precious";
  for (const char* name : {"osm106.ini.tmp", ".osm106.ini.tmp"}) {
    fs::create_symlink(victim, File().parent_path() / name);
  }
  ASSERT_TRUE(WritePrivateProfileString("INFO", "Counter", "58", "osm106.ini"));
  fs::create_symlink(victim, File().string() + ".lock");
  EXPECT_FALSE(ProfileLock("osm106.ini").held());
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(Int("INFO", "Counter"), 58);
}

// The lock is exclusive between processes and given up when its holder dies.
TEST_F(ProfileTest, LockIsExclusiveBetweenProcesses) {
  Write("[INFO]\r\nCounter=57\r\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ProfileLock lock("osm106.ini");
    const char c = lock.held() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();  // held until killed
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(ProfileLock("osm106.ini", 50).held());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(ProfileLock("osm106.ini", 50).held());
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ProfileTest, AppendRefusesWhatIsNoRegularFile) {
  const fs::path fifo = root_ / "report.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(AppendDurably(fifo, "x", 1), AppendResult::kCannotOpen);  // no reader: never hangs
  EXPECT_EQ(AppendDurably(root_, "x", 1), AppendResult::kCannotOpen);
}

// The layer itself, over the same temporary folder.
class FileLayerTest : public ProfileTest {};

// Every line told apart as the Get calls read it: what a tool names as unread is what they
// never read.
TEST_F(ProfileTest, LinesAreToldApartAsTheReadersSeeThem) {
  const std::string text =
      "; comment\r\n"
      "\r\n"
      "  [ INFO ]  \r\n"
      "  Counter  =  '57'  \r"
      "no equals sign\n"
      "[unclosed\n"
      "=empty key\n"
      "  ;Hidden=1\n"
      "[SECTION]trailing\n"
      "Binary=a=b";
  Write(text);
  struct Expected {
    ProfileLine::Kind kind;
    const char* name;
    const char* value;
  };
  const Expected expected[] = {
      {ProfileLine::kComment, "", ""},        {ProfileLine::kBlank, "", ""},
      {ProfileLine::kSection, "INFO", ""},    {ProfileLine::kKey, "Counter", "57"},
      {ProfileLine::kUnreadable, "", ""},     {ProfileLine::kUnreadable, "", ""},
      {ProfileLine::kKey, "", "empty key"},   {ProfileLine::kComment, "", ""},
      {ProfileLine::kSection, "SECTION", ""}, {ProfileLine::kKey, "Binary", "a=b"},
  };
  const std::vector<ProfileLine> lines = ProfileLines(text);
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_EQ(lines[i].kind, expected[i].kind);
    EXPECT_EQ(lines[i].name, expected[i].name);
    EXPECT_EQ(lines[i].value, expected[i].value);
  }
  // The readers agree: the key line's value is the one a Get call returns.
  EXPECT_EQ(Text("INFO", "Counter"), "57");
  EXPECT_EQ(Text("SECTION", "Binary"), "a=b");
}

// A try at creating a file leaves nothing behind and says why it cannot.
TEST_F(FileLayerTest, ATryAtCreatingBesideLeavesNothingAndSaysWhy) {
  fs::create_directories(root_ / "folder");
  std::ofstream(root_ / "plain") << "x";
  struct Case {
    fs::path beside;
    int error;
  };
  const Case cases[] = {
      {root_ / "folder" / "osm106.ini", 0},
      {root_ / "missing" / "osm106.ini", ENOENT},
      {root_ / "plain" / "osm106.ini", ENOTDIR},  // refused to root as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beside.string());
    EXPECT_EQ(TryCreateBeside(c.beside.string()), c.error);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "folder"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// What a replace does with a link at the final name, for each way a caller asks for.
TEST_F(FileLayerTest, AReplaceTreatsALinkAtTheNameAsAsked) {
  struct Case {
    FinalLink link;
    bool written;
    const char* target_after;  // the link's target's content afterwards
    bool still_a_link;
    int error;
  };
  const Case cases[] = {
      {FinalLink::kWriteThrough, true, "new", true, 0},
      {FinalLink::kRefuse, false, "old", true, ELOOP},
      {FinalLink::kReplace, true, "old", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.link));
    fs::remove_all(root_ / "w");
    fs::create_directories(root_ / "w");
    const fs::path target = root_ / "w" / "target", name = root_ / "w" / "name";
    std::ofstream(target) << "old";
    fs::create_symlink(target, name);
    const Replaced r = ReplaceFileAtomically(name, "new", {c.link, 0600, false});
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(ReadBytes(target), c.target_after);
    EXPECT_EQ(fs::is_symlink(name), c.still_a_link);
    if (c.written) {
      EXPECT_EQ(ReadBytes(name), "new");
    }
    if (c.link == FinalLink::kReplace) {
      EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "w"), fs::directory_iterator{}), 2)
        << "a temporary file was left";
  }
}

// An existing file keeps its mode unless the caller sets it; a new one gets the mode asked for.
TEST_F(FileLayerTest, AReplaceKeepsOrSetsTheMode) {
  const fs::path file = root_ / "f";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(ReplaceFileAtomically(file, "a", {FinalLink::kRefuse, 0600, true}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(ReplaceFileAtomically(file, "b", {FinalLink::kRefuse, 0600, false}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadBytes(file), "b");
}

// A folder that cannot be synced after the rename leaves the new content in place, written but
// said not to be durable; one that can be is both.
TEST_F(FileLayerTest, AReplaceSaysWhetherTheFolderWasSynced) {
  const fs::path file = root_ / "f";
  Replaced r = ReplaceFileAtomically(file, "one");
  EXPECT_TRUE(r.written);
  EXPECT_TRUE(r.durable);
  Files().fsync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  r = ReplaceFileAtomically(file, "two");
  ResetFileOps();
  EXPECT_TRUE(r.written);
  EXPECT_FALSE(r.durable);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(ReadBytes(file), "two");
}

// The reader's refusals and their reasons, and the opener's own.
TEST_F(FileLayerTest, ReadsOnlyRegularFilesWithinTheLimitAndSaysWhyNot) {
  std::ofstream(root_ / "plain") << "12345";
  fs::create_symlink(root_ / "plain", root_ / "link");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    size_t limit;
    Links links;
    ReadStatus status;
    int error;
    const char* bytes;
  };
  const Case cases[] = {
      {"plain", 5, Links::kFollow, ReadStatus::kRead, 0, "12345"},
      {"plain", 4, Links::kFollow, ReadStatus::kUnreadable, EFBIG, ""},
      {"link", 5, Links::kFollow, ReadStatus::kRead, 0, "12345"},
      {"link", 5, Links::kRefuse, ReadStatus::kUnreadable, ELOOP, ""},
      {"fifo", 5, Links::kFollow, ReadStatus::kUnreadable, EINVAL, ""},
      {"missing", 5, Links::kRefuse, ReadStatus::kMissing, ENOENT, ""},
      {"", 5, Links::kFollow, ReadStatus::kUnreadable, EINVAL, ""},  // the folder itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
    const FileContent got = ReadRegularFile((root_ / c.name).string(), c.limit, c.links);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.bytes, c.bytes);
  }
  // A lock file is created when missing, never through a link and never when something else
  // stands at its name.
  EXPECT_TRUE(OpenOrCreateRegular((root_ / "new.lock").string(), 0600, O_RDONLY));
  EXPECT_TRUE(fs::is_regular_file(root_ / "new.lock"));
  EXPECT_FALSE(OpenOrCreateRegular((root_ / "link").string(), 0600, O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(OpenOrCreateRegular((root_ / "fifo").string(), 0600, O_RDONLY));
  EXPECT_EQ(errno, EINVAL);
  // And so is a log opened for appending.
  EXPECT_TRUE(OpenForAppend((root_ / "new.log").string(), 0600));
  EXPECT_TRUE(fs::is_regular_file(root_ / "new.log"));
  EXPECT_FALSE(OpenForAppend((root_ / "link").string(), 0600));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(OpenForAppend((root_ / "fifo").string(), 0600));
  EXPECT_EQ(errno, ENXIO);  // a FIFO without a reader: refused at once, never waited on
  EXPECT_EQ(ReadBytes(root_ / "plain"), "12345");
}

// The owning descriptor closes once, through the hooks, and hands over on a move.
TEST_F(FileLayerTest, TheOwningDescriptorClosesOnceThroughTheHooks) {
  static std::vector<int> closed;
  closed.clear();
  Files().close = [](int fd) {
    closed.push_back(fd);
    return ::close(fd);
  };
  std::ofstream(root_ / "plain") << "x";
  int raw = -1;
  {
    UniqueFd a = OpenRegular((root_ / "plain").string());
    ASSERT_TRUE(a);
    raw = a.get();
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(closed.empty());
  }
  ResetFileOps();
  EXPECT_EQ(closed, std::vector<int>{raw});
  EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "still open";
}

// The flock helper: one try when no wait is allowed, refused while another open file holds
// the lock, free again once its holder has closed the file.
TEST_F(FileLayerTest, TheLockHelperTriesOnceWhenNoWaitIsAllowed) {
  const std::string path = (root_ / "a.lock").string();
  UniqueFd first = OpenOrCreateRegular(path, 0600, O_RDONLY);
  UniqueFd second = OpenOrCreateRegular(path, 0600, O_RDONLY);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(LockExclusive(first.get(), 0));
  EXPECT_FALSE(LockExclusive(second.get(), 0));
  EXPECT_EQ(errno, EWOULDBLOCK);
  first.Close();
  EXPECT_TRUE(LockExclusive(second.get(), 0));
}

}  // namespace
}  // namespace files
