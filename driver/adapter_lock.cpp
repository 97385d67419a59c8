#include "driver/adapter_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "driver/notice.h"
#include "files/files.h"

namespace talvane {

namespace {

// The process holding a flock on the file (device, inode), from /proc/locks; 0 when unknown.
long HolderOf(dev_t device, ino_t inode) {
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(device), minor(device),
                static_cast<unsigned long long>(inode));
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  long holder = 0;
  char line[256];
  for (int n = 0; n < 100000 && std::fgets(line, sizeof line, locks) != nullptr; ++n) {
    char kind[16], what[16], mode[16], found[64];
    long pid = 0;
    if (std::sscanf(line, "%*s %15s %15s %15s %ld %63s", kind, what, mode, &pid, found) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(found, id) == 0 && pid > 0) {
      holder = pid;
      break;
    }
  }
  std::fclose(locks);
  return holder;
}

// The holder of the lock at path, found without opening it; 0 when unknown.
long HolderAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return HolderOf(st.st_dev, st.st_ino);
}

// "in use by process N" or "in use by another process", or with another_user "in use by
// another user (process N)".
void SayInUse(const std::string& adapter, bool another_user, long holder) {
  char who[64];
  if (another_user) {
    if (holder > 0) {
      std::snprintf(who, sizeof who, "another user (process %ld)", holder);
    } else {
      std::snprintf(who, sizeof who, "another user");
    }
  } else if (holder > 0) {
    std::snprintf(who, sizeof who, "process %ld", holder);
  } else {
    std::snprintf(who, sizeof who, "another process");
  }
  NoticeF("talvane: adapter %s is in use by %s; one process per adapter", adapter.c_str(), who);
}

}  // namespace

std::string LockDirectory() {
  const char* dir = std::getenv("TALVANE_LOCK_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : kDefaultLockDirectory;
}

std::string UnusableLockDirectory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return "is not an absolute path";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return errno == ENOENT ? "does not exist"
                           : std::string("cannot be examined (") + std::strerror(errno) + ")";
  }
  if (S_ISLNK(st.st_mode)) return "is a link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return std::string("is not writable by this user (") + std::strerror(errno) + ")";
  }
  return "";
}

std::string AdapterLockPath(const std::string& key) {
  return LockDirectory() + "/talvane-" + key + ".lock";
}

long AdapterLockHolder(const std::string& key) { return HolderAt(AdapterLockPath(key)); }

bool AdapterLock::Take(const std::string& key, const std::string& adapter, long* holder) {
  if (holder != nullptr) *holder = 0;
  if (fd_ && key == key_) return true;
  Release();
  const std::string dir = LockDirectory();
  if (const std::string why = UnusableLockDirectory(dir); !why.empty()) {
    NoticeF(
        "talvane: adapter %s refused: the lock folder %s %s (the package creates %s; "
        "TALVANE_LOCK_DIR names another)",
        adapter.c_str(), dir.c_str(), why.c_str(), kDefaultLockDirectory);
    return false;
  }
  const std::string path = AdapterLockPath(key);
  // One open that never blocks (a FIFO planted at the name), never follows a link and creates
  // the file when it is missing; what it opened is kept only when it is a regular file.
  files::UniqueFd fd = files::OpenOrCreateRegular(path, 0660, O_RDONLY);
  if (!fd) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      // A lock file of another user that this one may not open: that user's process holds
      // the adapter or did.
      const long other = HolderAt(path);
      if (holder != nullptr) *holder = other;
      SayInUse(adapter, true, other);
    } else if (error == ELOOP) {
      NoticeF("talvane: adapter %s refused: a link stands at the lock's name %s", adapter.c_str(),
              path.c_str());
    } else if (error == EINVAL) {
      NoticeF(
          "talvane: adapter %s refused: %s is not a regular file (something was planted "
          "at the lock's name)",
          adapter.c_str(), path.c_str());
    } else {
      NoticeF("talvane: adapter %s refused: cannot open the lock file %s (%s)", adapter.c_str(),
              path.c_str(), std::strerror(error));
    }
    return false;
  }
  struct stat st {};
  if (files::Files().fstat(fd.get(), &st) != 0) {
    NoticeF("talvane: adapter %s refused: cannot open the lock file %s (%s)", adapter.c_str(),
            path.c_str(), std::strerror(errno));
    return false;
  }
  // Readable by every user of the folder's group, whatever the umask.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0660) ::fchmod(fd.get(), 0660);
  if (!files::LockExclusive(fd.get(), 0)) {
    const long other = HolderOf(st.st_dev, st.st_ino);
    if (holder != nullptr) *holder = other;
    SayInUse(adapter, false, other);
    return false;
  }
  fd_ = std::move(fd);
  key_ = key;
  return true;
}

void AdapterLock::Release() {
  fd_.Close();  // closing the last descriptor drops the flock
  key_.clear();
}

std::string FileLockKey(const char* prefix, const std::string& path) {
  char resolved[PATH_MAX];
  std::string name = path;
  if (::realpath(path.c_str(), resolved) != nullptr) {
    name = resolved;
  } else {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (::realpath(folder.c_str(), resolved) != nullptr) {
      name = resolved;
      if (name.back() != '/') name += '/';
      name += base;
    }
  }
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%s-%016llx", prefix, static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace talvane
