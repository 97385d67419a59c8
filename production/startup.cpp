// Start-up: the settings and the image read as the window reads them when it opens, and the
// verdict the window paints.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/files.h"
#include "production/production.h"

namespace production {

namespace {

// Marks a key missing from the settings file: no value holds this text.
constexpr const char* kAbsent = "\x01";

bool CannotOpen(ImageFacts::State state) {
  return state == ImageFacts::kMissing || state == ImageFacts::kNotRegular ||
         state == ImageFacts::kCannotOpen;
}

}  // namespace

ImageFacts ReadImage(const std::string& path) {
  ImageFacts image;
  const files::UniqueFd fd = files::OpenRegular(path);
  if (!fd) {
    image.state = errno == ENOENT   ? ImageFacts::kMissing
                  : errno == EINVAL ? ImageFacts::kNotRegular
                                    : ImageFacts::kCannotOpen;
    image.error = errno == EINVAL ? "not a regular file" : std::strerror(errno);
    return image;
  }
  struct stat st {};
  if (files::Files().fstat(fd.get(), &st) != 0) {
    image.state = ImageFacts::kCannotRead;
    image.error = std::strerror(errno);
    return image;
  }
  // The image is its size when opened: bytes appended meanwhile are not read.
  image.bytes = st.st_size;
  long long read_total = 0;
  unsigned checksum = 0;
  Sha256 sha256;
  unsigned char chunk[65536];
  while (read_total < image.bytes) {
    const size_t want = static_cast<size_t>(
        std::min<long long>(image.bytes - read_total, static_cast<long long>(sizeof chunk)));
    const ssize_t n = files::Files().read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      image.error = n < 0 ? std::strerror(errno) : "shorter than its size";
      break;
    }
    for (ssize_t i = 0; i < n; ++i) checksum ^= chunk[i];
    sha256.Add(chunk, static_cast<size_t>(n));
    read_total += n;
  }
  image.state = read_total == image.bytes ? ImageFacts::kOk : ImageFacts::kCannotRead;
  if (image.state == ImageFacts::kOk) {
    image.checksum = checksum;
    image.sha256 = sha256.Hex();
  }
  return image;
}

StartupFacts GatherStartup() {
  StartupFacts facts;
  char path[kLongestImagePath + 1];
  files::GetPrivateProfileString(kImageSection, kBinaryKey, kNoImage, path, sizeof path,
                                 kSettingsFile);
  facts.settings_unreadable = files::LastProfileReadFailed();
  facts.image_path = path;
  facts.binary_length = facts.image_path.size();
  if (facts.image_path.size() == kLongestImagePath) {
    // Cut to size: how long it is as written.
    char whole[4096];
    files::GetPrivateProfileString(kImageSection, kBinaryKey, kAbsent, whole, sizeof whole,
                                   kSettingsFile);
    facts.binary_length = std::strlen(whole);
  }
  facts.checksum_expected =
      files::GetPrivateProfileInt(kImageSection, kChecksumKey, 0, kSettingsFile);
  facts.settings_unreadable = facts.settings_unreadable || files::LastProfileReadFailed();
  // A settings file that cannot be read is no station: nothing is taken from it.
  if (!facts.settings_unreadable) facts.image = ReadImage(facts.image_path);
  return facts;
}

StartupVerdict JudgeStartup(const StartupFacts& facts, ClaimAdapter claim,
                            const std::string& adapter_name) {
  StartupVerdict verdict;
  if (facts.settings_unreadable || CannotOpen(facts.image.state)) {
    verdict.stop = StartupVerdict::kCannotOpenImage;
    verdict.start_enabled = false;
    verdict.box = verdict.outcome = "Cannot open the file";
    verdict.box_kind = BoxKind::kError;
    return verdict;
  }
  // An image that cannot be read to its end fails the check like a wrong checksum.
  if (facts.image.state != ImageFacts::kOk ||
      static_cast<int32_t>(facts.image.checksum) != facts.checksum_expected) {
    verdict.stop = StartupVerdict::kWrongChecksum;
    verdict.start_enabled = false;
    verdict.box = verdict.outcome = "Software Initialisation error !!!";
    verdict.box_kind = BoxKind::kUpdater;
    return verdict;
  }
  // A station on a named adapter holds it from now on: a second station on the same adapter is
  // refused here, before anyone presses START. (A probing station claims at its first START.)
  uint32_t holder = 0;
  if (claim != nullptr && claim(&holder) != 0) {
    verdict.stop = holder != 0 ? StartupVerdict::kAdapterInUse : StartupVerdict::kAdapterNotClaimed;
    verdict.start_enabled = false;
    verdict.box = "The adapter " + PrintableSerial(adapter_name);
    verdict.box += holder != 0 ? " is in use by process " + std::to_string(holder) +
                                     ": one station per adapter. Close that station first."
                               : " cannot be claimed (see the station's output for the reason).";
    verdict.box_kind = BoxKind::kError;
    verdict.outcome = holder != 0 ? "adapter in use" : "adapter not claimed";
    return verdict;
  }
  verdict.status = std::make_pair(Colour::kBlue, std::string("READY"));
  verdict.outcome = "ready";
  return verdict;
}

}  // namespace production
