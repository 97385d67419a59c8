// Chooses the bus and tick for the next Init_Module from the value of TALVANE_ADAPTER, in a
// table of backends that the library's composition provides. This folder knows one backend
// only: the hardware ports.
#pragma once

#include <cstddef>

namespace talvane {

// A backend, by the prefix of TALVANE_ADAPTER that selects it. A prefix that ends in ':' or '@'
// takes the rest of the value as its argument. Every selection starts unpinned. attach() attaches
// the bus and the tick.
struct Backend {
  const char* prefix;
  bool (*attach)(const char* argument);
};

// The ISA card through real port I/O (ports 0x300-0x383), probed at all five bases.
bool AttachHardware(const char* argument);
// The same card pinned at one base: "0x340" (one of the five candidate bases).
bool AttachPinnedHardware(const char* base);

// Attaches the backend the value names (unset or empty: "hardware"); an unknown value is one
// line on standard error and an empty bus.
void SelectAdapter(const char* value, const Backend* backends, size_t count);

}  // namespace talvane
