/*
 * Reads and writes the module's state file, a line-based text of "key = value" pairs with #
 * comments. ParseState starts from ModuleState defaults, applies each line in order, and stops at
 * the first bad line with an error of the form "line: key 'k': reason". UpdateStateText rewrites
 * chosen keys while keeping every other line. HexBytes writes identities in the form ParseHexBytes
 * reads back. ConfinedImagePath keeps the image file inside the state file's own folder.
 */
#include "emulator/state_file.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace emulator {

namespace {

// Spaces, tabs and carriage returns are trimmed, so files with CRLF line ends parse the same; an
// all-blank string becomes empty.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// The whole string must be consumed and not exceed limit. "0x340" gives 832, while "12abc", "-1"
// and a bare "0x" are rejected; "0x" stays base 10 and fails at the 'x'.
bool ParseUnsigned(const std::string& value, uint64_t limit, uint64_t* out) {
  if (value.empty()) return false;
  int base = 10;
  const char* begin = value.data();
  const char* end = begin + value.size();
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  uint64_t parsed = 0;
  auto [ptr, ec] = std::from_chars(begin, end, parsed, base);
  if (ec != std::errc() || ptr != end || parsed > limit) return false;
  *out = parsed;
  return true;
}

// Reads whitespace-separated two-digit hex words; "1" or "0A1" fails. An empty value yields an
// empty vector and succeeds.
bool ParseHexBytes(const std::string& value, std::vector<uint8_t>* out) {
  out->clear();
  std::istringstream in(value);
  std::string word;
  while (in >> word) {
    if (word.size() != 2) return false;
    uint8_t byte = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + 2, byte, 16);
    if (ec != std::errc() || ptr != word.data() + 2) return false;
    out->push_back(byte);
  }
  return true;
}

}  // namespace

std::optional<ModuleState> ParseState(const std::string& text, std::string* error) {
  ModuleState state;
  std::istringstream in(text);
  std::string raw;
  int line_number = 0;
  // line_number is captured by reference, so the message names the line being read at the moment
  // of failure.
  auto fail = [&](const std::string& key, const std::string& what) {
    *error = std::to_string(line_number) + ": key '" + key + "': " + what;
    return std::nullopt;
  };
  while (std::getline(in, raw)) {
    ++line_number;
    std::string line = Trim(raw);
    // Blank and comment lines are skipped but still counted, so error line numbers match the file.
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail(line, "expected 'key = value'");
    const std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    // A comment may follow the value.
    if (const auto hash = value.find('#'); hash != std::string::npos) {
      value = Trim(value.substr(0, hash));
    }
    uint64_t number = 0;
    // An empty value counts as 0; anything above 32 bits or not a whole number is rejected.
    auto count = [&](uint32_t* field) -> bool {
      if (value.empty()) {
        *field = 0;
        return true;
      }
      if (!ParseUnsigned(value, 0xFFFFFFFFu, &number)) return false;
      *field = static_cast<uint32_t>(number);
      return true;
    };
    if (key == "base") {
      if (!ParseUnsigned(value, 0xFFFF, &number) ||
          (number != 0x300 && number != 0x320 && number != 0x340 && number != 0x360 &&
           number != 0x380)) {
        return fail(key, "must be one of 0x300, 0x320, 0x340, 0x360, 0x380");
      }
      state.base = static_cast<uint16_t>(number);
    } else if (key == "present") {
      if (value == "yes") {
        state.present = true;
      } else if (value == "no") {
        state.present = false;
      } else {
        return fail(key, "must be yes or no");
      }
    } else if (key == "buffer_size") {
      // 0 is accepted here; no lower bound is enforced.
      if (!ParseUnsigned(value, 0xFFFF, &number)) return fail(key, "must be 0 to 65535");
      state.buffer_size = static_cast<uint32_t>(number);
    } else if (key == "identity") {
      // An empty value gives an empty identity, which the firmware answers with kSwNoIdentity.
      if (!ParseHexBytes(value, &state.identity) || state.identity.size() > 254) {
        return fail(key, "must be up to 254 hex bytes such as '01 09 44 56'");
      }
    } else if (key == "clock") {
      if (value == "real") {
        state.virtual_clock = false;
      } else if (value == "virtual") {
        state.virtual_clock = true;
      } else {
        return fail(key, "must be real or virtual");
      }
    } else if (key == "image_file") {
      // The name is kept as written, possibly empty; ConfinedImagePath is what restricts where it
      // may point.
      state.image_file = value;
    } else if (key == "image_bytes" || key == "image_blocks") {
      // An empty value stands for 0 here too.
      if (!ParseUnsigned(value.empty() ? "0" : value, UINT64_MAX, &number)) {
        return fail(key, "must be a number");
      }
      (key == "image_bytes" ? state.image_bytes : state.image_blocks) = number;
    } else if (key == "image_xor") {
      if (!ParseUnsigned(value.empty() ? "0" : value, 255, &number)) {
        return fail(key, "must be 0 to 255");
      }
      state.image_xor = static_cast<uint32_t>(number);
    } else {
      struct Counted {
        const char* name;
        uint32_t* field;
      };
      // The table lets every counter key share count's rule (empty means 0, up to 32 bits); a key
      // in neither the chain nor the table fails as unknown.
      const Counted counted[] = {
          {"busy_polls", &state.busy_polls},
          {"reply_polls", &state.reply_polls},
          {"fault_busy", &state.fault_busy},
          {"fault_write_error", &state.fault_write_error},
          {"fault_no_reply", &state.fault_no_reply},
          {"fault_refuse_block", &state.fault_refuse_block},
          {"fault_remove", &state.fault_remove},
          {"fault_identity_len1", &state.fault_identity_len1},
          {"fault_drop_reply", &state.fault_drop_reply},
          {"block_ms", &state.block_ms},
          {"identity_write_ms", &state.identity_write_ms},
      };
      bool known = false;
      for (const Counted& c : counted) {
        if (key == c.name) {
          known = true;
          if (!count(c.field)) return fail(key, "must be a whole number");
        }
      }
      if (!known) return fail(key, "unknown key");
    }
  }
  // Keys not in the file keep the ModuleState defaults, and a key repeated on a later line
  // overrides the earlier one.
  return state;
}

