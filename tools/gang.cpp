// gang start / stop: one station window per adapter slot, each its own process pinned to its
// adapter, all sharing the settings file (counter under its lock), the report files and the
// journal of the folder they are started from.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapter_lock.h"
#include "tool.h"

namespace tool {

namespace {

// The TALVANE_ADAPTER value and the lock key of a slot's adapter: a base ("0x340") or an
// emulated adapter ("emulator:PATH").
bool Adapter(const std::string& given, std::string* value, std::string* key) {
  // "emulator:" is 9 characters, so at least one path character must follow. The lock key is built
  // from the path alone.
  if (given.rfind("emulator:", 0) == 0 && given.size() > 9) {
    *value = given;
    *key = talvane::FileLockKey("emulator", given.substr(9));
    return true;
  }
  char* end = nullptr;
  // With base 0, strtoul takes "0x340", decimal "832" or a leading-0 octal, and the whole string
  // must be consumed. Both "0x340" and "832" match the slot giving value "hardware@0x340" and key
  // "port-0x340".
  const unsigned long base = std::strtoul(given.c_str(), &end, 0);
  if (end == given.c_str() || *end != '\0') return false;
  for (const unsigned long candidate : {0x300ul, 0x320ul, 0x340ul, 0x360ul, 0x380ul}) {
    if (base == candidate) {
      char text[32];
      std::snprintf(text, sizeof text, "hardware@0x%03lx", base);
      *value = text;
      std::snprintf(text, sizeof text, "port-0x%03lx", base);
      *key = text;
      return true;
    }
  }
  return false;
}

// Looks for "brenvik" in the same directory as this executable. readlink does not NUL-terminate,
// hence the explicit terminator. If the link cannot be read, the bare name is used, which execl
// resolves against the working folder, not PATH.
std::string DefaultProgram() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "brenvik";
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + "brenvik";
}

bool WriteSmallFile(const std::string& path, const std::string& text) {
  // O_NOFOLLOW refuses a symbolic link at the path. Success needs one write of every byte and a
  // clean close.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Slots are numbered from 1 by position in o.adapters. An unparseable adapter ends the whole
// command with kUsage, while slots already forked keep running. A busy adapter or failed fork only
// skips that slot with kFindings.
int GangStart(const GangOptions& o) {
  const std::string program = o.program.empty() ? DefaultProgram() : o.program;
  int status = kFine;
  for (size_t i = 0; i < o.adapters.size(); ++i) {
    const int slot = static_cast<int>(i) + 1;
    std::string value, key;
    if (!Adapter(o.adapters[i], &value, &key)) {
      std::fprintf(stderr,
                   "brenvik-tool: slot %d: '%s' is no adapter: give a base (0x300, 0x320, 0x340, "
                   "0x360, 0x380) or emulator:PATH\n",
                   slot, o.adapters[i].c_str());
      return kUsage;
    }
    {
      // A slot whose adapter another process drives is refused (the line names the process).
      talvane::AdapterLock probe;
      // The lock is taken here only as a test that no other process drives the adapter. It lives
      // just inside this block, before the fork.
      if (!probe.Take(key, value)) {
        std::fprintf(stderr, "brenvik-tool: slot %d not started\n", slot);
        status = kFindings;
        continue;
      }
    }
    const std::string log = "brenvik-slot-" + std::to_string(slot) + ".log";
    const pid_t child = fork();
    if (child < 0) {
      std::fprintf(stderr, "brenvik-tool: slot %d: %s\n", slot, std::strerror(errno));
      status = kFindings;
      continue;
    }
    if (child == 0) {
      // The child starts its own session, away from the terminal, reads from /dev/null, and
      // appends stdout and stderr to its slot's log. If the log cannot be opened it keeps the
      // parent's streams.
      setsid();
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      // The station learns its adapter and slot only through these variables.
      setenv("TALVANE_ADAPTER", value.c_str(), 1);
      setenv("BRENVIK_SLOT", std::to_string(slot).c_str(), 1);
      execl(program.c_str(), program.c_str(), nullptr);
      std::fprintf(stderr, "brenvik-tool: %s: %s\n", program.c_str(), std::strerror(errno));
      // Reached only if exec failed. The message goes to the log, and _exit skips the parent's
      // inherited stdio buffers and atexit handlers.
      _exit(127);
    }
    // The parent records the child's pid for GangStop; a failed write is not reported.
    WriteSmallFile("brenvik-slot-" + std::to_string(slot) + ".pid", std::to_string(child) + "\n");
    std::printf("slot %d: %s, process %d, output in %s\n", slot, value.c_str(),
                static_cast<int>(child), log.c_str());
  }
  return status;
}

int GangStop() {
  int stopped = 0;
  DIR* dir = opendir(".");
  if (dir == nullptr) return kFindings;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // "brenvik-slot-" is 13 characters and ".pid" 4, so a length of at least 18 demands a slot
    // number between them.
    if (name.rfind("brenvik-slot-", 0) != 0 || name.size() < 18 ||
        name.compare(name.size() - 4, 4, ".pid") != 0) {
      continue;
    }
    std::FILE* f = std::fopen(name.c_str(), "re");
    long pid = 0;
    if (f != nullptr) {
      // An unreadable or non-numeric file leaves pid 0, which the check below never signals.
      if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
      std::fclose(f);
    }
    // Only a station process of that number: a pid file left from before names nothing else.
    char exe[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // Only pids above 1 are looked up, and only a process whose executable path ends in "/brenvik"
    // gets SIGTERM.
    const ssize_t n = pid > 1 ? readlink(link.c_str(), exe, sizeof exe - 1) : -1;
    const std::string program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    if (program.size() >= 8 && program.compare(program.size() - 8, 8, "/brenvik") == 0 &&
        kill(static_cast<pid_t>(pid), SIGTERM) == 0) {
      std::printf("%s: process %ld stopped\n", name.substr(0, name.size() - 4).c_str(), pid);
      ++stopped;
    }
    // The pid file is removed whether or not a process was stopped, so a stale one does not
    // linger.
    unlink(name.c_str());
  }
  closedir(dir);
  if (stopped == 0) std::printf("no slot was running\n");
  // Finding nothing to stop is not an error; only an unreadable working folder gives kFindings.
  return kFine;
}

}  // namespace tool
