// check: whether the station would start and run, and why not. Gathered into CheckFacts,
// judged by JudgeCheck (no files, no clock), printed from both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "production/production.h"
#include "tools/cmd_probe.h"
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

  // The settings file's lines the station reads otherwise than they stand, or not at all.
  struct Line {
    size_t number = 0;       // from 1
    std::string text;        // printable: "Countr in [INFO]", "[INFO] Counter = abc", "[INF0]"
    std::string suggestion;  // a known name one edit away, "" for none
    std::string read_as;     // a number's value as the station reads it
  };
  struct Lines {
    bool nothing_known = false;  // lines stand in the file, but no section or key it knows
    std::vector<Line> unknown_sections, unknown_keys;
    std::vector<Line> misread;  // numbers read as another value than they stand
    std::vector<Line> ignored;  // never read: text says why
    std::vector<size_t> unreadable;
  } lines;
  std::string registry_refusal;  // the box the [REGISTRY] section makes at start-up, if any

  struct Adapter {
    std::string value;  // TALVANE_ADAPTER as set ("hardware" when unset or empty)
    // hardware: probed at every base; hardware@BASE: that base only; emulator:PATH.
    enum class Kind { kProbing, kPinned, kEmulated, kUnknown } kind = Kind::kProbing;
    unsigned base = 0;     // kPinned
    std::string emulator;  // kEmulated: the emulated adapter's state file
    // kEmulated: the state file as the emulation would read it, looked at without creating it.
    enum class StateFile { kUsable, kMissing, kUnusable } state_file = StateFile::kUsable;
    std::string state_error;     // kUnusable: why
    bool module_present = true;  // what the usable state file says
    uint32_t buffer_size = 0;    // the buffer the emulated module offers; 0 unknown
    bool raw_io = false;         // this process holds CAP_SYS_RAWIO (effective or permitted)
    bool raw_io_known = true;
    std::string station;  // the station program beside the tool; empty when unknown
    bool station_capability = false;
    // The read-only probe (no reset, no write): the five bases' registers.
    bool probed = false;
    std::vector<ProbeReading> readings;
    unsigned accepted = 0;             // the base the station's probe would take; 0 none
    std::vector<std::string> notices;  // what the driver said meanwhile
    // The adapter locks, looked at without taking them.
    std::string lock_folder;
    std::string lock_folder_problem;  // why the folder cannot hold them; "" when it can
    struct Held {
      std::string adapter;
      long holder = 0;
    };
    std::vector<Held> held;  // adapters of this selection another process holds
  } adapter;

  // What a run writes, tried as this user without changing it: "" when it can be written,
  // else why not.
  struct Writable {
    std::string path;
    std::string error;
  };
  Writable settings_write, settings_lock, report_write, journal_write;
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
  kJournalUnusable,     // a journal stands but cannot be opened: runs go on without it
  kRegistryRefused,     // the [REGISTRY] section stops the start with a box
  // The settings file's lines.
  kNothingKnown,  // no section or key the station knows
  kUnknownSection,
  kUnknownKey,
  kValueMisread,  // a number read as another value than it stands
  kLinesIgnored,  // a repeated section or key, a key outside any section
  kUnreadableLines,
  // The adapter.
  kAdapterUnknown,  // TALVANE_ADAPTER names no adapter: every run RESET NOK
  kStateFileMissing,
  kStateFileUnusable,  // not a regular file, unreadable or malformed: the adapter is absent
  kNoModuleAnswers,    // the probe found no module
  kModuleTooSmall,     // the emulated module offers less than a full block frame
  kLockFolderUnusable,
  kAdapterInUse,
  // What a run writes.
  kSettingsNotWritable,
  kSettingsLockNotWritable,
  kReportNotWritable,
  kJournalNotWritable,
};

// 0 only with no finding: the window starts blue and a run can store, log and download.
struct CheckVerdict {
  std::vector<CheckFinding> findings;
  bool starts = true;  // READY on blue
  bool runs = true;    // a run can take a serial, write it, log it and download the image
  int status = 0;
  bool Has(CheckFinding f) const;
};

// The serial the station writes next (the production rule): DV, site, PC, year and month as
// struct tm counts them, and the counter, each in decimal.
std::string NextSerial(long long site, long long pc, int year, int month, long long counter);

CheckVerdict JudgeCheck(const CheckFacts& facts);

}  // namespace tool
