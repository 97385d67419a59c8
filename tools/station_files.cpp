// checksum and check: the image, the settings file and what the station would make of them.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "file_io.h"
#include "journal.h"
#include "profile.h"
#include "tool.h"

namespace tool {

namespace {

constexpr const char* kSettingsFile = "osm106.ini";
// The station's path area holds 49 characters and its zero.
constexpr size_t kLongestImagePath = 49;
// The station's identity area holds 40 bytes: tag, length, the text and a zero behind it.
constexpr size_t kLongestSerial = 37;

struct ImageCheck {
  enum State { kOk, kMissing, kNotRegular, kCannotOpen, kCannotRead } state = kCannotOpen;
  long long bytes = 0;
  unsigned checksum = 0;
  std::string error;
};

// Opens and reads the image as the station does at start-up: a regular file, opened without
// blocking, read to its end.
ImageCheck ReadImage(const std::string& path) {
  ImageCheck check;
  const int fd = platform::OpenRegularFile(path);
  if (fd < 0) {
    check.state = errno == ENOENT   ? ImageCheck::kMissing
                  : errno == EINVAL ? ImageCheck::kNotRegular
                                    : ImageCheck::kCannotOpen;
    check.error = errno == EINVAL ? "not a regular file" : std::strerror(errno);
    return check;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = platform::Files().read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      check.state = ImageCheck::kCannotRead;
      check.error = std::strerror(errno);
      platform::Files().close(fd);
      return check;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) check.checksum ^= static_cast<unsigned char>(chunk[i]);
    check.bytes += n;
  }
  platform::Files().close(fd);
  check.state = ImageCheck::kOk;
  return check;
}

// A key's value as the station reads it, and whether it came from the file.
struct Setting {
  std::string text;
  bool present = false;
};

Setting ReadSetting(const char* section, const char* key) {
  char marker[] = "\x01";
  char value[4096];
  platform::GetPrivateProfileString(section, key, marker, value, sizeof value, kSettingsFile);
  if (std::strcmp(value, marker) == 0) return {"", false};
  return {value, true};
}

// Whether this process holds CAP_SYS_RAWIO (bit 17 of CapEff in /proc/self/status).
bool HoldsRawIo() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long effective = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "CapEff: %llx", &effective) == 1) break;
  }
  std::fclose(status);
  return (effective >> 17) & 1;
}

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

}  // namespace

int Checksum(const ChecksumOptions& o) {
  const ImageCheck image = ReadImage(o.image);
  if (image.state != ImageCheck::kOk) {
    std::fprintf(stderr, "brenvik-tool: %s: cannot read the image (%s)\n", o.image.c_str(),
                 image.error.c_str());
    return kFindings;
  }
  std::printf("%u\n", image.checksum);
  if (!o.write) return kFine;
  char absolute[PATH_MAX];
  if (::realpath(o.image.c_str(), absolute) == nullptr) {
    std::fprintf(stderr, "brenvik-tool: %s: %s\n", o.image.c_str(), std::strerror(errno));
    return kFindings;
  }
  if (std::strlen(absolute) > kLongestImagePath) {
    std::fprintf(stderr,
                 "brenvik-tool: the image's path %s has %zu characters; the station reads at "
                 "most %zu: move the image to a shorter path\n",
                 absolute, std::strlen(absolute), kLongestImagePath);
    return kFindings;
  }
  const std::string settings = platform::ProfilePath(kSettingsFile);
  if (const std::string why = LinkRefusal(settings); !why.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s is %s: not written\n", settings.c_str(), why.c_str());
    return kUsage;
  }
  const platform::ProfileLock lock(kSettingsFile);
  if (!lock.held() ||
      !platform::WritePrivateProfileValues(
          "SECTION", {{"Binary", absolute}, {"ChecksumBin", std::to_string(image.checksum)}},
          kSettingsFile)) {
    std::fprintf(stderr, "brenvik-tool: %s: cannot write the settings file\n",
                 platform::ProfilePath(kSettingsFile).c_str());
    return kFindings;
  }
  std::printf("written to %s: Binary=%s ChecksumBin=%u\n",
              platform::ProfilePath(kSettingsFile).c_str(), absolute, image.checksum);
  return kFine;
}

