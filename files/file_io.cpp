#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "files/files.h"

namespace files {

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

}  // namespace

int TryCreateBeside(const std::string& target) {
  std::string temp;
  const int fd = CreateTemporary(target, 0600, &temp);
  if (fd < 0) return errno;
  Files().close(fd);
  ::unlink(temp.c_str());
  return 0;
}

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

bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  return Files().close(release()) == 0;
}

namespace {

// Keeps what was opened only when it is a regular file.
UniqueFd KeepRegular(int raw) {
  UniqueFd fd(raw);
  if (!fd) return fd;
  struct stat st {};
  if (Files().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.Close();
    errno = EINVAL;
  }
  return fd;
}

}  // namespace

UniqueFd OpenRegular(const std::string& path, Links links) {
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  return KeepRegular(Files().open(path.c_str(), flags, 0));
}

int OpenRegularFile(const std::string& path) { return OpenRegular(path).release(); }

UniqueFd OpenOrCreateRegular(const std::string& path, mode_t mode, int access) {
  return KeepRegular(Files().open(
      path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
}

UniqueFd OpenForAppend(const std::string& path, mode_t mode) {
  return KeepRegular(Files().open(
      path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
      mode));
}

FileContent ReadRegularFile(const std::string& path, size_t limit, Links links) {
  FileContent result;
  UniqueFd fd = OpenRegular(path, links);
  if (!fd) {
    result.error = errno;
    result.status = errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable;
    return result;
  }
  struct stat st {};
  bool ok = Files().fstat(fd.get(), &st) == 0;
  if (!ok) result.error = errno;
  if (ok && static_cast<unsigned long long>(st.st_size) > limit) {
    ok = false;
    result.error = EFBIG;
  }
  char chunk[65536];
  while (ok) {
    const ssize_t n = Files().read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      result.error = errno;
    }
    if (n <= 0) break;
    // A file that grows while it is read is still held to the limit.
    if (result.bytes.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      result.error = EFBIG;
    }
    if (ok) result.bytes.append(chunk, static_cast<size_t>(n));
  }
  fd.Close();
  result.status = ok ? ReadStatus::kRead : ReadStatus::kUnreadable;
  if (!ok) result.bytes.clear();
  return result;
}

bool LockExclusive(int fd, int timeout_ms) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited_ms =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (waited_ms >= timeout_ms) {
      errno = EWOULDBLOCK;
      return false;
    }
    const timespec pause{0, 1000000};  // 1 ms: a holder keeps the lock for a few fsyncs only
    nanosleep(&pause, nullptr);
  }
}

std::string WriteTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

Replaced ReplaceFileAtomically(const std::string& path, const std::string& content,
                               const ReplaceOptions& options) {
  Replaced result;
  const auto refused = [&result](int error) {
    result.error = error;
    return result;
  };
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (options.link == FinalLink::kRefuse) return refused(ELOOP);
    if (options.link == FinalLink::kWriteThrough) target = WriteTarget(path);
  }
  if (target.empty()) return refused(errno != 0 ? errno : ENOENT);
  mode_t mode = options.new_file_mode;
  // The file that stands at the name (a link to be replaced is not looked through).
  const int looked = target == path && options.link == FinalLink::kReplace
                         ? ::lstat(target.c_str(), &st)
                         : ::stat(target.c_str(), &st);
  if (looked == 0 && !S_ISLNK(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) return refused(EINVAL);
    if (::access(target.c_str(), W_OK) != 0) return refused(errno);
    if (options.keep_existing_mode) mode = st.st_mode & 07777;
  }
  std::string temp;
  UniqueFd fd(CreateTemporary(target, mode, &temp));
  if (!fd) return refused(errno);
  bool ok = WriteAll(fd.get(), content.data(), content.size()) && Files().fsync(fd.get()) == 0;
  int error = ok ? 0 : errno;
  if (!fd.Close() && ok) {
    ok = false;
    error = errno;
  }
  if (ok && Files().rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return refused(error != 0 ? error : EIO);
  }
  result.written = true;
  // Make the rename itself durable.
  UniqueFd dir(Files().open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  result.durable = dir && Files().fsync(dir.get()) == 0;
  if (!result.durable) result.error = errno != 0 ? errno : EIO;
  return result;
}

AppendResult AppendDurably(const std::string& path, const void* data, size_t size) {
  // Without blocking: a FIFO with no reader fails to open instead of hanging the run.
  UniqueFd fd(Files().open(
      path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) return AppendResult::kCannotOpen;
  struct stat before {};
  if (Files().fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    return AppendResult::kCannotOpen;
  }
  // Every writer appends under the file's lock, so the size seen here is where this record
  // starts, and taking it back never cuts a record another station appended meanwhile. A lock
  // held for ever by someone else fails the append after about ten seconds instead of hanging
  // the run; closing the file releases it.
  if (!LockExclusive(fd.get(), 10000) || Files().fstat(fd.get(), &before) != 0) {
    return AppendResult::kCannotOpen;
  }
  bool ok =
      WriteAll(fd.get(), static_cast<const char*>(data), size) && Files().fsync(fd.get()) == 0;
  // A record cut short (disk full) is taken back, so no reader ever meets half a record.
  if (!ok && ::ftruncate(fd.get(), before.st_size) == 0) ::fsync(fd.get());
  if (!fd.Close()) ok = false;
  return ok ? AppendResult::kAppended : AppendResult::kWriteFailed;
}

}  // namespace files
