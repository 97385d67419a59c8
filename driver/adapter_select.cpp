#include "adapter_select.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus.h"
#include "hardware_bus.h"

namespace talvane {

namespace {

HardwareBus g_hardware;
char g_last_unknown[128] = "";

}  // namespace

bool AttachPinnedHardware(const char* base) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(base, &end, 0);
  bool known = end != base && *end == '\0';
  if (known) {
    known = false;
    for (const uint16_t candidate : {0x300, 0x320, 0x340, 0x360, 0x380}) {
      known = known || value == candidate;
    }
  }
  if (!known) {
    std::fprintf(stderr,
                 "talvane: 'hardware@%s' names no adapter base; use 0x300, 0x320, 0x340, 0x360 "
                 "or 0x380 (the adapter now reads as absent)\n",
                 base);
    AttachBus(nullptr);
    AttachTick(nullptr);
    return false;
  }
  const bool granted = AttachHardware("");
  PinProbe(static_cast<uint16_t>(value));
  return granted;
}

bool AttachHardware(const char*) {
  const bool granted = g_hardware.Acquire();
  AttachBus(granted ? &g_hardware : nullptr);
  AttachTick(nullptr);
  return granted;
}

void SelectAdapter(const char* value, const Backend* backends, size_t count) {
  if (value == nullptr || value[0] == '\0') value = "hardware";
  PinProbe(0);
  for (size_t i = 0; i < count; ++i) {
    const Backend& backend = backends[i];
    const size_t n = std::strlen(backend.prefix);
    const bool takes_argument = backend.prefix[n - 1] == ':' || backend.prefix[n - 1] == '@';
    if (takes_argument ? std::strncmp(value, backend.prefix, n) == 0
                       : std::strcmp(value, backend.prefix) == 0) {
      backend.attach(value + n);
      return;
    }
  }
  AttachBus(nullptr);
  AttachTick(nullptr);
  // One line per value, not one per run.
  if (std::strncmp(g_last_unknown, value, sizeof g_last_unknown - 1) != 0) {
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
    std::fprintf(stderr,
                 "talvane: unknown TALVANE_ADAPTER value '%s'; use %s (the adapter now reads as "
                 "absent)\n",
                 value, known.c_str());
    std::snprintf(g_last_unknown, sizeof g_last_unknown, "%s", value);
  }
}

}  // namespace talvane
