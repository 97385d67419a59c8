// check: whether the station would start and run, and why not. Gathered into CheckFacts,
// judged by JudgeCheck (no files, no clock), printed from both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "production/production.h"
#include "tools/station_files.h"

namespace tool {

struct CheckFacts {
  std::string settings_path;
  bool xdg_config_home = false;  // the settings folder comes from XDG_CONFIG_HOME
  enum class Settings { kRead, kMissing, kUnreadable } settings = Settings::kRead;

  // The keys as the file has them (or their defaults), in the order they are shown.
  struct Key {
    std::string section, key, fallback;
    bool present = false;
    std::string text;
  };
  std::vector<Key> keys;

  std::string image_path;         // Binary as the station reads it: its first 49 characters
  bool binary_present = false;    // Binary stands in the file
  size_t binary_length = 0;       // Binary's whole length in the file
  int32_t expected_checksum = 0;  // ChecksumBin as the station reads it
  ImageCheck image;

  long long site = 0, pc = 0, counter = 0;
  int year = 0, month = 0;  // this month, as struct tm counts them
  std::string serial;       // the next serial this month
  std::string report_file;  // this month's report file, in the working folder

  struct Journal {
    bool present = false;  // the working folder has a journal
    bool opened = false;
    std::string error;               // why it could not be opened
    std::optional<int64_t> highest;  // the highest counter of a given serial, for recovery
    // What it says of the next serial (no journal to ask when it is absent or unusable: the
    // station then runs without it, guarded by the report file).
    production::JournalSays next;
  } journal;
  // The duplicate guard's answer for the next serial (asked only of a serial that can be given).
  bool guard_asked = false;
  std::optional<production::Refusal> guard;

  struct Adapter {
    bool emulated = false;
    std::string emulator;  // the emulated adapter's state file
    bool raw_io = false;   // this process holds CAP_SYS_RAWIO (effective or permitted)
    bool raw_io_known = true;
    std::string station;  // the station program beside the tool; empty when unknown
    bool station_capability = false;
  } adapter;
};

enum class CheckFinding {
  kSettingsUnreadable,
  kBinaryCut,  // Binary is longer than the station reads (it uses the start)
  kChecksumMismatch,
  kImageMissing,
  kImageNotRegular,
  kImageCannotOpen,
  kImageCannotRead,
  kImageShort,  // shorter than one block
  kSerialTooLong,
  kCounterAtLargest,
  kSerialAlreadyGiven,  // the guard finds the next serial given: refused
  kSerialUnchecked,     // the guard cannot tell: refused too
};

struct CheckVerdict {
  std::vector<CheckFinding> findings;
  bool starts = true;
  bool runs = true;
  int status = 0;
  bool Has(CheckFinding f) const;
};

// The serial the station writes next (the production rule): DV, site, PC, year and month as
// struct tm counts them, and the counter, each in decimal.
std::string NextSerial(long long site, long long pc, int year, int month, long long counter);

CheckVerdict JudgeCheck(const CheckFacts& facts);

}  // namespace tool
