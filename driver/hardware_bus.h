#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/adapter_lock.h"
#include "driver/bus.h"

namespace talvane {

// Whether this process holds CAP_SYS_RAWIO, the right to the card's ports: in its effective set
// (usable now) or its permitted set (it may raise it at any time). Nothing when
// /proc/self/status cannot tell.
std::optional<bool> HoldsRawIo();

// The name of the adapter lock of the card at base (see AdapterLock).
std::string PortLockKey(uint16_t base);

// Real port I/O on the ISA bus. Acquire() asks for the right to ports 0x300-0x383 only; when it
// is refused the bus reads like an empty ISA bus and one line on standard error says why.
class HardwareBus final : public Bus {
 public:
  // Returns false (and the bus stays empty) when the port right is refused.
  bool Acquire();
  uint8_t Read(uint16_t port) override;
  void Write(uint16_t port, uint8_t value) override;
  // Locks the card at base for this process (one lock per base port).
  bool Claim(uint16_t base) override { return Claim(base, nullptr); }
  // The same; *holder (when given) receives the process that holds it when refused.
  bool Claim(uint16_t base, long* holder);

 private:
  AdapterLock locks_[5];
  bool granted_ = false;
  bool reported_ = false;
};

}  // namespace talvane
