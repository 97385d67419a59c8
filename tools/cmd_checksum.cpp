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

// Why the settings file's folder may not be made here, or empty: the folder it lies in
// (XDG_CONFIG_HOME, else HOME's .config) is made only inside a home that exists. The tool never
// makes a home folder, nor writes a settings file where no station of this user would look.
std::string SettingsBaseProblem() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const bool by_xdg = xdg != nullptr && xdg[0] != '\0';
  if (!by_xdg && (home == nullptr || home[0] == '\0')) {
    return "neither HOME nor XDG_CONFIG_HOME is set: no settings folder to write to";
  }
  const std::string name = by_xdg ? "XDG_CONFIG_HOME" : "HOME";
  const std::string base = by_xdg ? xdg : home;
  if (base[0] != '/') return name + " is " + base + ", not an absolute path: not written";
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    return name + " is " + base + " (" + std::strerror(errno) +
           "): no settings folder is made there; set " + name + " to this user's folder";
  }
  if (!S_ISDIR(st.st_mode)) return name + " is " + base + ", which is not a folder: not written";
  return "";
}

// What writing Binary and ChecksumBin came to: the exit status and, on success, the settings
// file and the image's absolute path, else the message to print.
struct SettingsWrite {
  int status = kFindings;
  std::string message;
  std::string settings, absolute;
};

// Whether Binary and ChecksumBin may be written for this image, decided before anything is
// printed or written: kFine with the paths, or the status and why not.
SettingsWrite PlanImageSettings(const std::string& image) {
  SettingsWrite w;
  char absolute[PATH_MAX];
  if (::realpath(image.c_str(), absolute) == nullptr) {
    w.status = kUsage;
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
  if (const std::string why = SettingsBaseProblem(); !why.empty()) {
    w.status = kUsage;
    w.message = why;
    return w;
  }
  w.settings = platform::ProfilePath(kSettingsFile);
  if (const std::string why = LinkRefusal(w.settings); !why.empty()) {
    w.status = kUsage;
    w.message = w.settings + " is " + why + ": not written";
    return w;
  }
  w.status = kFine;
  return w;
}

Status WriteImageSettings(const SettingsWrite& w, unsigned checksum) {
  const platform::ProfileLock lock(kSettingsFile);
  if (!lock.held() ||
      !platform::WritePrivateProfileValues(production::kImageSection,
                                           {{production::kBinaryKey, w.absolute},
                                            {production::kChecksumKey, std::to_string(checksum)}},
                                           kSettingsFile)) {
    return Status::Failure(w.settings + ": cannot write the settings file");
  }
  return Status::Ok();
}

int Checksum(const ChecksumOptions& o) {
  const ImageCheck image = ReadImage(o.image);
  if (image.state != ImageCheck::kOk) {
    std::fprintf(stderr, "brenvik-tool: %s: cannot read the image (%s)\n", o.image.c_str(),
                 image.error.c_str());
    return kUsage;
  }
  Detail("%s: %lld bytes", o.image.c_str(), image.bytes);
  if (image.bytes == 0) {
    // The station refuses to download nothing: an empty image is a finding, never written.
    std::printf("%u\n", image.checksum);
    std::fprintf(stderr,
                 "brenvik-tool: %s is empty: the station cannot download it (UPDATE NOK)%s\n",
                 o.image.c_str(), o.write ? "; the settings file is not written" : "");
    return kFindings;
  }
  if (!o.write) {
    std::printf("%u\n", image.checksum);
    return kFine;
  }
  const SettingsWrite w = PlanImageSettings(o.image);
  if (w.status != kFine) {
    std::fprintf(stderr, "brenvik-tool: %s\n", w.message.c_str());
    return w.status;
  }
  if (const Status written = WriteImageSettings(w, image.checksum); !written.ok()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", written.error().c_str());
    return kFindings;
  }
  std::printf("%u\n", image.checksum);
  Note("written to %s: Binary=%s ChecksumBin=%u", w.settings.c_str(), w.absolute.c_str(),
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
