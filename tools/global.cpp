// What every subcommand shares from the command line: how much it says, and the adapter.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "driver/driver.h"
#include "tools/tool.h"

namespace tool {

namespace {

// One level for the whole process: set from the command line through SetVerbosity, and read by
// Note and Detail on every call.
Verbosity g_verbosity = Verbosity::kNormal;

}  // namespace

void SetVerbosity(Verbosity verbosity) { g_verbosity = verbosity; }
Verbosity CurrentVerbosity() { return g_verbosity; }

// Silenced only by kQuiet. It writes to standard output and adds the newline itself.
void Note(const char* format, ...) {
  if (g_verbosity == Verbosity::kQuiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
}

// Printed only at kVerbose, on standard error with the tool's prefix, so it never mixes into a
// listing on standard output.
void Detail(const char* format, ...) {
  if (g_verbosity != Verbosity::kVerbose) return;
  va_list args;
  va_start(args, format);
  std::fputs("brenvik-tool: ", stderr);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// Accepts "hardware", "emulator:" with a non-empty path, or a base with or without "hardware@". A
// base is normalized to "hardware@0x%03lx", so "hardware@832" and "0X340" both give
// "hardware@0x340" if 0x340 is one of talvane::kCandidateBases.
std::optional<std::string> AdapterValue(const std::string& given) {
  if (given == "hardware") return given;
  if (given.rfind("emulator:", 0) == 0) {
    if (given.size() == 9) return std::nullopt;
    return given;
  }
  const std::string base = given.rfind("hardware@", 0) == 0 ? given.substr(9) : given;
  // Only hex digits and x pass, so signs and spaces that strtoul would otherwise skip or accept
  // are refused first.
  if (base.empty() || base.find_first_not_of("0123456789abcdefABCDEFxX") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(base.c_str(), &end, 0);
  if (end == base.c_str() || *end != '\0') return std::nullopt;
  for (const unsigned long candidate : talvane::kCandidateBases) {
    if (value == candidate) {
      char text[32];
      std::snprintf(text, sizeof text, "hardware@0x%03lx", value);
      return std::string(text);
    }
  }
  return std::nullopt;
}

std::optional<std::string> StationAdapterValue(const std::string& given) {
  const bool prefixed =
      given == "hardware" || given.rfind("hardware@", 0) == 0 || given.rfind("emulator:", 0) == 0;
  // A bare base such as "0x340" is refused here; only a prefixed form goes on to AdapterValue.
  if (!prefixed) return std::nullopt;
  return AdapterValue(given);
}

}  // namespace tool
