/*
 * Implements the INI-style settings functions on top of the file layer. Every read goes through
 * ReadRegularFile, and the text is split into lines that small helpers classify as section
 * headers, comments or key lines. Find locates the first matching section and key regardless of
 * case. Get calls go through Lookup, which records for this thread whether an existing file could
 * not be read, so LastProfileReadFailed must be asked right after the Get call it concerns. Writes
 * read the whole file, edit the line vector, and hand the CR LF joined text to
 * ReplaceFileAtomically; ProfileLock serialises read-modify-write cycles with an flock on a .lock
 * file beside the resolved target.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "files/files.h"

namespace files {

namespace {

// Strips only spaces and tabs: "  a=b\t" gives "a=b", and a line of blanks gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Folds only ASCII A-Z, so "Port" matches "PORT", but other bytes must be identical.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Thread-local so that Get calls on other threads cannot overwrite the answer this thread is about
// to ask for.
thread_local bool t_last_read_failed = false;

// Lines of a text, split at CR LF, CR or LF.
std::vector<std::string> SplitLines(const std::string& text) {
  // CR LF counts as one break, so "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an
  // empty line.
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // No empty line is added after a final break, so writing every line back with CR LF keeps the
  // line count stable.
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// Lines of the file. A missing file has none; a file that exists but cannot be read gives
// nothing at all, so that it is never taken for an empty one.
std::optional<std::vector<std::string>> ReadLines(const std::string& path) {
  const FileContent file = ReadRegularFile(path);
  // A missing file yields empty bytes and so no lines; only kUnreadable becomes nullopt.
  if (file.status == ReadStatus::kUnreadable) return std::nullopt;
  return SplitLines(file.bytes);
}

// A section header's name, when the line is one.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  // Anything after the first ']' is ignored: "[ Main ] x" names "Main". "[abc" has no ']' and is
  // no header.
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
  line = Trim(line);
  return !line.empty() && line.front() == ';';
}

// The key of a key=value line.
std::optional<std::string_view> KeyName(std::string_view line) {
  // Headers and comments are ruled out first, so "[a=b]" stays a section and ";a=b" a comment.
  if (IsComment(line) || SectionName(line)) return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(0, eq));
}

std::string ValueOf(std::string_view line) {
  // Called only on lines KeyName accepted, so '=' is present. One matching pair of quotes is
  // removed: "\"x\"" gives x, while "'x\"" is kept whole.
  std::string_view value = Trim(line.substr(line.find('=') + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

struct Location {
  std::optional<size_t> section;  // index of the section's header line
  std::optional<size_t> key;      // index of the key's line
  // New keys are inserted here, after the last real entry and before any trailing blanks or
  // comments. For a header at 0, a key at 1 and a blank at 2, section_end is 2.
  size_t section_end = 0;         // one past the section's last line that is not blank or a comment
};

Location Find(const std::vector<std::string>& lines, std::string_view section,
              std::string_view key) {
  Location where;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionName(lines[i]);
    if (!name) continue;
    if (!SameName(*name, section)) continue;
    where.section = i;
    where.section_end = i + 1;
    // The scan stops at the next header; with duplicate keys the first one is kept.
    for (size_t j = i + 1; j < lines.size() && !SectionName(lines[j]); ++j) {
      if (!Trim(lines[j]).empty() && !IsComment(lines[j])) where.section_end = j + 1;
      const auto k = KeyName(lines[j]);
      if (k && !where.key && SameName(*k, key)) where.key = j;
    }
    break;  // the first section of that name wins
  }
  return where;
}

std::optional<std::string> Lookup(const char* section, const char* key, const char* file) {
  // Cleared first, so that a call with null arguments or a successful read leaves no stale failure
  // behind.
  t_last_read_failed = false;
  if (section == nullptr || key == nullptr || file == nullptr) return std::nullopt;
  const auto lines = ReadLines(ProfilePath(file));
  if (!lines) {
    t_last_read_failed = true;
    return std::nullopt;
  }
  const Location where = Find(*lines, section, key);
  if (!where.key) return std::nullopt;
  return ValueOf((*lines)[*where.key]);
}

// Creates the profile directory and its parents when missing.
bool MakeProfileDirectory() {
  const std::string dir = ProfileDirectory();
  // Makes each prefix in turn: "/h/u/.config/brenvik" gives "/h", "/h/u", and so on. Starting at
  // index 1 skips the root slash. EEXIST counts as success.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return true;
}

}  // namespace

std::string ProfileDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.config";
  }
  return base + "/brenvik";
}

std::string ProfilePath(const char* file) {
  // Any slash means the name is used as given, relative to the working directory.
  if (std::strchr(file, '/') != nullptr) return file;
  return ProfileDirectory() + "/" + file;
}

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                                 char* destination, uint32_t size, const char* file) {
  if (destination == nullptr || size == 0) return 0;
  const auto value = Lookup(section, key, file);
  const std::string text = value ? *value : (default_value != nullptr ? default_value : "");
  // The copy is capped at size-1 characters: with size 4, "hello" becomes "hel" and 3 is returned.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
  return static_cast<uint32_t>(n);
}

int32_t GetPrivateProfileInt(const char* section, const char* key, int32_t default_value,
                             const char* file) {
  const auto value = Lookup(section, key, file);
  if (!value) return default_value;
  size_t i = 0;
  bool negative = false;
  if (i < value->size() && ((*value)[i] == '-' || (*value)[i] == '+')) {
    negative = (*value)[i] == '-';
    ++i;
  }
  // Accumulated in 64 bits and held within the 32-bit range: no overflow however long.
  int64_t magnitude = 0;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + ((*value)[i] - '0');
    // The cap at 2^31 lets "-2147483648" and longer negative values land exactly on INT32_MIN; the
    // positive side is clamped below.
    if (magnitude > 2147483648LL) magnitude = 2147483648LL;
  }
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(signed_value);
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
  // A null section or file is rejected by WritePrivateProfileValues.
  if (key == nullptr || value == nullptr) return false;
  return WritePrivateProfileValues(section, {{key, value}}, file);
}

bool WritePrivateProfileValues(const char* section,
                               const std::vector<std::pair<std::string, std::string>>& values,
                               const char* file) {
  if (section == nullptr || file == nullptr) return false;
  // A line break inside a name or value would forge lines of its own.
  if (std::strpbrk(section, "\r\n") != nullptr) return false;
  for (const auto& [key, value] : values) {
    if (key.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return false;
    }
  }
  const std::string path = ProfilePath(file);
  // The profile directory is created only for bare names; for a path with a slash, its folder must
  // already exist.
  if (std::strchr(file, '/') == nullptr && !MakeProfileDirectory()) return false;
  // A file that exists but cannot be read is never rebuilt from nothing.
  const auto read = ReadLines(path);
  if (!read) return false;
  std::vector<std::string> lines = *read;
  for (const auto& [key, value] : values) {
    // Find is run again for each key because an earlier insertion shifts the line indices.
    const Location where = Find(lines, section, key);
    if (where.key) {
      const std::string& line = lines[*where.key];
      // The key keeps its existing spelling and case. Blanks around '=' and any quotes are
      // dropped, and the value is written exactly as given.
      const std::string name(Trim(std::string_view(line).substr(0, line.find('='))));
      lines[*where.key] = name + "=" + value;
    } else if (where.section) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(where.section_end),
                   key + "=" + value);
    } else {
      // A new section is appended at the end of the file with no blank line before it.
      lines.push_back(std::string("[") + section + "]");
      lines.push_back(key + "=" + value);
    }
  }
  std::string content;
  for (const std::string& line : lines) content += line + "\r\n";
  // The default options write through a symbolic link and keep the existing file's mode.
  return ReplaceFileAtomically(path, content).written;
}

std::vector<ProfileLine> ProfileLines(const std::string& content) {
  std::vector<ProfileLine> out;
  const std::vector<std::string> lines = SplitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    ProfileLine line;
    line.number = i + 1;
    if (Trim(lines[i]).empty()) {
      line.kind = ProfileLine::kBlank;
    } else if (IsComment(lines[i])) {
      line.kind = ProfileLine::kComment;
    } else if (const auto section = SectionName(lines[i])) {
      line.kind = ProfileLine::kSection;
      line.name = std::string(*section);
    } else if (const auto key = KeyName(lines[i])) {
      line.kind = ProfileLine::kKey;
      line.name = std::string(*key);
      line.value = ValueOf(lines[i]);
    } else {
      line.kind = ProfileLine::kUnreadable;
    }
    out.push_back(std::move(line));
  }
  return out;
}

bool LastProfileReadFailed() { return t_last_read_failed; }

ProfileLock::ProfileLock(const char* file, int timeout_ms) {
  if (file == nullptr) return;
  if (std::strchr(file, '/') == nullptr && !MakeProfileDirectory()) return;
  // Beside the file a write really changes, so every link to one settings file shares one lock.
  const std::string target = WriteTarget(ProfilePath(file));
  if (target.empty()) return;
  UniqueFd fd = OpenOrCreateRegular(target + ".lock", 0644, O_RDWR);
  // fd_ stays empty when the open fails or the wait times out, and held() then reports false.
  if (fd && LockExclusive(fd.get(), timeout_ms)) fd_ = std::move(fd);
}

ProfileLock::~ProfileLock() {
  // Unlocks explicitly; fd_'s destructor then closes the descriptor, which would release the lock
  // anyway.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace files
