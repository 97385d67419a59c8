// Settings files of any content: reads never fail, and a write followed by a read of the same
// key gives the value back while other keys keep theirs. One in two inputs also makes the file
// unusable through the file layer's fault seam (it cannot be opened, a read fails midway, it is
// no regular file, it is far too large): then every read yields its default and says so, and
// the write is refused with the file left byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_io.h"
#include "platform/profile.h"

namespace {

std::filesystem::path g_file;

// A name from the fuzzer: 1 to 6 characters of a small alphabet, case mixed.
std::string Name(const uint8_t*& p, const uint8_t* end) {
  static const char kAlphabet[] = "abAB_1";
  std::string name;
  const size_t n = p < end ? 1 + *p++ % 6 : 1;
  for (size_t i = 0; i < n; ++i) name += kAlphabet[(p < end ? *p++ : 0) % 6];
  return name;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int g_reads = 0;

// The faults, chosen by the input's first byte.
void InjectFault(uint8_t choice) {
  platform::ResetFileOps();
  auto& f = platform::Files();
  switch (choice % 8) {
    case 4:
      f.open = [](const char*, int, mode_t) {
        errno = EIO;
        return -1;
      };
      break;
    case 5:
      g_reads = 0;
      f.read = [](int fd, void* d, size_t n) -> ssize_t {
        // A few bytes come, then the disk fails (at once for an empty file).
        if (g_reads++ == 0) {
          const ssize_t r = ::read(fd, d, n < 7 ? n : 7);
          if (r > 0) return r;
        }
        errno = EIO;
        return -1;
      };
      break;
    case 6:
      f.fstat = [](int fd, struct stat* st) {
        const int r = ::fstat(fd, st);
        st->st_mode = (st->st_mode & ~S_IFMT) | S_IFIFO;
        return r;
      };
      break;
    case 7:
      f.fstat = [](int fd, struct stat* st) {
        const int r = ::fstat(fd, st);
        st->st_size = 20 << 20;
        return r;
      };
      break;
    default:
      break;
  }
}

std::string FileBytes() {
  std::ifstream in(g_file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Read(const std::string& section, const std::string& key) {
  char buffer[512];
  platform::GetPrivateProfileString(section.c_str(), key.c_str(), "\x01missing", buffer,
                                    sizeof buffer, g_file.c_str());
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_file.empty()) {
    g_file = std::filesystem::temp_directory_path() /
             ("brenvik-fuzz-profile-" + std::to_string(getpid()) + ".ini");
  }
  // The first 24 bytes choose the names and the value; the rest is the file.
  const uint8_t* p = data;
  const uint8_t* header_end = data + (size < 24 ? size : 24);
  const std::string section = Name(p, header_end), key = Name(p, header_end);
  std::string others[3][2];
  for (auto& other : others) {
    other[0] = Name(p, header_end);
    other[1] = Name(p, header_end);
  }
  std::string value;
  while (p < header_end) {
    const char c = static_cast<char>(' ' + 1 + *p++ % 94);  // printable, no blank
    if (c != '"' && c != '\'') value += c;
  }
  std::ofstream(g_file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(header_end),
             static_cast<std::streamsize>(data + size - header_end));

  if (size > 0 && data[0] % 8 >= 4) {
    InjectFault(data[0]);
    const std::string on_disk = FileBytes();
    if (Read(section, key) != "\x01missing" || !platform::LastProfileReadFailed()) std::abort();
    if (platform::GetPrivateProfileInt(section.c_str(), key.c_str(), 7, g_file.c_str()) != 7 ||
        !platform::LastProfileReadFailed()) {
      std::abort();
    }
    if (platform::WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(),
                                            g_file.c_str())) {
      std::abort();
    }
    platform::ResetFileOps();
    if (FileBytes() != on_disk) std::abort();
    return 0;
  }

  std::string before[3];
  for (int i = 0; i < 3; ++i) before[i] = Read(others[i][0], others[i][1]);
  platform::GetPrivateProfileInt(section.c_str(), key.c_str(), 7, g_file.c_str());

  if (!platform::WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(),
                                           g_file.c_str())) {
    std::abort();
  }
  if (Read(section, key) != value) std::abort();
  for (int i = 0; i < 3; ++i) {
    if (SameName(others[i][0], section) && SameName(others[i][1], key)) continue;
    if (Read(others[i][0], others[i][1]) != before[i]) std::abort();
  }
  return 0;
}
