// One process per adapter: an exclusive flock on a lock file named after the adapter, in
// /run/lock (or /tmp where that is missing), where any user who may drive ports can take it.
// The lock is kept for the life of the process (or until the process turns to another adapter)
// and dropped by the kernel when the process dies.
#pragma once

#include <string>

namespace talvane {

class AdapterLock {
 public:
  AdapterLock() = default;
  ~AdapterLock() { Release(); }
  AdapterLock(const AdapterLock&) = delete;
  AdapterLock& operator=(const AdapterLock&) = delete;

  // Takes the lock named `key` (letters, digits and '-'), releasing any other one this object
  // held. Already held: true at once. Taken by another process: false, and one line on
  // standard error naming `adapter` and the process holding it.
  bool Take(const std::string& key, const std::string& adapter);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string key_;
};

// A lock key for a file: "emulator-" and a hash of its resolved path.
std::string FileLockKey(const char* prefix, const std::string& path);

}  // namespace talvane
