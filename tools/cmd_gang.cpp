// gang start / status / stop: one station window per adapter slot, each its own process pinned
// to its adapter, all sharing the settings file (counter under its lock), the report files and
// the journal of the folder they are started from.
//
// start waits until each slot's window is shown: the station writes one line into the pipe
// BRENVIK_READY_FD names once its window is on the screen, and the pipe's end without that line
// means the process has ended. The wait is bounded (--wait).
//
// A slot's pid file (brenvik-slot-N.pid) holds one line: the process number, the process's
// start time (field 22 of /proc/PID/stat, in clock ticks since boot) and the slot's adapter.
// A process is taken for that slot only when its start time, its working folder and its
// BRENVIK_SLOT all match: a number the system has given to another process since, or a
// station started by hand from another folder, is never signalled. The program file is not
// compared, so a gang outlives an upgrade of the program and still stops.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "files/files.h"
#include "journal/journal.h"
#include "tools/commands.h"
#include "tools/tool.h"

extern char** environ;

namespace tool {

namespace {

constexpr const char* kPidPrefix = "brenvik-slot-";
constexpr const char* kPidSuffix = ".pid";
constexpr size_t kLargestPidFile = 4096;
constexpr size_t kLargestEnvironment = 1u << 20;

constexpr int kReadyFd = 3;        // the descriptor of the ready pipe in a slot's process
constexpr size_t kLogTail = 4096;  // how much of a log's end is read for its last line
constexpr size_t kLongestLogLine = 200;

struct GangOptions {
  std::vector<std::string> adapters;  // per slot: a base or emulator:PATH
  std::string program;                // the station program; default: brenvik beside the tool
  int wait_seconds = 30;              // how long start waits for the windows
  std::string format = "table";       // of status
};

// A slot's adapter: its TALVANE_ADAPTER value and its lock key.
struct Slot {
  std::string value, key;
};

// The adapter of a base ("0x340", "hardware@0x340") or an emulated adapter ("emulator:PATH");
// nothing when the text names neither (a probing "hardware" names no one adapter).
std::optional<Slot> Adapter(const std::string& given) {
  const std::optional<std::string> value = AdapterValue(given);
  if (!value || *value == "hardware") return std::nullopt;
  if (value->rfind("emulator:", 0) == 0) {
    return Slot{*value, talvane::FileLockKey("emulator", value->substr(9))};
  }
  return Slot{*value, "port-" + value->substr(9)};  // hardware@0x340 -> port-0x340
}

// The slots of the adapters given, slot 1 first; why not when one is no adapter or one adapter
// is named twice (one card, one process: the same adapter twice would open two windows on it).
Result<std::vector<Slot>> Slots(const std::vector<std::string>& adapters) {
  using Slots = Result<std::vector<Slot>>;
  std::vector<Slot> slots;
  std::map<std::string, int> slot_of_key;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const int slot = static_cast<int>(i) + 1;
    const std::optional<Slot> s = Adapter(adapters[i]);
    if (!s) {
      return Slots::Failure("slot " + std::to_string(slot) + ": '" + adapters[i] +
                            "' is no adapter: give a base (0x300, 0x320, 0x340, 0x360, 0x380, "
                            "or hardware@BASE) or emulator:PATH");
    }
    if (const auto [it, fresh] = slot_of_key.emplace(s->key, slot); !fresh) {
      return Slots::Failure(s->value + " is named for slot " + std::to_string(it->second) +
                            " and slot " + std::to_string(slot) + ": one slot per adapter");
    }
    slots.push_back(*s);
  }
  return slots;
}

std::string DefaultProgram() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "brenvik";
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + "brenvik";
}

std::string PidFileName(int slot) { return kPidPrefix + std::to_string(slot) + kPidSuffix; }

// The slot number of a pid file's name, or 0 when the name is no pid file's.
int SlotOfName(const std::string& name) {
  const size_t prefix = std::strlen(kPidPrefix), suffix = std::strlen(kPidSuffix);
  if (name.size() <= prefix + suffix || name.rfind(kPidPrefix, 0) != 0 ||
      name.compare(name.size() - suffix, suffix, kPidSuffix) != 0) {
    return 0;
  }
  const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
  if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(digits.c_str());
}

