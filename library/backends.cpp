#include "backends.h"

#include <cstdlib>

#include "adapter_select.h"
#include "emulator_backend.h"

namespace talvane {

namespace {

bool AttachEmulator(const char* argument) { return emulator::AttachEmulatedAdapter(argument); }

// The one place that knows both backends.
constexpr Backend kBackends[] = {
    {"hardware", &AttachHardware},
    {"hardware@", &AttachPinnedHardware},
    {"emulator:", &AttachEmulator},
};

}  // namespace

void SelectAdapterFromEnvironment() {
  SelectAdapter(std::getenv("TALVANE_ADAPTER"), kBackends, sizeof kBackends / sizeof kBackends[0]);
}

}  // namespace talvane
