// The station's file layer: every open, read, write, fsync, rename and close of the settings
// file, the image and the report goes through these hooks, so tests can make any of them fail.
// Files named from outside are opened without blocking and used only when they are regular
// files; reads are bounded; temporary files are private.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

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

// The largest settings file the station reads.
inline constexpr size_t kLargestReadableFile = 16u << 20;

// Opens a file for reading without blocking (a FIFO or a device never hangs the caller) and
// keeps it only when it is a regular file. Returns the descriptor, or -1 with errno set:
// ENOENT when there is no such file, EINVAL when it is not a regular file, any other error
// as the system gave it.
int OpenRegularFile(const std::string& path);

enum class ReadStatus { kRead, kMissing, kUnreadable };
struct FileContent {
  ReadStatus status = ReadStatus::kUnreadable;
  std::string bytes;
};
// The whole content of a regular file of at most `limit` bytes. A file that does not exist is
// kMissing; one that exists but cannot be opened or read to its end, is not a regular file, or
// is larger than the limit is kUnreadable.
FileContent ReadRegularFile(const std::string& path, size_t limit = kLargestReadableFile);

// The file a write to path really changes: the target of a symbolic link (followed to its
// end), or path itself. Empty when a link cannot be resolved.
std::string WriteTarget(const std::string& path);

// Replaces the file's whole content so that a crash leaves the old or the new content: a
// private temporary file (unique name, O_EXCL|O_NOFOLLOW) in the target's directory, write,
// fsync, rename, fsync of the directory. A symbolic link is written through: the link stays
// and its target gets the content. An existing file that is not a regular, writable file is
// refused. Returns false on any failure, with the old file as it was and no temporary file
// left behind.
bool ReplaceFileAtomically(const std::string& path, const std::string& content);

// Appends bytes with a single write to a file opened for append (created when missing), then
// fsync, under the file's exclusive lock (flock), so that a record cut short is taken back
// without touching what another process appended. Returns false when it cannot be opened (or is not
// a regular file) or the bytes did not all reach the disk.
enum class AppendResult { kAppended, kCannotOpen, kWriteFailed };
AppendResult AppendDurably(const std::string& path, const void* data, size_t size);

}  // namespace platform
