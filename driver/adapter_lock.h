// One process per adapter: an exclusive flock on a lock file named after the adapter, in the
// lock folder: /run/lock/talvane (created by the package: root and the group of the station's
// users, mode 2770, so no other user can create, plant or flock anything there), or the folder
// TALVANE_LOCK_DIR names (tests, special set-ups). There is no other folder to fall back to: a
// lock folder that cannot be used refuses every adapter, with one line that says why.
// The lock is kept for the life of the process (or until the process turns to another adapter)
// and dropped by the kernel when the process dies.
#pragma once

#include <string>

#include "files/files.h"

namespace talvane {

inline constexpr const char* kDefaultLockDirectory = "/run/lock/talvane";

// The lock folder: TALVANE_LOCK_DIR when set and not empty, else kDefaultLockDirectory.
std::string LockDirectory();

// Why the folder cannot hold the adapter locks ("" when it can): it must be an absolute path to
// an existing folder (not a link) that this process may write.
std::string UnusableLockDirectory(const std::string& dir);

// The lock file of the adapter lock named key, in the lock folder.
std::string AdapterLockPath(const std::string& key);

// The process holding the adapter lock named key, told from /proc/locks without opening or
// taking the lock: a running station keeps it. 0 when no process holds it, or none can be
// told (no lock file, /proc/locks unreadable).
long AdapterLockHolder(const std::string& key);

class AdapterLock {
 public:
  AdapterLock() = default;
  ~AdapterLock() { Release(); }
  AdapterLock(const AdapterLock&) = delete;
  AdapterLock& operator=(const AdapterLock&) = delete;

  // Takes the lock named `key` (letters, digits and '-'), releasing any other one this object
  // held. Already held: true at once. Refused (held by another process or user, the lock folder
  // unusable, something else than a regular file at the lock's name): false at once, never
  // blocking, and one line on standard error naming `adapter` and why. *holder (when given)
  // receives the process holding the lock, 0 when none is known.
  bool Take(const std::string& key, const std::string& adapter, long* holder = nullptr);
  void Release();
  bool held() const { return fd_.valid(); }

 private:
  files::UniqueFd fd_;
  std::string key_;
};

// A lock key for a file: "emulator-" and a hash of its resolved path (a file not created yet is
// named by its resolved folder, so that it keeps its key once it exists).
std::string FileLockKey(const char* prefix, const std::string& path);

}  // namespace talvane
