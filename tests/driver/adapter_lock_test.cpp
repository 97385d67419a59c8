// The adapter lock cannot be planted: whatever stands at the lock's name or in place of the lock
// folder, taking the lock answers at once, refuses what it cannot vouch for with a line that says
// why, and never falls back to another folder.
#include "driver/adapter_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a Take in a child process gave: whether it answered within the time allowed, its result
// and its standard error.
struct Outcome {
  bool answered = false;
  bool taken = false;
  std::string err;
};

// Runs body in a child process (as user `as` when not 0: root only) with its standard error in
// a file, and kills it when it has not answered within `limit`.
Outcome InChild(const fs::path& dir, uid_t as, std::chrono::milliseconds limit,
                const std::function<bool()>& body) {
  const fs::path err = dir / "child.err";
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    if (!freopen(err.c_str(), "w", stderr)) _exit(127);
    if (as != 0 && (setgid(as) != 0 || setuid(as) != 0)) _exit(126);
    const char answer = body() ? 'y' : 'n';
    std::fflush(stderr);
    if (write(ends[1], &answer, 1) != 1) _exit(125);
    _exit(0);
  }
  close(ends[1]);
  Outcome outcome;
  pollfd p{ends[0], POLLIN, 0};
  char answer = 0;
  if (poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(ends[0], &answer, 1) == 1) {
    outcome.answered = true;
    outcome.taken = answer == 'y';
  } else {
    kill(child, SIGKILL);
  }
  close(ends[0]);
  waitpid(child, nullptr, 0);
  outcome.err = ReadText(err);
  return outcome;
}

class AdapterLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("talvane-lock-");
    locks_ = dir_ / "locks";
    fs::create_directory(locks_);
    saved_ = std::getenv("TALVANE_LOCK_DIR") ? std::getenv("TALVANE_LOCK_DIR") : "";
    setenv("TALVANE_LOCK_DIR", locks_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("TALVANE_LOCK_DIR");
    } else {
      setenv("TALVANE_LOCK_DIR", saved_.c_str(), 1);
    }
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path LockFile() const { return locks_ / "talvane-port-0x340.lock"; }
  Outcome TakeInChild(uid_t as = 0) {
    return InChild(dir_, as, std::chrono::seconds(2), [] {
      talvane::AdapterLock lock;
      return lock.Take("port-0x340", "hardware@0x340");
    });
  }
  fs::path dir_, locks_;
  std::string saved_;
};