// Up to `limit` bytes of what the kernel serves at a /proc path.
std::optional<std::string> ReadProcBounded(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since boot.
std::optional<unsigned long long> StartTime(long pid) {
  const auto stat = ReadProcBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses: fields count from the last.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(stat->c_str() + at + 1, &end, 10);
  if (end == stat->c_str() + at + 1) return std::nullopt;
  return ticks;
}

struct PidFile {
  long pid = 0;
  unsigned long long start = 0;
  std::string adapter;
};

// A pid file as written by GangStart, or why it is not one.
Result<PidFile> ReadPidFile(const std::string& name) {
  // Never through a link, without blocking, a regular file only.
  const files::FileContent file =
      files::ReadRegularFile(name, kLargestPidFile, files::Links::kRefuse);
  if (file.status != files::ReadStatus::kRead) {
    return Result<PidFile>::Failure(file.error == ELOOP    ? "a symbolic link"
                                    : file.error == EINVAL ? "not a regular file"
                                                           : std::strerror(file.error));
  }
  const std::string* text = &file.bytes;
  PidFile f;
  char adapter[kLargestPidFile] = {};
  if (std::sscanf(text->c_str(), "%ld %llu %4095s", &f.pid, &f.start, adapter) != 3 || f.pid <= 1) {
    return Result<PidFile>::Failure("not a pid file of this tool");
  }
  f.adapter = adapter;
  return f;
}

// Whether an environment block (NUL-separated) holds exactly this entry.
bool HoldsEntry(const std::string& block, const std::string& entry) {
  size_t at = 0;
  while (at < block.size()) {
    const size_t end = std::min(block.find('\0', at), block.size());
    if (block.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Whether the process the pid file names is still that slot of a gang started here: the same
// start time, this working folder and that BRENVIK_SLOT.
bool IsOurSlot(const PidFile& f, int slot) {
  const auto start = StartTime(f.pid);
  if (!start || *start != f.start) return false;
  struct stat here {
  }, there{};
  const std::string proc = "/proc/" + std::to_string(f.pid);
  if (::stat(".", &here) != 0 || ::stat((proc + "/cwd").c_str(), &there) != 0 ||
      here.st_dev != there.st_dev || here.st_ino != there.st_ino) {
    return false;
  }
  const auto environment = ReadProcBounded(proc + "/environ", kLargestEnvironment);
  return environment && HoldsEntry(*environment, "BRENVIK_SLOT=" + std::to_string(slot));
}

// Writes the pid file privately and atomically (a link planted at the name is replaced,
// never followed); readable by this user only.
Status WritePidFile(int slot, const std::string& text) {
  const files::ReplaceOptions options{files::FinalLink::kReplace, 0600, false};
  if (files::ReplaceFileAtomically(PidFileName(slot), text, options)) return Status::Ok();
  return Status::Failure(std::strerror(errno));
}

// A slot's process once it runs the program, and the reading end of its ready pipe.
struct Started {
  pid_t pid = 0;
  int ready = -1;
};

// Starts the program for a slot; its process and ready pipe once it runs the program, or why
// the program could not be started.
Result<Started> StartSlot(const std::string& program, const std::string& adapter, int slot,
                          const std::string& log) {
  using Outcome = Result<Started>;
  // The child's environment is made before fork: only async-signal-safe calls after it.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TALVANE_ADAPTER=", 16) != 0 && std::strncmp(*e, "BRENVIK_SLOT=", 13) &&
        std::strncmp(*e, "BRENVIK_READY_FD=", 17) != 0) {
      entries.emplace_back(*e);
    }
  }
  entries.push_back("TALVANE_ADAPTER=" + adapter);
  entries.push_back("BRENVIK_SLOT=" + std::to_string(slot));
  entries.push_back("BRENVIK_READY_FD=" + std::to_string(kReadyFd));
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  // The child reports a failed exec through this pipe; a successful exec closes it. Until then
  // its /proc environment is still this tool's.
  int report[2], ready[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Outcome::Failure(std::strerror(errno));
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Outcome::Failure(std::strerror(error));
  }
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    for (const int fd : {report[0], report[1], ready[0], ready[1]}) ::close(fd);
    return Outcome::Failure(std::strerror(error));
  }
  if (child == 0) {
    ::close(report[0]);
    ::close(ready[0]);
    // Both pipe ends the child keeps move above the descriptors set up below.
    const int said = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    const int shown = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
    setsid();
    const int fd = ::open(
        log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
        0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // dup2 onto another number leaves the copy open across exec.
    if (shown >= 0) dup2(shown, kReadyFd);
    execve(program.c_str(), argv, envp.data());
    const int error = errno;
    (void)!::write(said, &error, sizeof error);
    _exit(127);
  }
  ::close(report[1]);
  ::close(ready[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    ::close(ready[0]);
    waitpid(child, nullptr, 0);
    return Outcome::Failure(program + ": " + std::strerror(error));
  }
  return Started{child, ready[0]};
}

// The last line of a slot's log with anything unprintable shown as '?', or why there is none.
std::string LastLogLine(const std::string& log) {
  const files::UniqueFd fd = files::OpenRegular(log, files::Links::kRefuse);
  if (!fd) return log + ": " + std::strerror(errno);
  struct stat st {};
  if (files::Files().fstat(fd.get(), &st) != 0) return log + ": " + std::strerror(errno);
  const off_t from = st.st_size > static_cast<off_t>(kLogTail) ? st.st_size - kLogTail : 0;
  if (::lseek(fd.get(), from, SEEK_SET) < 0) return log + ": " + std::strerror(errno);
  std::string tail(kLogTail, '\0');
  size_t n = 0;
  while (n < tail.size()) {
    const ssize_t got = files::Files().read(fd.get(), tail.data() + n, tail.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return log + ": " + std::strerror(errno);
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  tail.resize(n);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) {
    tail.pop_back();
  }
  if (tail.empty()) return log + " is empty";
  std::string line = tail.substr(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
  }
  if (line.size() > kLongestLogLine) line = line.substr(0, kLongestLogLine) + "...";
  return "last line of " + log + ": " + line;
}

// The pid files of this folder by slot: what each says, or why it cannot be read.
std::map<int, Result<PidFile>> PidFiles() {
  std::set<int> slots;
  DIR* dir = opendir(".");
  if (dir == nullptr) return {};
  while (const dirent* e = readdir(dir)) {
    const int slot = SlotOfName(e->d_name);
    if (slot > 0) slots.insert(slot);
  }
  closedir(dir);
  std::map<int, Result<PidFile>> files;
  for (const int slot : slots) files.emplace(slot, ReadPidFile(PidFileName(slot)));
  return files;
}

void TellUnreadable(int slot, const Result<PidFile>& f, const char* doing) {
  std::fprintf(stderr, "brenvik-tool: %s: %s, %s\n", PidFileName(slot).c_str(), f.error().c_str(),
               doing);
}

// The slots of a gang started from this folder that still run, as "1, 3".
std::string RunningSlots(const std::map<int, Result<PidFile>>& files) {
  std::string running;
  for (const auto& [slot, f] : files) {
    if (f && IsOurSlot(*f, slot)) running += (running.empty() ? "" : ", ") + std::to_string(slot);
  }
  return running;
}

std::string LogName(int slot) { return "brenvik-slot-" + std::to_string(slot) + ".log"; }

// Starts one slot and writes its pid file: its process and ready pipe, or why it does not run.
Result<Started> StartOne(const std::string& program, int slot, const Slot& s) {
  using Outcome = Result<Started>;
  {
    // A slot whose adapter another process drives is refused (the line names the process).
    talvane::AdapterLock probe;
    if (!probe.Take(s.key, s.value)) {
      return Outcome::Failure("slot " + std::to_string(slot) + " not started");
    }
  }
  const Result<Started> child = StartSlot(program, s.value, slot, LogName(slot));
  if (!child) {
    return Outcome::Failure("slot " + std::to_string(slot) + " not started: " + child.error());
  }
  const auto start = StartTime(child->pid);
  const Status written = start
                             ? WritePidFile(slot, std::to_string(child->pid) + " " +
                                                      std::to_string(*start) + " " + s.value + "\n")
                             : Status::Failure("no start time");
  if (!written.ok()) {
    // A slot no pid file names could not be stopped: it does not run.
    kill(child->pid, SIGTERM);
    ::close(child->ready);
    waitpid(child->pid, nullptr, 0);
    return Outcome::Failure("slot " + std::to_string(slot) + ": its pid file " + PidFileName(slot) +
                            " cannot be written (" + written.error() + "): stopped again");
  }
  return child;
}

// What became of a started slot's window.
enum class Window { kWaiting, kShown, kEnded, kClosedSilently, kLate };

struct Starting {
  int slot = 0;
  const Slot* adapter = nullptr;
  Started process;
  Window window = Window::kWaiting;
  std::string end;  // how the process ended: "with exit status 1", "by signal 6 (Aborted)"
};

// Whether the process has ended, as far as seen within about a second, and how.
bool Ended(pid_t pid, std::string* end) {
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      *end = WIFEXITED(status) ? "with exit status " + std::to_string(WEXITSTATUS(status))
                               : "by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                     strsignal(WTERMSIG(status)) + ")";
      return true;
    }
    if (got < 0) {
      *end = "and is gone";  // not this tool's child any more
      return true;
    }
    const timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Waits until every slot's window is shown or its process has ended, for at most `seconds`.
void AwaitWindows(std::vector<Starting>& slots, int seconds) {
  const auto now_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  };
  const long long deadline = now_ms() + static_cast<long long>(seconds) * 1000;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Starting*> of;
    for (Starting& s : slots) {
      if (s.window != Window::kWaiting) continue;
      fds.push_back({s.process.ready, POLLIN, 0});
      of.push_back(&s);
    }
    if (fds.empty()) return;
    const long long left = std::max(0LL, deadline - now_ms());
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(left, 1000LL)));
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char line[64];
      ssize_t got;
      do {
        got = ::read(fds[i].fd, line, sizeof line);
      } while (got < 0 && errno == EINTR);
      Starting& s = *of[i];
      if (got > 0) {
        s.window = Window::kShown;
      } else {
        s.window = Ended(s.process.pid, &s.end) ? Window::kEnded : Window::kClosedSilently;
      }
    }
    if (n == 0 && left == 0) break;
  }
  for (Starting& s : slots) {
    if (s.window == Window::kWaiting) s.window = Window::kLate;
  }
}

