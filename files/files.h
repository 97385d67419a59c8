// The file layer: every open, read, write, fsync, rename and close of the station's files (the
// settings file, the image, the reports, the emulated module's state file and image, lock and
// pid files) goes through these hooks, so tests can make any of them fail. Files named from
// outside are opened without blocking and used only when they are regular files; reads are
// bounded; temporary files are private; a replace is atomic and durable. No Qt, no output:
// failures are returned, and the programs say them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace files {

struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* data, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fstat)(int fd, struct stat* st);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*close)(int fd);
};

// The hooks in use; tests replace single members and restore them with ResetFileOps().
FileOps& Files();
void ResetFileOps();

// An open file descriptor, closed (through the hooks) when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now; false when close reported an error (the data may not have
  // reached the file). Closing nothing is no error.
  bool Close();

 private:
  int fd_ = -1;
};

// The largest settings file the station reads.
inline constexpr size_t kLargestReadableFile = 16u << 20;

// Whether a symbolic link at the name itself is followed when opening.
enum class Links { kFollow, kRefuse };

// Opens a file for reading without blocking (a FIFO or a device never hangs the caller) and
// keeps it only when it is a regular file; with Links::kRefuse a link at the name is refused
// too (O_NOFOLLOW). Nothing, with errno set, on failure: ENOENT when there is no such file,
// ELOOP for a refused link, EINVAL when it is not a regular file, any other error as the
// system gave it.
UniqueFd OpenRegular(const std::string& path, Links links = Links::kFollow);
// The same, the descriptor handed over to the caller (-1 on failure).
int OpenRegularFile(const std::string& path);

// Opens (creating it with mode when missing) a file with access O_RDONLY or O_RDWR, never
// through a link and without blocking, and keeps it only when it is a regular file: lock
// files. Failures as OpenRegular's.
UniqueFd OpenOrCreateRegular(const std::string& path, mode_t mode, int access);

// Opens a file for appending (created with mode when missing), never through a link and
// without blocking, and keeps it only when it is a regular file: logs. Failures as
// OpenRegular's with Links::kRefuse.
UniqueFd OpenForAppend(const std::string& path, mode_t mode);

enum class ReadStatus { kRead, kMissing, kUnreadable };
struct FileContent {
  ReadStatus status = ReadStatus::kUnreadable;
  std::string bytes;
  int error = 0;  // why it is not kRead: the errno, EFBIG when larger than the limit
};
// The whole content of a regular file of at most `limit` bytes. A file that does not exist is
// kMissing; one that exists but cannot be opened or read to its end, is not a regular file (or
// a refused link), or is larger than the limit is kUnreadable.
FileContent ReadRegularFile(const std::string& path, size_t limit = kLargestReadableFile,
                            Links links = Links::kFollow);

// The file a write to path really changes: the target of a symbolic link (followed to its
// end), or path itself. Empty when a link cannot be resolved.
std::string WriteTarget(const std::string& path);

// What a replace does with a symbolic link at the final name.
enum class FinalLink {
  kWriteThrough,  // the link stays and its target gets the content (the settings file)
  kRefuse,        // nothing is written (files the station owns outright)
  kReplace,       // the link itself is replaced by the new file, its target left alone
};
struct ReplaceOptions {
  FinalLink link = FinalLink::kWriteThrough;
  mode_t new_file_mode = 0644;
  bool keep_existing_mode = true;  // false: the file has new_file_mode afterwards in any case
};

// What a replace did.
struct Replaced {
  bool written = false;  // the new content stands at the name
  bool durable = false;  // and the folder's fsync made the rename itself durable
  int error = 0;         // why it is not written, or not durable (an errno)
  explicit operator bool() const { return written; }
};

// Replaces the file's whole content so that a crash leaves the old or the new content: a
// private temporary file (unique name, O_EXCL|O_NOFOLLOW) in the target's folder, write,
// fsync, rename, fsync of the folder. An existing file that is not a regular, writable file
// is refused. Not written on any failure before the rename, with the old file as it was and
// no temporary file left behind. Once renamed the new content stands: a failing fsync of the
// folder leaves it written but not durable.
Replaced ReplaceFileAtomically(const std::string& path, const std::string& content,
                               const ReplaceOptions& options = {});

// Whether this process may create a file beside target, in target's folder: a private
// temporary file (unique name, O_EXCL|O_NOFOLLOW) is created there and removed at once. 0, or
// the errno of the refusal. Nothing else in the folder is touched.
int TryCreateBeside(const std::string& target);

// Appends bytes with a single write to a file opened for append (created when missing), then
// fsync, under the file's exclusive lock (flock), so that a record cut short is taken back
// without touching what another process appended. Returns false when it cannot be opened (or is not
// a regular file) or the bytes did not all reach the disk.
enum class AppendResult { kAppended, kCannotOpen, kWriteFailed };
AppendResult AppendDurably(const std::string& path, const void* data, size_t size);

// Takes the exclusive advisory lock (flock) on fd, trying again for up to timeout_ms (0: one
// try, never blocking). False with errno set (EWOULDBLOCK: someone else still holds it).
bool LockExclusive(int fd, int timeout_ms);

// ---- The settings file: private-profile (INI) functions.
// Sections in brackets, key=value lines, ';' comments. Section and key names match regardless
// of case; with duplicates the first wins. A file named without a directory lies in the
// station's profile directory.

// One line of a settings file, as the profile functions read it.
struct ProfileLine {
  enum Kind {
    kBlank,
    kComment,     // ';' first
    kSection,     // "[NAME]": name
    kKey,         // "KEY=VALUE": name and value (as a Get call returns it)
    kUnreadable,  // none of these: never read
  } kind = kBlank;
  size_t number = 0;  // from 1
  std::string name;
  std::string value;
};
// The lines of a settings file's content, split and told apart by the profile functions' own
// rules (for tools that say what the station makes of every line).
std::vector<ProfileLine> ProfileLines(const std::string& content);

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
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace files