// Whatever was planted at the lock's name or in place of the folder: refused within 2 s, one line
// naming the adapter and why, the planted thing and whatever a link points at untouched, and no
// lock taken anywhere else.
TEST_F(AdapterLockTest, PlantedNamesAndUnusableFoldersAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* said;
    bool as_another_user;  // as root: run by user nobody (root passes every permission check)
  };
  const fs::path victim_dir = dir_ / "victim", locks = locks_, lock_file = LockFile();
  const Case cases[] = {
      {"FIFO at the lock's name", [&] { ASSERT_EQ(mkfifo(lock_file.c_str(), 0666), 0); },
       "is not a regular file", false},
      {"link to another file at the lock's name",
       [&] { fs::create_symlink(victim_dir / "target", lock_file); },
       "a link stands at the lock's name", false},
      {"dangling link at the lock's name",
       [&] { fs::create_symlink(victim_dir / "missing", lock_file); },
       "a link stands at the lock's name", false},
      {"folder at the lock's name", [&] { fs::create_directory(lock_file); },
       "cannot open the lock file", false},
      {"lock folder missing", [&] { fs::remove(locks); }, "does not exist", false},
      {"lock folder is a file",
       [&] {
         fs::remove(locks);
         std::ofstream(locks) << "x";
       },
       "is not a folder", false},
      {"lock folder is a link to a folder",
       [&] {
         fs::remove(locks);
         fs::create_symlink(victim_dir, locks);
       },
       "is a link", false},
      {"lock folder relative", [&] { setenv("TALVANE_LOCK_DIR", "locks", 1); },
       "is not an absolute path", false},
      {"lock folder not writable by the station's user",
       [&] {
         // Root's own folder for another user; without root, a folder this user may not write.
         fs::permissions(locks, geteuid() == 0 ? fs::perms::owner_all
                                               : fs::perms::owner_read | fs::perms::owner_exec);
       },
       "is not writable by this user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(victim_dir);
    std::ofstream(victim_dir / "target") << "not a lock";
    c.plant();
    fs::permissions(dir_, fs::perms::all);  // the other user reaches the folder
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = TakeInChild(c.as_another_user && geteuid() == 0 ? kNobody : 0);
    EXPECT_TRUE(o.answered) << "no answer within 2 s: the open blocked";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(o.taken);
    EXPECT_NE(o.err.find("talvane: adapter hardware@0x340 "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(ReadText(victim_dir / "target"), "not a lock");
    EXPECT_FALSE(fs::exists(victim_dir / "missing"));
    EXPECT_FALSE(fs::exists(victim_dir / "talvane-port-0x340.lock"));
    // No fallback: nothing was locked in any other folder.
    for (const char* other : {"/tmp", "/run/lock"}) {
      EXPECT_FALSE(fs::exists(fs::path(other) / "talvane-port-0x340.lock") &&
                   fs::last_write_time(fs::path(other) / "talvane-port-0x340.lock") >=
                       fs::file_time_type::clock::now() - std::chrono::seconds(5))
          << other;
    }
    // The next case starts from a clean folder.
    setenv("TALVANE_LOCK_DIR", locks_.c_str(), 1);
    fs::remove_all(locks_);
    fs::remove_all(victim_dir);
    fs::create_directory(locks_);
  }
}

// A FIFO planted at the lock's name at any moment, again and again, while the lock is taken for
// a file that does not exist yet (half a second of takes): every take answers at once, however
// the FIFO's coming and going falls between the steps of the open.
TEST_F(AdapterLockTest, FifoPlantedWhileTheLockFileIsCreatedNeverBlocks) {
  const fs::path name = LockFile();
  const Outcome o = InChild(dir_, 0, std::chrono::seconds(10), [&] {
    std::atomic<bool> stop{false};
    std::thread planter([&] {
      while (!stop) {
        mkfifo(name.c_str(), 0666);
        unlink(name.c_str());
      }
    });
    int refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
      talvane::AdapterLock lock;
      if (!lock.Take("port-0x340", "hardware@0x340")) ++refused;
      lock.Release();
      unlink(name.c_str());
    }
    stop = true;
    planter.join();
    return refused > 0;  // the planter did get in: the race was run
  });
  EXPECT_TRUE(o.answered) << "a take blocked on the planted FIFO";
  EXPECT_TRUE(o.taken) << "no FIFO was ever met: the race was not run";
}

// The lock file a process creates is a regular file of mode 0660 in the lock folder; a second
// process is refused with the holder named, and a process of another user that may not open the
// file reads "in use by another user".
TEST_F(AdapterLockTest, HeldLockNamesItsHolder) {
  const mode_t umask_before = umask(022);
  talvane::AdapterLock lock;
  ASSERT_TRUE(lock.Take("port-0x340", "hardware@0x340"));
  umask(umask_before);
  struct stat st {};
  ASSERT_EQ(lstat(LockFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  const std::string self = std::to_string(getpid());
  Outcome o = TakeInChild();
  EXPECT_TRUE(o.answered);
  EXPECT_FALSE(o.taken);
  EXPECT_NE(o.err.find("adapter hardware@0x340 is in use by process " + self), std::string::npos)
      << o.err;

  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to be played";
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(locks_, fs::perms::all);  // the other user may write the folder
  o = TakeInChild(kNobody);
  EXPECT_TRUE(o.answered);
  EXPECT_FALSE(o.taken);
  EXPECT_NE(o.err.find("adapter hardware@0x340 is in use by another user (process " + self + ")"),
            std::string::npos)
      << o.err;
  // Once released, this process takes it again at once.
  lock.Release();
  EXPECT_TRUE(lock.Take("port-0x340", "hardware@0x340"));
}

}  // namespace
