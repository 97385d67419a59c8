// What checksum and check share about the station's files: the settings file's name, the
// limits of the station's areas, and the image read as the station reads it at start-up.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

inline constexpr const char* kSettingsFile = "osm106.ini";
// The station's path area holds 49 characters and its zero.
inline constexpr size_t kLongestImagePath = 49;
// The station's identity area holds 40 bytes: tag, length, the text and a zero behind it.
inline constexpr size_t kLongestSerial = 37;
// One block of the download.
inline constexpr long long kBlockBytes = 119;

struct ImageCheck {
  enum State { kOk, kMissing, kNotRegular, kCannotOpen, kCannotRead } state = kCannotOpen;
  long long bytes = 0;
  unsigned checksum = 0;
  std::string error;
};

// Opens and reads the image as the station does at start-up: a regular file, opened without
// blocking, read to its end.
ImageCheck ReadImage(const std::string& path);

}  // namespace tool