int GangStart(const GangOptions& o) {
  const std::string program = o.program.empty() ? DefaultProgram() : o.program;
  const Result<std::vector<Slot>> slots = Slots(o.adapters);
  if (!slots) {
    std::fprintf(stderr, "brenvik-tool: %s\n", slots.error().c_str());
    return kUsage;
  }
  if (o.wait_seconds < 0) {
    std::fprintf(stderr, "brenvik-tool: --wait %d: give the seconds to wait, 0 or more\n",
                 o.wait_seconds);
    return kUsage;
  }
  // A gang already running here keeps its slots: a second one would number its own from 1
  // again and take over their pid files.
  const std::map<int, Result<PidFile>> files = PidFiles();
  for (const auto& [slot, f] : files) {
    if (!f) TellUnreadable(slot, f, "not counted as a running slot");
  }
  if (const std::string running = RunningSlots(files); !running.empty()) {
    const bool one = running.find(',') == std::string::npos;
    std::fprintf(stderr,
                 "brenvik-tool: slot%s %s of a gang started from this folder %s running: "
                 "gang stop first\n",
                 one ? "" : "s", running.c_str(), one ? "is" : "are");
    return kFindings;
  }
  int status = kFine;
  std::vector<Starting> starting;
  for (size_t i = 0; i < slots->size(); ++i) {
    const int slot = static_cast<int>(i) + 1;
    const Result<Started> child = StartOne(program, slot, (*slots)[i]);
    if (!child) {
      std::fprintf(stderr, "brenvik-tool: %s\n", child.error().c_str());
      status = kFindings;
      continue;
    }
    Detail("slot %d: process %d started, waiting for its window", slot,
           static_cast<int>(child->pid));
    starting.push_back({slot, &(*slots)[i], *child, Window::kWaiting, ""});
  }
  AwaitWindows(starting, o.wait_seconds);
  for (Starting& s : starting) {
    ::close(s.process.ready);
    const std::string log = LogName(s.slot);
    const char* adapter = s.adapter->value.c_str();
    const int pid = static_cast<int>(s.process.pid);
    switch (s.window) {
      case Window::kShown:
        Note("slot %d: %s, process %d, window shown, output in %s", s.slot, adapter, pid,
             log.c_str());
        continue;
      case Window::kEnded:
        std::fprintf(stderr,
                     "brenvik-tool: slot %d (%s): process %d ended %s before its "
                     "window was shown; %s\n",
                     s.slot, adapter, pid, s.end.c_str(), LastLogLine(log).c_str());
        break;
      case Window::kClosedSilently:
        std::fprintf(stderr,
                     "brenvik-tool: slot %d (%s): process %d runs but will not say "
                     "that its window is shown (gang stop ends it); %s\n",
                     s.slot, adapter, pid, LastLogLine(log).c_str());
        break;
      case Window::kWaiting:
      case Window::kLate:
        std::fprintf(stderr,
                     "brenvik-tool: slot %d (%s): process %d shows no window after %d s "
                     "(gang status tells, gang stop ends it); %s\n",
                     s.slot, adapter, pid, o.wait_seconds, LastLogLine(log).c_str());
        break;
    }
    status = kFindings;
  }
  return status;
}

