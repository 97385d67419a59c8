#pragma once

#include <string>

namespace emulator {

class AdapterCard;

// Makes the driver use the emulated card described by the state file at path, with the
// emulated clock when the file asks for it. Returns false when the file is unusable (the card
// then reads as absent).
bool AttachEmulatedAdapter(const char* path);

// Takes the lock of the emulated adapter at path for this process, without loading the file
// (false: refused, *holder the holding process or 0).
bool ClaimEmulatedAdapter(const char* path, long* holder);

// The name of the adapter lock of the emulated adapter at path (see talvane::AdapterLock).
std::string AdapterLockKey(const std::string& path);

// The card attached last (for benchmarks and tests linked against the core).
AdapterCard& AttachedCard();

}  // namespace emulator

// The state file's reader, for tools that judge a file without attaching it.
#include "emulator/state_file.h"
