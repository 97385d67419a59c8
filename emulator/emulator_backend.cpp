/*
 * Keeps one emulated adapter card for the whole process and hands it to the driver as its bus. The
 * file access chosen with SetFileAccess applies to every attach after it, and the emulated clock
 * is attached only when the loaded state asks for it.
 */
#include "emulator/emulator_backend.h"

#include "driver/driver.h"
#include "emulator/card.h"

namespace emulator {

namespace {
AdapterCard g_card;
FileAccess g_access = FileAccess::kReadWrite;
uint32_t VirtualTick() { return g_card.VirtualTickMs(); }
}  // namespace

void SetFileAccess(FileAccess access) { g_access = access; }

bool AttachEmulatedAdapter(const char* path) {
  g_card.Open(path, g_access);
  talvane::AttachBus(&g_card);
  // state() is consulted only after loaded(), so a file that failed to load never turns on the
  // virtual clock.
  talvane::AttachTick(g_card.loaded() && g_card.state().virtual_clock ? &VirtualTick : nullptr);
  return g_card.loaded();
}

std::string AdapterLockKey(const std::string& path) {
  return talvane::FileLockKey("emulator", path);
}

bool ClaimEmulatedAdapter(const char* path, long* holder) { return g_card.ClaimFor(path, holder); }

AdapterCard& AttachedCard() { return g_card; }

bool AttachedCardLoaded() { return g_card.loaded(); }

}  // namespace emulator
