// gang start / stop: one station window per adapter slot, each its own process pinned to its
// adapter, all sharing the settings file (counter under its lock), the report files and the
// journal of the folder they are started from.
//
// A slot's pid file (brenvik-slot-N.pid) holds one line: the process number, the process's
// start time (field 22 of /proc/PID/stat, in clock ticks since boot) and the slot's adapter.
// A process is taken for that slot only when its start time, its working folder and its
// BRENVIK_SLOT all match: a number the system has given to another process since, or a
// station started by hand from another folder, is never signalled. The program file is not
// compared, so a gang outlives an upgrade of the program and still stops.
#include <dirent.h>
#include <fcntl.h>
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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "files/files.h"
#include "tools/commands.h"
#include "tools/tool.h"

extern char** environ;

namespace tool {

namespace {

constexpr const char* kPidPrefix = "brenvik-slot-";
constexpr const char* kPidSuffix = ".pid";
constexpr size_t kLargestPidFile = 4096;
constexpr size_t kLargestEnvironment = 1u << 20;

struct GangOptions {
  std::vector<std::string> adapters;  // per slot: a base or emulator:PATH
  std::string program;                // the station program; default: brenvik beside the tool
};

// A slot's adapter: its TALVANE_ADAPTER value and its lock key.
struct Slot {
  std::string value, key;
};

// The adapter of a base ("0x340") or an emulated adapter ("emulator:PATH"); nothing when the
// text names neither.
std::optional<Slot> Adapter(const std::string& given) {
  if (given.rfind("emulator:", 0) == 0 && given.size() > 9) {
    return Slot{given, talvane::FileLockKey("emulator", given.substr(9))};
  }
  char* end = nullptr;
  const unsigned long base = std::strtoul(given.c_str(), &end, 0);
  if (end == given.c_str() || *end != '\0') return std::nullopt;
  for (const unsigned long candidate : talvane::kCandidateBases) {
    if (base == candidate) {
      char value[32], key[32];
      std::snprintf(value, sizeof value, "hardware@0x%03lx", base);
      std::snprintf(key, sizeof key, "port-0x%03lx", base);
      return Slot{value, key};
    }
  }
  return std::nullopt;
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
                            "' is no adapter: give a base (0x300, 0x320, 0x340, 0x360, 0x380) "
                            "or emulator:PATH");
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

// This tool's environment with the slot's adapter and number in place of any there.
std::vector<std::string> SlotEnvironment(const std::string& adapter, int slot) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TALVANE_ADAPTER=", 16) != 0 && std::strncmp(*e, "BRENVIK_SLOT=", 13)) {
      entries.emplace_back(*e);
    }
  }
  entries.push_back("TALVANE_ADAPTER=" + adapter);
  entries.push_back("BRENVIK_SLOT=" + std::to_string(slot));
  return entries;
}

// Starts the program for a slot; the process number once it runs the program, or why the
// program could not be started.
Result<pid_t> StartSlot(const std::string& program, const std::string& adapter, int slot,
                        const std::string& log) {
  // The child's environment is made before fork: only async-signal-safe calls after it.
  std::vector<std::string> entries = SlotEnvironment(adapter, slot);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

  // The child reports a failed exec through this pipe; a successful exec closes it. Until then
  // its /proc environment is still this tool's.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Result<pid_t>::Failure(std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Result<pid_t>::Failure(std::strerror(error));
  }
  if (child == 0) {
    ::close(report[0]);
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
    execve(program.c_str(), argv, envp.data());
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    _exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(child, nullptr, 0);
    return Result<pid_t>::Failure(program + ": " + std::strerror(error));
  }
  return child;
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

// Starts one slot and writes its pid file: its process, or why it does not run.
Result<pid_t> StartOne(const std::string& program, int slot, const Slot& s,
                       const std::string& log) {
  using Started = Result<pid_t>;
  {
    // A slot whose adapter another process drives is refused (the line names the process).
    talvane::AdapterLock probe;
    if (!probe.Take(s.key, s.value)) {
      return Started::Failure("slot " + std::to_string(slot) + " not started");
    }
  }
  const Result<pid_t> child = StartSlot(program, s.value, slot, log);
  if (!child) {
    return Started::Failure("slot " + std::to_string(slot) + " not started: " + child.error());
  }
  const auto start = StartTime(*child);
  const Status written = start
                             ? WritePidFile(slot, std::to_string(*child) + " " +
                                                      std::to_string(*start) + " " + s.value + "\n")
                             : Status::Failure("no start time");
  if (!written.ok()) {
    // A slot no pid file names could not be stopped: it does not run.
    kill(*child, SIGTERM);
    return Started::Failure("slot " + std::to_string(slot) + ": its pid file " + PidFileName(slot) +
                            " cannot be written (" + written.error() + "): stopped again");
  }
  return child;
}

int GangStart(const GangOptions& o) {
  const std::string program = o.program.empty() ? DefaultProgram() : o.program;
  const Result<std::vector<Slot>> slots = Slots(o.adapters);
  if (!slots) {
    std::fprintf(stderr, "brenvik-tool: %s\n", slots.error().c_str());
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
  for (size_t i = 0; i < slots->size(); ++i) {
    const int slot = static_cast<int>(i) + 1;
    const std::string log = "brenvik-slot-" + std::to_string(slot) + ".log";
    const Result<pid_t> child = StartOne(program, slot, (*slots)[i], log);
    if (!child) {
      std::fprintf(stderr, "brenvik-tool: %s\n", child.error().c_str());
      status = kFindings;
      continue;
    }
    std::printf("slot %d: %s, process %d, output in %s\n", slot, (*slots)[i].value.c_str(),
                static_cast<int>(*child), log.c_str());
  }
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
      std::printf("slot %d (%s): had ended (process %ld is gone or is no slot of this folder)\n",
                  slot, file->adapter.c_str(), file->pid);
    } else if (kill(static_cast<pid_t>(file->pid), SIGTERM) == 0) {
      std::printf("slot %d (%s): process %ld stopped\n", slot, file->adapter.c_str(), file->pid);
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
  auto* start =
      command.add_subcommand("start", "one window per adapter, slot 1, 2, ... in this order");
  start->add_option("ADAPTER", o->adapters, "a base (0x300 ... 0x380) or emulator:PATH")
      ->required();
  start->add_option("--program", o->program,
                    "the station program (default: brenvik beside this tool)");
  auto* stop = command.add_subcommand("stop", "ends the slots started from this folder");
  return [o, start, stop] {
    if (start->parsed()) return GangStart(*o);
    if (stop->parsed()) return GangStop();
    return kUsage;
  };
}

}  // namespace tool