std::string DefaultStateText() {
  // The image, timing and image_xor keys are left out, so a fresh file keeps their defaults;
  // "identity =" parses to an empty identity.
  return "# Emulated common-interface module. Edit between two runs to insert another module.\n"
         "base = 0x340\n"
         "present = yes\n"
         "buffer_size = 1024\n"
         "identity =\n"
         "busy_polls = 0\n"
         "reply_polls = 0\n"
         "# Faults: the number of the request hit, counted from 1 after each reset (0: none).\n"
         "fault_busy = 0\n"
         "fault_write_error = 0\n"
         "fault_no_reply = 0\n"
         "fault_refuse_block = 0\n"
         "fault_remove = 0\n"
         "fault_identity_len1 = 0\n"
         "fault_drop_reply = 0\n"
         "clock = real\n";
}

// Every active line of a key is rewritten as "key = value", which drops any trailing comment on
// it; commented-out lines are left alone. Keys with no line are appended at the end, and every
// output line ends with a newline.
std::string UpdateStateText(const std::string& text,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  for (const auto& [key, value] : values) {
    bool found = false;
    for (std::string& line : lines) {
      const std::string trimmed = Trim(line);
      if (trimmed.empty() || trimmed[0] == '#') continue;
      const auto eq = trimmed.find('=');
      if (eq == std::string::npos || Trim(trimmed.substr(0, eq)) != key) continue;
      line = key + " = " + value;
      found = true;
    }
    if (!found) lines.push_back(key + " = " + value);
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Writes uppercase pairs separated by single spaces: {0x01, 0xAB} becomes "01 AB", which
// ParseHexBytes reads back.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buffer[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%02X", bytes[i]);
    if (i != 0) out += ' ';
    out += buffer;
  }
  return out;
}

namespace {

// "m.state" gives ".", "/m.state" gives "/", and "a/b/m.state" gives "a/b".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Symbolic links are resolved; a path that cannot be resolved, such as a missing folder, yields
// "".
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

}  // namespace

// With no image_file the name is the state path plus ".image"; a relative name is joined to the
// state file's folder, and an absolute one is used as it stands. The path is accepted only when
// its resolved parent equals the resolved state folder, so "sub/x" or "../x" is refused. The
// returned path is the unresolved one, such as "/s/img" for state "/s/m.state" and image_file
// "img".
std::optional<std::string> ConfinedImagePath(const std::string& state_path,
                                             const std::string& image_file) {
  const std::string folder = DirectoryOf(state_path);
  const std::string wanted = image_file.empty()
                                 ? state_path + ".image"
                                 : (image_file[0] == '/' ? image_file : folder + "/" + image_file);
  const std::string name = wanted.substr(wanted.rfind('/') + 1);
  // name is empty when the wanted path ends in a slash.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string home = Resolved(folder);
  const std::string parent = Resolved(DirectoryOf(wanted));
  // The empty check keeps two unresolvable folders, both "", from counting as equal.
  if (home.empty() || parent != home) return std::nullopt;
  return wanted;
}

}  // namespace emulator