int Check() {
  bool starts = true;
  bool runs = true;
  const std::string settings = platform::ProfilePath(kSettingsFile);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::printf("settings file: %s (%s)\n", settings.c_str(),
              xdg != nullptr && xdg[0] != '\0' ? "$XDG_CONFIG_HOME/brenvik"
                                               : "$HOME/.config/brenvik: XDG_CONFIG_HOME unset");
  const platform::FileContent content = platform::ReadRegularFile(settings);
  if (content.status == platform::ReadStatus::kMissing) {
    std::printf("  missing: every key reads as its default\n");
  } else if (content.status == platform::ReadStatus::kUnreadable) {
    std::printf(
        "  CANNOT BE READ (no right, not a regular file, or over 16 MiB): the station "
        "shows \"Cannot open the file\" and START stays disabled\n");
    std::printf("would start: no\n");
    return kFindings;
  }

  struct Key {
    const char* section;
    const char* key;
    const char* fallback;
  };
  const Key keys[] = {{"SECTION", "Binary", "NULL"}, {"SECTION", "ChecksumBin", "0"},
                      {"INFO", "ProdSite", "0"},     {"INFO", "PCnumber", "0"},
                      {"INFO", "Counter", "0"},      {"INFO", "Month", "0"}};
  for (const Key& k : keys) {
    const Setting s = ReadSetting(k.section, k.key);
    std::printf("  [%s] %s = %s\n", k.section, k.key,
                s.present ? s.text.c_str() : (std::string(k.fallback) + " (default)").c_str());
  }

  // The image, as FormCreate sees it.
  char image_path[kLongestImagePath + 1];
  platform::GetPrivateProfileString("SECTION", "Binary", "NULL", image_path, sizeof image_path,
                                    kSettingsFile);
  const Setting binary = ReadSetting("SECTION", "Binary");
  const int32_t expected =
      platform::GetPrivateProfileInt("SECTION", "ChecksumBin", 0, kSettingsFile);
  std::printf("image: %s\n", image_path);
  if (binary.present && binary.text.size() > kLongestImagePath) {
    std::printf("  \"Binary\" has %zu characters; the station uses its first %zu\n",
                binary.text.size(), kLongestImagePath);
  }
  const ImageCheck image = ReadImage(image_path);
  switch (image.state) {
    case ImageCheck::kOk:
      std::printf("  %lld bytes, checksum %u, expected %d: %s\n", image.bytes, image.checksum,
                  expected,
                  static_cast<int32_t>(image.checksum) == expected ? "match" : "MISMATCH");
      if (static_cast<int32_t>(image.checksum) != expected) {
        std::printf("  the station shows \"Software Initialisation error !!!\"\n");
        starts = false;
      }
      break;
    case ImageCheck::kMissing:
      std::printf("  MISSING: the station shows \"Cannot open the file\"\n");
      starts = false;
      break;
    case ImageCheck::kNotRegular:
      std::printf("  NOT A REGULAR FILE: the station shows \"Cannot open the file\"\n");
      starts = false;
      break;
    case ImageCheck::kCannotOpen:
      std::printf("  CANNOT BE OPENED (%s): the station shows \"Cannot open the file\"\n",
                  image.error.c_str());
      starts = false;
      break;
    case ImageCheck::kCannotRead:
      std::printf(
          "  CANNOT BE READ TO ITS END (%s): the station shows \"Software "
          "Initialisation error !!!\"\n",
          image.error.c_str());
      starts = false;
      break;
  }
  if (image.state == ImageCheck::kOk && image.bytes < 119) {
    std::printf("  shorter than one block of 119 bytes: every run would end UPDATE NOK\n");
    runs = false;
  }

  // This month's serial and report file.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long long site = platform::GetPrivateProfileInt("INFO", "ProdSite", 0, kSettingsFile);
  const long long pc = platform::GetPrivateProfileInt("INFO", "PCnumber", 0, kSettingsFile);
  const long long counter = platform::GetPrivateProfileInt("INFO", "Counter", 0, kSettingsFile);
  const std::string serial = "DV" + std::to_string(site) + std::to_string(pc) +
                             std::to_string(local.tm_year) + std::to_string(local.tm_mon) +
                             std::to_string(counter);
  std::printf("next serial this month: %s (%zu characters of at most %zu)\n", serial.c_str(),
              serial.size(), kLongestSerial);
  if (serial.size() > kLongestSerial) {
    std::printf("  TOO LONG: every blank module would end WRITE NOK\n");
    runs = false;
  }
  if (counter == INT32_MAX) {
    std::printf("  the counter is at its largest value: every blank module would end WRITE NOK\n");
    runs = false;
  }
  std::printf("report file: RepOsm%lld%lld%d%d.txt in the station's working folder\n", site, pc,
              local.tm_year, local.tm_mon);

  // The journal, when this folder has one.
  struct stat st {};
  if (::stat(journal::kJournalFile, &st) == 0) {
    std::string error;
    auto j = OpenJournalFile(journal::kJournalFile, &error);
    if (!j) {
      std::printf("journal: %s cannot be read (%s)\n", journal::kJournalFile, error.c_str());
    } else if (const auto highest = j->HighestCounterUsed(&error); highest) {
      // Every serial given counts: stored, pending (a run cut short after its write) or unknown.
      std::printf("journal: the highest counter left by a given serial is %lld\n",
                  static_cast<long long>(*highest));
      if (counter < *highest) {
        std::printf(
            "  the counter %lld is BEHIND it (a restored or copied settings file): "
            "serials already given would be refused with WRITE NOK\n",
            counter);
        runs = false;
      }
      // The station's own rule: the exact serial text it would write next.
      if (const auto earlier = j->FindStoredSerial(serial, &error)) {
        std::printf("  the next serial %s was already given by run %lld: it would be refused\n",
                    serial.c_str(), static_cast<long long>(earlier->run_id));
        runs = false;
      }
    } else {
      std::printf("journal: no serial stored yet\n");
    }
  }

  // The adapter.
  const char* adapter = std::getenv("TALVANE_ADAPTER");
  if (adapter != nullptr && std::strncmp(adapter, "emulator:", 9) == 0) {
    std::printf("adapter: the emulated adapter of %s\n", adapter + 9);
  } else {
    const bool right = HoldsRawIo();
    std::printf("adapter: the ISA card; this process %s CAP_SYS_RAWIO, the right to its ports\n",
                right ? "holds" : "does not hold");
    char program[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    if (n > 0) {
      program[n] = '\0';
      std::string station = program;
      station = station.substr(0, station.rfind('/') + 1) + "brenvik";
      const bool has_caps = getxattr(station.c_str(), "security.capability", nullptr, 0) > 0;
      std::printf("  %s %s (setcap cap_sys_rawio+ep gives it the right)\n", station.c_str(),
                  has_caps ? "carries a file capability" : "carries no file capability");
    }
  }

  std::printf("would start: %s\n", starts ? "yes (READY on blue)" : "no");
  if (starts) std::printf("would run: %s\n", runs ? "yes" : "no, see above");
  return starts ? kFine : kFindings;
}

}  // namespace tool