// The last run of a slot in this folder's journal, as "OUTCOME at TIME"; empty when the
// journal holds none (or cannot be read: said once with -v).
std::map<std::string, journal::RunRecord> LastRuns() {
  std::map<std::string, journal::RunRecord> last;
  struct stat st {};
  if (::lstat(journal::kJournalFile, &st) != 0) return last;
  auto j = OpenJournalFile(journal::kJournalFile);
  if (!j) {
    Detail("%s", j.error().c_str());
    return last;
  }
  std::string error;
  for (journal::RunRecord& r : (*j)->Runs("", "", "", &error)) {
    if (!r.slot.empty()) last[r.slot] = std::move(r);
  }
  if (!error.empty()) Detail("%s", error.c_str());
  return last;
}

int GangStatus(const GangOptions& o) {
  const std::map<int, Result<PidFile>> files = PidFiles();
  const std::map<std::string, journal::RunRecord> last = LastRuns();
  Table t{{"slot", "adapter", "process", "state", "last_outcome", "last_run_at"},
          {true, false, true, false, false, false},
          {}};
  int status = kFine;
  for (const auto& [slot, f] : files) {
    if (!f) {
      TellUnreadable(slot, f, "not listed");
      status = kFindings;
      continue;
    }
    const bool alive = IsOurSlot(*f, slot);
    if (!alive) status = kFindings;
    const auto run = last.find(std::to_string(slot));
    t.rows.push_back({std::to_string(slot), f->adapter, std::to_string(f->pid),
                      alive ? "alive" : "ended", run == last.end() ? "" : run->second.outcome,
                      run == last.end() ? "" : run->second.started_at});
  }
  if (files.empty() && o.format == "table") {
    Note("no gang was started from this folder");
    return kFine;
  }
  if (o.format == "table") t.numeric.clear();
  Print(t, o.format);
  return status;
}

