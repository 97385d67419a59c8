/*
 * Attaches a bus and a tick from a TALVANE_ADAPTER value matched against the caller's table of
 * backends, and claims the adapter that value names before any port is touched. ClaimAdapter and
 * SelectAdapter both treat an unset or empty value as "hardware" and find the backend through
 * Named. SelectAdapter clears the pin first, so a pinned attach has to pin again after it. The
 * probing and pinned hardware backends share one process-wide HardwareBus, and with it the port
 * right and the per-base locks. An unknown value leaves the empty bus attached and is reported
 * once for each distinct value.
 */
#include "driver/adapter_select.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/bus.h"
#include "driver/driver.h"
#include "driver/hardware_bus.h"
#include "driver/notice.h"

namespace talvane {

namespace {

// Shared by every hardware selection: a port right once granted and locks once taken stay with it
// across selections.
HardwareBus g_hardware;
// Compared and stored by its first 127 characters, so a longer value that repeats stays silent.
char g_last_unknown[128] = "";

}  // namespace

namespace {

// The base "0x340" names, or 0 when it names none of the five.
uint16_t PinnedBase(const char* base) {
  char* end = nullptr;
  // Base 0 accepts "0x340", decimal "832" or octal; an empty string, trailing text ("0x340z") or a
  // non-candidate ("0x341") gives 0.
  const unsigned long value = std::strtoul(base, &end, 0);
  if (end == base || *end != '\0') return 0;
  for (const uint16_t candidate : kCandidateBases) {
    if (value == candidate) return candidate;
  }
  return 0;
}

}  // namespace

bool ClaimPinnedHardware(const char* base, long* holder) {
  const uint16_t value = PinnedBase(base);
  // Not a base: Init_Module says so and finds no adapter.
  if (value == 0) return true;
  // The lock "port-0x340" is taken even when the port right was refused.
  return g_hardware.Claim(value, holder);
}

bool AttachPinnedHardware(const char* base) {
  const uint16_t value = PinnedBase(base);
  if (value == 0) {
    NoticeF(
        "talvane: 'hardware@%s' names no adapter base; use 0x300, 0x320, 0x340, 0x360 "
        "or 0x380 (the adapter now reads as absent)",
        base);
    AttachBus(nullptr);
    AttachTick(nullptr);
    return false;
  }
  // The pin is set after attaching; with the right refused the empty bus reads 0xFF, so SizeMs &
  // 0x07 is 7 and the probe finds nothing.
  const bool granted = AttachHardware("");
  PinProbe(value);
  return granted;
}

bool AttachHardware(const char*) {
  const bool granted = g_hardware.Acquire();
  AttachBus(granted ? &g_hardware : nullptr);
  AttachTick(nullptr);
  return granted;
}

namespace {

// The backend the value names and its argument; nullptr for none.
const Backend* Named(const char* value, const Backend* backends, size_t count,
                     const char** argument) {
  for (size_t i = 0; i < count; ++i) {
    const Backend& backend = backends[i];
    const size_t n = std::strlen(backend.prefix);
    // A prefix ending in ':' or '@' matches as a leading part ("hardware@0x340" gives argument
    // "0x340"); any other must equal the whole value, and its argument is then the empty string at
    // the value's end.
    const bool takes_argument = backend.prefix[n - 1] == ':' || backend.prefix[n - 1] == '@';
    if (takes_argument ? std::strncmp(value, backend.prefix, n) == 0
                       : std::strcmp(value, backend.prefix) == 0) {
      *argument = value + n;
      // The first match in table order wins.
      return &backend;
    }
  }
  return nullptr;
}

}  // namespace

bool ClaimAdapter(const char* value, const Backend* backends, size_t count, long* holder) {
  *holder = 0;
  if (value == nullptr || value[0] == '\0') value = "hardware";
  const char* argument = nullptr;
  const Backend* backend = Named(value, backends, count, &argument);
  // An unknown value is reported by SelectAdapter, not here.
  if (backend == nullptr || backend->claim == nullptr) return true;
  return backend->claim(argument, holder);
}

void SelectAdapter(const char* value, const Backend* backends, size_t count) {
  if (value == nullptr || value[0] == '\0') value = "hardware";
  PinProbe(0);
  const char* argument = nullptr;
  if (const Backend* backend = Named(value, backends, count, &argument)) {
    // The attach result is not used here.
    backend->attach(argument);
    return;
  }
  AttachBus(nullptr);
  AttachTick(nullptr);
  // One line per value, not one per run.
  if (std::strncmp(g_last_unknown, value, sizeof g_last_unknown - 1) != 0) {
    // For prefixes "hardware" and "hardware@" this builds "'hardware' or 'hardware@BASE'".
    std::string known;
    for (size_t i = 0; i < count; ++i) {
      const size_t n = std::strlen(backends[i].prefix);
      known += std::string(known.empty()    ? ""
                           : i + 1 == count ? " or "
                                            : ", ") +
               "'" + backends[i].prefix +
               (backends[i].prefix[n - 1] == ':'   ? "PATH"
                : backends[i].prefix[n - 1] == '@' ? "BASE"
                                                   : "") +
               "'";
    }
    NoticeF(
        "talvane: unknown TALVANE_ADAPTER value '%s'; use %s (the adapter now reads as "
        "absent)",
        value, known.c_str());
    std::snprintf(g_last_unknown, sizeof g_last_unknown, "%s", value);
  }
}

}  // namespace talvane
