// The port trap: preloaded (LD_PRELOAD) into a program that drives the adapter through real
// port I/O, it lets that program run on the emulated adapter card without any port right.
//
// - ioperm() is answered here: the range asked for is recorded and granted without the kernel.
// - Every in/out instruction then faults (the process has no port right): the general-protection
//   fault arrives as SIGSEGV. The handler decodes the instruction at the saved instruction
//   pointer (in al,dx / out dx,al / in al,imm8 / out imm8,al), carries out the byte access on the
//   emulated card and resumes behind the instruction. Anything else, another width, or a port
//   outside the granted range is a real fault: the process dies with a clear message.
//
// TALVANE_PORT_TRAP=PATH names the card's state file (the emulator's format); every port of the
// ISA space but the card's four reads 0xFF. TALVANE_PORT_TRAP_LOG=FILE, when set, receives one
// line per ioperm call and per access ("ioperm 0x300 0x84 1", "R 0x341 0x40", "W 0x341 0x01");
// it is opened without blocking or following a link and used only as a regular file, and one
// line on standard error says so when it cannot be (the program then runs without the log).
// As with the emulated adapter backend, a state file changed between two runs is another module.
// For safety the trap refuses to start in a process that holds CAP_SYS_RAWIO, so that without
// it no real port can be touched.
#if defined(__x86_64__)

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "emulator/card.h"
#include "files/files.h"

namespace {

emulator::AdapterCard* g_card = nullptr;
const char* g_state = nullptr;
struct stat g_seen {};
unsigned long g_first = 0, g_count = 0;  // the range granted by ioperm
bool g_granted = false;
int g_log = -1;

// Every line of the trap goes out through the library's one voice (standard error: the trap
// runs inside the program it was preloaded into, and speaks as part of it).
void Say(const char* line) { talvane::Notice(line); }

[[noreturn]] void Die(const char* what, unsigned long rip, unsigned port) {
  char line[256];
  std::snprintf(line, sizeof line,
                "talvane port trap: %s at instruction 0x%lx (port 0x%x); this is a real fault",
                what, rip, port);
  Say(line);
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  _exit(139);
}

void Log(char kind, unsigned port, unsigned value) {
  if (g_log < 0) return;
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%c 0x%03x 0x%02x\n", kind, port, value);
  (void)!::write(g_log, line, static_cast<size_t>(n));
}

// The log is opened without blocking (a FIFO never hangs the program before main) and never
// through a link, and used only as a regular file; when it cannot be, one line says why and
// the program runs without it.
void OpenLog(const char* path) {
  files::UniqueFd fd = files::OpenForAppend(path, 0644);
  if (fd) {
    g_log = fd.release();
    return;
  }
  const char* why = errno == ELOOP    ? "a symbolic link, not followed"
                    : errno == EINVAL ? "not a regular file"
                                      : std::strerror(errno);
  char line[512];
  std::snprintf(line, sizeof line, "talvane port trap: no log written to %.300s: %s", path, why);
  Say(line);
}

void OnFault(int, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const unsigned long rip = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_RIP]);
  // A port instruction without the right faults with a general-protection fault (SI_KERNEL);
  // any other SIGSEGV is a real one.
  if (info->si_code != SI_KERNEL) Die("a memory fault", rip, 0);
  const auto* code = reinterpret_cast<const unsigned char*>(rip);
  const unsigned dx = static_cast<unsigned>(uc->uc_mcontext.gregs[REG_RDX]) & 0xFFFF;
  unsigned port = 0;
  int length = 0;
  bool in = false;
  switch (code[0]) {
    case 0xEC:
      port = dx;
      length = 1;
      in = true;
      break;  // in al, dx
    case 0xEE:
      port = dx;
      length = 1;
      in = false;
      break;  // out dx, al
    case 0xE4:
      port = code[1];
      length = 2;
      in = true;
      break;  // in al, imm8
    case 0xE6:
      port = code[1];
      length = 2;
      in = false;
      break;  // out imm8, al
    default:
      Die("an instruction other than a byte in/out", rip, dx);
  }
  if (!g_granted || port < g_first || port >= g_first + g_count) {
    Die("a port outside the range granted by ioperm", rip, port);
  }
  greg_t& rax = uc->uc_mcontext.gregs[REG_RAX];
  // The probe of every Init_Module begins with a read of a candidate base's size register,
  // 0x302 when it walks every base, the pinned base's otherwise: a state file changed since
  // the last one is another module inserted, as with the emulated adapter backend.
  if (in && port >= 0x300 && port < 0x3A0 && (port - 0x300) % 0x20 == 2) {
    struct stat now {};
    if (::stat(g_state, &now) == 0 &&
        (now.st_ino != g_seen.st_ino || now.st_mtim.tv_sec != g_seen.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != g_seen.st_mtim.tv_nsec || now.st_size != g_seen.st_size)) {
      g_card->Open(g_state);
      ::stat(g_state, &g_seen);
    }
  }
  if (in) {
    const unsigned value = g_card->Read(static_cast<uint16_t>(port));
    rax = static_cast<greg_t>((static_cast<unsigned long>(rax) & ~0xFFul) | value);
    Log('R', port, value);
  } else {
    const unsigned value = static_cast<unsigned>(rax) & 0xFF;
    g_card->Write(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
    Log('W', port, value);
  }
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + static_cast<unsigned long>(length));
}

__attribute__((constructor)) void StartTrap() {
  const char* state = std::getenv("TALVANE_PORT_TRAP");
  if (state == nullptr || state[0] == '\0') {
    Say("talvane port trap: TALVANE_PORT_TRAP=STATE_FILE is not set; refusing to run");
    _exit(2);
  }
  // A process that holds the right, or of which that cannot be told, could reach real ports.
  if (talvane::HoldsRawIo().value_or(true)) {
    Say("talvane port trap: this process holds CAP_SYS_RAWIO and could reach real ports; "
        "refusing to run (drop it, e.g. setpriv --bounding-set -sys_rawio --inh-caps "
        "-sys_rawio)");
    _exit(2);
  }
  if (const char* log = std::getenv("TALVANE_PORT_TRAP_LOG"); log != nullptr && log[0] != '\0') {
    OpenLog(log);
  }
  static emulator::AdapterCard card;
  card.Open(state);
  g_state = state;
  ::stat(state, &g_seen);
  g_card = &card;
  struct sigaction action {};
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace

// Stands in for the kernel's: records the range and grants it.
extern "C" __attribute__((visibility("default"))) int ioperm(unsigned long from, unsigned long num,
                                                             int turn_on) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "ioperm 0x%lx 0x%lx %d\n", from, num, turn_on);
  if (g_log >= 0) (void)!::write(g_log, line, static_cast<size_t>(n));
  g_first = from;
  g_count = num;
  g_granted = turn_on != 0;
  return 0;
}

// No program of ours asks for iopl; should one, it gets no more than the trap can answer.
extern "C" __attribute__((visibility("default"))) int iopl(int) {
  Say("talvane port trap: iopl is not emulated");
  return -1;
}

#endif
