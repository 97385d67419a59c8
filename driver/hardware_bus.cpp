/*
 * Drives the ISA adapter card through real port I/O and checks the process's raw-I/O capability.
 * Acquire asks the kernel for ports 0x300-0x383 with ioperm; until a request succeeds, Read
 * returns 0xFF and Write does nothing, so the bus looks empty. Claim gives each of the five bases
 * its own AdapterLock, keyed by PortLockKey. Without x86 port I/O the bus stays empty and Acquire
 * reports that once.
 */
#include "driver/hardware_bus.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/notice.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TALVANE_HAVE_PORT_IO 1
#endif

namespace talvane {

namespace {
constexpr unsigned long kFirstPort = 0x300;
// 0x84 ports: five bases from 0x300 to 0x380, four registers each, ending at 0x383.
constexpr unsigned long kPortCount = 0x384 - 0x300;
// The bit of CAP_SYS_RAWIO in the CapEff and CapPrm masks.
constexpr int kCapSysRawIo = 17;
}  // namespace

std::optional<bool> HoldsRawIo() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return std::nullopt;
  char line[256];
  unsigned long long effective = 0, permitted = 0;
  bool effective_seen = false, permitted_seen = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // Once a mask is seen, later lines are not parsed again for it.
    effective_seen = effective_seen || std::sscanf(line, "CapEff: %llx", &effective) == 1;
    permitted_seen = permitted_seen || std::sscanf(line, "CapPrm: %llx", &permitted) == 1;
  }
  std::fclose(status);
  if (!effective_seen || !permitted_seen) return std::nullopt;
  // Example: CapEff 0 and CapPrm 0x20000 have bit 17 set, giving true.
  return (((effective | permitted) >> kCapSysRawIo) & 1) != 0;
}

bool HardwareBus::Acquire() {
  // After a grant, no further ioperm call is made.
  if (granted_) return true;
#ifdef TALVANE_HAVE_PORT_IO
  if (ioperm(kFirstPort, kPortCount, 1) == 0) {
    granted_ = true;
    return true;
  }
  const int error = errno;
  // Every failing call retries ioperm, but only the first failure is reported.
  if (!reported_) {
    if (error == EPERM) {
      NoticeF(
          "talvane: access to adapter ports 0x300-0x383 refused (%s); run the station "
          "as root or give the program the right with: setcap cap_sys_rawio+ep "
          "PROGRAM",
          std::strerror(error));
    } else {
      // ENOSYS and the like: no right would help (a virtual machine or a container).
      NoticeF(
          "talvane: port I/O is not available on this machine (%s); the adapter card "
          "needs a PC with the card and direct port access, or set "
          "TALVANE_ADAPTER=emulator:PATH to use the emulated adapter",
          std::strerror(error));
    }
    reported_ = true;
  }
#else
  if (!reported_) {
    NoticeF(
        "talvane: port I/O is not available on this processor; "
        "set TALVANE_ADAPTER=emulator:PATH to use the emulated adapter");
    reported_ = true;
  }
#endif
  return false;
}

std::string PortLockKey(uint16_t base) {
  char key[32];
  // Example: base 0x340 gives "port-0x340".
  std::snprintf(key, sizeof key, "port-0x%03x", base);
  return key;
}

bool HardwareBus::Claim(uint16_t base, long* holder) {
  // Any base other than the five candidates is refused without a notice, and *holder is left
  // untouched.
  if (base < 0x300 || base > 0x380 || base % 0x20 != 0) return false;
  char adapter[32];
  std::snprintf(adapter, sizeof adapter, "hardware@0x%03x", base);
  // Example: 0x340 uses locks_[(0x340 - 0x300) / 0x20] = locks_[2].
  return locks_[(base - 0x300) / 0x20].Take(PortLockKey(base), adapter, holder);
}

uint8_t HardwareBus::Read(uint16_t port) {
#ifdef TALVANE_HAVE_PORT_IO
  if (granted_) return inb(port);
#endif
  (void)port;
  return 0xFF;
}

void HardwareBus::Write(uint16_t port, uint8_t value) {
#ifdef TALVANE_HAVE_PORT_IO
  if (granted_) outb(value, port);
#endif
  (void)port;
  (void)value;
}

}  // namespace talvane
