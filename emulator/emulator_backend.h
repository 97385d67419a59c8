#pragma once

#include <string>

#include "emulator/state_file.h"

namespace emulator {

class AdapterCard;

// How the emulated adapter attached from now on treats its files (kReadWrite unless set): a
// station's module writes them, an inspecting tool only reads them.
void SetFileAccess(FileAccess access);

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

// Whether the card attached last loaded its state file (false: it reads as absent).
bool AttachedCardLoaded();

}  // namespace emulator
