// Chooses the bus and tick for the next Init_Module from the value of TALVANE_ADAPTER, in a
// table of backends that the library's composition provides. This folder knows one backend
// only: the hardware ports.
#pragma once

#include <cstddef>

namespace talvane {

// A backend, by the prefix of TALVANE_ADAPTER that selects it. A prefix that ends in ':' or '@'
// takes the rest of the value as its argument. Every selection starts unpinned. attach() attaches
// the bus and the tick. claim() takes the one adapter the argument names for this process without
// touching a port (false: refused, *holder the process holding it or 0); nullptr for a backend
// that probes, whose adapter is known and claimed only once the probe has found it.
struct Backend {
  const char* prefix;
  bool (*attach)(const char* argument);
  bool (*claim)(const char* argument, long* holder);
};

// The ISA card through real port I/O (ports 0x300-0x383), probed at all five bases.
bool AttachHardware(const char* argument);
// The same card pinned at one base: "0x340" (one of the five candidate bases).
bool AttachPinnedHardware(const char* base);
// Takes the lock of the card at that base, whether or not the port right is granted.
bool ClaimPinnedHardware(const char* base, long* holder);

// Attaches the backend the value names (unset or empty: "hardware"); an unknown value is one
// line on standard error and an empty bus.
void SelectAdapter(const char* value, const Backend* backends, size_t count);

// Claims the adapter the value names when it names one: true when claimed or when nothing is
// named (a probing backend, an unknown value); false when refused (*holder: the holding process
// or 0), with one line on standard error.
bool ClaimAdapter(const char* value, const Backend* backends, size_t count, long* holder);

}  // namespace talvane
