// checksum: the image's XOR checksum, and with --write the settings that name it.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "tools/commands.h"
#include "tools/station_files.h"
#include "tools/tool.h"

namespace tool {

namespace {

struct ChecksumOptions {
  std::string image;
  bool write = false;
};

// Why the settings file may not be written through, when it is a symbolic link: the write
// replaces the link's target and takes its lock beside that target, so only a regular file of
// the link's own owner will do (never, as root, another user's file or a device). Empty when
// it may be written.
std::string LinkRefusal(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return "";
  const std::string target = platform::WriteTarget(path);
  struct stat st {};
  if (target.empty() || ::stat(target.c_str(), &st) != 0) {
    return "a symbolic link to nothing that exists";
  }
  if (!S_ISREG(st.st_mode)) return "a symbolic link to " + target + ", which is not a regular file";
  if (st.st_uid != link.st_uid) {
    return "a symbolic link to " + target + ", owned by user " + std::to_string(st.st_uid) +
           ", not by the link's owner (user " + std::to_string(link.st_uid) + ")";
  }
  return "";
}

// What writing Binary and ChecksumBin came to: the exit status and, on success, the settings
// file and the image's absolute path, else the message to print.
struct SettingsWrite {
  int status = kFindings;
  std::string message;
  std::string settings, absolute;
};

SettingsWrite WriteImageSettings(const std::string& image, unsigned checksum) {
  SettingsWrite w;
  char absolute[PATH_MAX];
  if (::realpath(image.c_str(), absolute) == nullptr) {
    w.message = image + ": " + std::strerror(errno);
    return w;
  }
  w.absolute = absolute;
  if (w.absolute.size() > kLongestImagePath) {
    w.message = "the image's path " + w.absolute + " has " + std::to_string(w.absolute.size()) +
                " characters; the station reads at most " + std::to_string(kLongestImagePath) +
                ": move the image to a shorter path";
    return w;
  }
  w.settings = platform::ProfilePath(kSettingsFile);
  if (const std::string why = LinkRefusal(w.settings); !why.empty()) {
    w.status = kUsage;
    w.message = w.settings + " is " + why + ": not written";
    return w;
  }
  const platform::ProfileLock lock(kSettingsFile);
  if (!lock.held() ||
      !platform::WritePrivateProfileValues(production::kImageSection,
                                           {{production::kBinaryKey, w.absolute},
                                            {production::kChecksumKey, std::to_string(checksum)}},
                                           kSettingsFile)) {
    w.message = platform::ProfilePath(kSettingsFile) + ": cannot write the settings file";
    return w;
  }
  w.settings = platform::ProfilePath(kSettingsFile);
  w.status = kFine;
  return w;
}

int Checksum(const ChecksumOptions& o) {
  const ImageCheck image = ReadImage(o.image);
  if (image.state != ImageCheck::kOk) {
    std::fprintf(stderr, "brenvik-tool: %s: cannot read the image (%s)\n", o.image.c_str(),
                 image.error.c_str());
    return kFindings;
  }
  std::printf("%u\n", image.checksum);
  if (!o.write) return kFine;
  const SettingsWrite w = WriteImageSettings(o.image, image.checksum);
  if (w.status != kFine) {
    std::fprintf(stderr, "brenvik-tool: %s\n", w.message.c_str());
    return w.status;
  }
  std::printf("written to %s: Binary=%s ChecksumBin=%u\n", w.settings.c_str(), w.absolute.c_str(),
              image.checksum);
  return kFine;
}

}  // namespace

Run SetUpChecksum(CLI::App& command) {
  auto o = std::make_shared<ChecksumOptions>();
  command.add_option("IMAGE", o->image, "the firmware image")->required();
  command.add_flag("--write", o->write,
                   "also set Binary (the absolute path) and ChecksumBin in the settings file");
  return [o] { return Checksum(*o); };
}

}  // namespace tool
