/*
 * Reads a whole file in 64 KiB chunks and reports its byte count and the XOR of all its bytes, or
 * whether opening or reading failed.
 */
#include "station_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/files.h"

namespace tool {

ImageCheck ReadImage(const std::string& path) {
  ImageCheck check;
  const int fd = files::OpenRegularFile(path);
  if (fd < 0) {
    // The errno left by OpenRegularFile picks the state; EINVAL is read as the file not being
    // regular.
    check.state = errno == ENOENT   ? ImageCheck::kMissing
                  : errno == EINVAL ? ImageCheck::kNotRegular
                                    : ImageCheck::kCannotOpen;
    check.error = errno == EINVAL ? "not a regular file" : std::strerror(errno);
    return check;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = files::Files().read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      check.state = ImageCheck::kCannotRead;
      check.error = std::strerror(errno);
      files::Files().close(fd);
      return check;
    }
    if (n == 0) break;
    // Bytes 0x0F then 0x3C give checksum 0x33.
    for (ssize_t i = 0; i < n; ++i) check.checksum ^= static_cast<unsigned char>(chunk[i]);
    check.bytes += n;
  }
  files::Files().close(fd);
  check.state = ImageCheck::kOk;
  return check;
}

}  // namespace tool