int GangStop() {
  int stopped = 0;
  int status = kFine;
  const std::map<int, Result<PidFile>> files = PidFiles();
  for (const auto& [slot, f] : files) {
    if (!f) TellUnreadable(slot, f, "left alone");
  }
  for (const auto& [slot, f] : files) {
    const std::string name = PidFileName(slot);
    if (!f) {
      status = kFindings;
      continue;
    }
    const PidFile* file = &*f;
    if (!IsOurSlot(*file, slot)) {
      // A slot that ended by itself is a finding: its window went away before the stop.
      std::printf("slot %d (%s): had ended (process %ld is gone or is no slot of this folder)\n",
                  slot, file->adapter.c_str(), file->pid);
      status = kFindings;
    } else if (kill(static_cast<pid_t>(file->pid), SIGTERM) == 0) {
      Note("slot %d (%s): process %ld stopped", slot, file->adapter.c_str(), file->pid);
      ++stopped;
    } else {
      std::fprintf(stderr, "brenvik-tool: slot %d: process %ld: %s\n", slot, file->pid,
                   std::strerror(errno));
      status = kFindings;
      continue;
    }
    ::unlink(name.c_str());
  }
  if (stopped == 0) std::printf("no slot was running\n");
  return status;
}

}  // namespace

Run SetUpGang(CLI::App& command) {
  auto o = std::make_shared<GangOptions>();
  command.require_subcommand(1);
  auto* start = command.add_subcommand(
      "start", "one window per adapter, slot 1, 2, ... in this order; waits for the windows");
  start
      ->add_option("ADAPTER", o->adapters,
                   "a base (0x300 ... 0x380, or hardware@BASE) or emulator:PATH")
      ->required();
  start->add_option("--program", o->program,
                    "the station program (default: brenvik beside this tool)");
  start->add_option("--wait", o->wait_seconds, "seconds to wait for the windows to be shown");
  auto* status = command.add_subcommand(
      "status", "each slot started from this folder: adapter, process, alive or ended, last run");
  AddFormatOption(*status, &o->format);
  auto* stop = command.add_subcommand("stop", "ends the slots started from this folder");
  return [o, start, status, stop] {
    if (start->parsed()) return GangStart(*o);
    if (status->parsed()) return GangStatus(*o);
    if (stop->parsed()) return GangStop();
    return kUsage;
  };
}

}  // namespace tool
