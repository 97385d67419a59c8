#include "adapter_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace talvane {

namespace {

std::string LockDirectory() {
  struct stat st {};
  if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access("/run/lock", W_OK | X_OK) == 0) {
    return "/run/lock";
  }
  return "/tmp";
}

// Opens the lock file without following a link planted at its name, and only when it is a
// regular file. An existing file of another user is opened as it is: in a sticky directory
// the kernel may refuse to open it with O_CREAT.
int OpenLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0644);
    // Someone created it meanwhile.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Readable by every user that may drive the adapter, whatever the umask.
    if (fd >= 0) ::fchmod(fd, 0644);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The process holding a flock on the file open at fd, from /proc/locks; 0 when unknown.
long HolderOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  char inode[64];
  std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  long holder = 0;
  char line[256];
  for (int n = 0; n < 100000 && std::fgets(line, sizeof line, locks) != nullptr; ++n) {
    char kind[16], what[16], mode[16], id[64];
    long pid = 0;
    if (std::sscanf(line, "%*s %15s %15s %15s %ld %63s", kind, what, mode, &pid, id) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(id, inode) == 0 && pid > 0) {
      holder = pid;
      break;
    }
  }
  std::fclose(locks);
  return holder;
}

}  // namespace

bool AdapterLock::Take(const std::string& key, const std::string& adapter) {
  if (fd_ >= 0 && key == key_) return true;
  Release();
  const std::string path = LockDirectory() + "/talvane-" + key + ".lock";
  const int fd = OpenLockFile(path);
  if (fd < 0) {
    std::fprintf(stderr, "talvane: cannot open the lock file %s for adapter %s (%s)\n",
                 path.c_str(), adapter.c_str(), std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const long holder = HolderOf(fd);
    if (holder > 0) {
      std::fprintf(stderr,
                   "talvane: adapter %s is in use by process %ld; one process per adapter\n",
                   adapter.c_str(), holder);
    } else {
      std::fprintf(stderr,
                   "talvane: adapter %s is in use by another process; one process per "
                   "adapter\n",
                   adapter.c_str());
    }
    ::close(fd);
    return false;
  }
  fd_ = fd;
  key_ = key;
  return true;
}

void AdapterLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
  fd_ = -1;
  key_.clear();
}

std::string FileLockKey(const char* prefix, const std::string& path) {
  char resolved[PATH_MAX];
  const std::string name = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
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
