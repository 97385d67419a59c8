#include "file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace platform {

namespace {

int DefaultOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int DefaultFstat(int fd, struct stat* st) { return ::fstat(fd, st); }

FileOps g_ops;

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = Files().write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Twelve letters and digits from the kernel's random source.
std::string RandomSuffix() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[12] = {};
  if (getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    // Still unique enough with O_EXCL retrying: the process and a running count.
    static unsigned count = 0;
    unsigned long v = static_cast<unsigned long>(getpid()) * 2654435761ul + ++count;
    for (auto& b : raw) b = static_cast<unsigned char>(v >>= 3);
  }
  std::string s;
  for (unsigned char b : raw) s += kAlphabet[b % 36];
  return s;
}

// Creates a private temporary file beside target: a name no one can guess, created here and
// now (O_EXCL), never through a link (O_NOFOLLOW).
int CreateTemporary(const std::string& target, mode_t mode, std::string* name) {
  const std::string dir = DirectoryOf(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    *name = dir + "/." + base + ".tmp-" + RandomSuffix();
    const int fd =
        Files().open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The file's exclusive lock, waited for at most about ten seconds (a lock held for ever by
// someone else fails the append instead of hanging the run). Closing the file releases it.
bool LockForAppend(int fd) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const struct timespec pause { 0, 5 * 1000 * 1000 };
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

FileOps& Files() {
  static bool initialised = false;
  if (!initialised) {
    ResetFileOps();
    initialised = true;
  }
  return g_ops;
}

void ResetFileOps() {
  g_ops = FileOps{&DefaultOpen, &::read, &::write, &DefaultFstat, &::fsync, &::rename, &::close};
}

int OpenRegularFile(const std::string& path) {
  const int fd = Files().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (Files().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Files().close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

FileContent ReadRegularFile(const std::string& path, size_t limit) {
  FileContent result;
  const int fd = OpenRegularFile(path);
  if (fd < 0) {
    result.status = errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable;
    return result;
  }
  struct stat st {};
  bool ok = Files().fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) <= limit;
  char chunk[65536];
  while (ok) {
    const ssize_t n = Files().read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A file that grows while it is read is still held to the limit.
    if (result.bytes.size() + static_cast<size_t>(n) > limit) ok = false;
    if (ok) result.bytes.append(chunk, static_cast<size_t>(n));
  }
  Files().close(fd);
  result.status = ok ? ReadStatus::kRead : ReadStatus::kUnreadable;
  if (!ok) result.bytes.clear();
  return result;
}

std::string WriteTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::string target = WriteTarget(path);
  if (target.empty()) return false;
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0) return false;
    mode = st.st_mode & 07777;
  }
  std::string temp;
  const int fd = CreateTemporary(target, mode, &temp);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content.data(), content.size()) && Files().fsync(fd) == 0;
  if (Files().close(fd) != 0) ok = false;
  if (ok && Files().rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dir = Files().open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    Files().fsync(dir);
    Files().close(dir);
  }
  return true;
}

AppendResult AppendDurably(const std::string& path, const void* data, size_t size) {
  // Without blocking: a FIFO with no reader fails to open instead of hanging the run.
  const int fd = Files().open(
      path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return AppendResult::kCannotOpen;
  struct stat before {};
  if (Files().fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    Files().close(fd);
    return AppendResult::kCannotOpen;
  }
  // Every writer appends under the file's lock, so the size seen here is where this record
  // starts, and taking it back never cuts a record another station appended meanwhile.
  if (!LockForAppend(fd) || Files().fstat(fd, &before) != 0) {
    Files().close(fd);
    return AppendResult::kCannotOpen;
  }
  bool ok = WriteAll(fd, static_cast<const char*>(data), size) && Files().fsync(fd) == 0;
  // A record cut short (disk full) is taken back, so no reader ever meets half a record.
  if (!ok && ::ftruncate(fd, before.st_size) == 0) ::fsync(fd);
  if (Files().close(fd) != 0) ok = false;
  return ok ? AppendResult::kAppended : AppendResult::kWriteFailed;
}

}  // namespace platform
