// Private-profile (INI) functions: sections in brackets, key=value lines, ';' comments.
// Section and key names match regardless of case; with duplicates the first wins. A file
// named without a directory lies in the station's profile directory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// $XDG_CONFIG_HOME/brenvik, or ~/.config/brenvik when XDG_CONFIG_HOME is unset or empty.
std::string ProfileDirectory();
// The path a profile file name stands for.
std::string ProfilePath(const char* file);

// A read of a settings file that exists but cannot be opened or read (no right, an I/O error,
// not a regular file, larger than 16 MiB) yields the default like a missing key; this tells the
// two apart for the last Get call of this thread. A missing file is no failure.
bool LastProfileReadFailed();

// Copies the value (or the default when the key is missing) into destination, cut to size-1
// characters and zero-terminated. Returns the number of characters copied.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                                 char* destination, uint32_t size, const char* file);

// The value's leading sign and digits as a 32-bit signed integer ("42A" is 42, "B42" is 0;
// values beyond the range are held at its ends); the default when the key is missing.
int32_t GetPrivateProfileInt(const char* section, const char* key, int32_t default_value,
                             const char* file);

// Sets the key's value in place, or adds the key at the end of its section, or the section at
// the end of the file; every other line stays as it was. The file is replaced atomically and
// written with CR LF line ends; a symbolic link is written through to its target. Returns false
// when nothing could be written (the file keeps its old content), also when the existing file
// cannot be read: it is never rebuilt from nothing.
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);

// Sets several keys of one section in one atomic replace of the file (the same rules as
// WritePrivateProfileString, key by key, in order).
bool WritePrivateProfileValues(const char* section,
                               const std::vector<std::pair<std::string, std::string>>& values,
                               const char* file);

// An exclusive advisory lock (flock) on a lock file beside the settings file (FILE.lock, next
// to the target when the file is a symbolic link): every process that reads a value and writes
// it back takes it first. Readers and editors of the settings file itself are never blocked.
// The kernel drops it when its holder dies.
class ProfileLock {
 public:
  // Waits up to timeout_ms for the lock.
  explicit ProfileLock(const char* file, int timeout_ms = 5000);
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
