#include "library/backends.h"

#include <cstdlib>

#include "driver/driver.h"
#include "emulator/emulator_backend.h"

namespace talvane {

namespace {

bool AttachEmulator(const char* argument) { return emulator::AttachEmulatedAdapter(argument); }
bool ClaimEmulator(const char* argument, long* holder) {
  return emulator::ClaimEmulatedAdapter(argument, holder);
}

// The one place that knows both backends. A probing station ("hardware") knows its adapter only
// once the probe has found it.
constexpr Backend kBackends[] = {
    {"hardware", &AttachHardware, nullptr},
    {"hardware@", &AttachPinnedHardware, &ClaimPinnedHardware},
    {"emulator:", &AttachEmulator, &ClaimEmulator},
};

}  // namespace

bool ClaimAdapterFromEnvironment(long* holder) {
  return ClaimAdapter(std::getenv("TALVANE_ADAPTER"), kBackends,
                      sizeof kBackends / sizeof kBackends[0], holder);
}

void SelectAdapterFromEnvironment() {
  SelectAdapter(std::getenv("TALVANE_ADAPTER"), kBackends, sizeof kBackends / sizeof kBackends[0]);
}

}  // namespace talvane
