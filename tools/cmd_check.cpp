// check: the settings file, the image, this month's serial, the journal and the adapter, and
// what the station would make of them.
#include "tools/cmd_check.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "driver/driver.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "production/production.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

bool CheckVerdict::Has(CheckFinding f) const {
  return std::find(findings.begin(), findings.end(), f) != findings.end();
}

std::string NextSerial(long long site, long long pc, int year, int month, long long counter) {
  std::tm when{};
  when.tm_year = year;
  when.tm_mon = month;
  return production::SerialText(site, pc, when, counter);
}

namespace {

// What the image check met, when the station would not start on it.
CheckFinding ImageFinding(ImageCheck::State state) {
  switch (state) {
    case ImageCheck::kMissing:
      return CheckFinding::kImageMissing;
    case ImageCheck::kNotRegular:
      return CheckFinding::kImageNotRegular;
    case ImageCheck::kCannotOpen:
      return CheckFinding::kImageCannotOpen;
    case ImageCheck::kCannotRead:
      return CheckFinding::kImageCannotRead;
    case ImageCheck::kOk:
      break;
  }
  return CheckFinding::kChecksumMismatch;
}

// Whether it starts is the window's own verdict (the adapter's claim aside).
bool Starts(const CheckFacts& f) {
  production::StartupFacts startup;
  startup.image_path = f.image_path;
  startup.binary_length = f.binary_length;
  startup.checksum_expected = f.expected_checksum;
  startup.image = f.image;
  return production::JudgeStartup(startup, nullptr, "").stop == production::StartupVerdict::kReady;
}

// What stops every run: an image shorter than a block; the next serial as the run would take
// it, or else the guard's question of its exact text.
std::vector<CheckFinding> RunStoppers(const CheckFacts& f) {
  std::vector<CheckFinding> stoppers;
  if (f.image.state == ImageCheck::kOk && f.image.bytes < kBlockBytes) {
    stoppers.push_back(CheckFinding::kImageShort);
  }
  switch (production::JudgeSerial(static_cast<int32_t>(f.counter), f.serial)) {
    case production::AllocateResult::kCounterExhausted:
      stoppers.push_back(CheckFinding::kCounterAtLargest);
      break;
    case production::AllocateResult::kSerialTooLong:
      stoppers.push_back(CheckFinding::kSerialTooLong);
      break;
    case production::AllocateResult::kAllocated:
    case production::AllocateResult::kCounterNotWritten:
      if (f.guard) {
        stoppers.push_back(f.guard->reason == production::Refusal::kGiven
                               ? CheckFinding::kSerialAlreadyGiven
                               : CheckFinding::kSerialUnchecked);
      }
      break;
  }
  return stoppers;
}

}  // namespace

CheckVerdict JudgeCheck(const CheckFacts& f) {
  CheckVerdict v;
  if (f.settings == CheckFacts::Settings::kUnreadable) {
    v.findings.push_back(CheckFinding::kSettingsUnreadable);
    v.starts = v.runs = false;
    v.status = kFindings;
    return v;
  }
  if (f.binary_present && f.binary_length > kLongestImagePath) {
    v.findings.push_back(CheckFinding::kBinaryCut);
  }
  if (!Starts(f)) {
    v.findings.push_back(ImageFinding(f.image.state));
    v.starts = false;
  }
  for (const CheckFinding stopper : RunStoppers(f)) {
    v.findings.push_back(stopper);
    v.runs = false;
  }
  v.status = v.starts ? kFine : kFindings;
  return v;
}

namespace {

// A key's value as the station reads it, and whether it came from the file.
CheckFacts::Key ReadKey(const char* section, const char* key, const char* fallback) {
  CheckFacts::Key k{section, key, fallback, false, ""};
  char marker[] = "\x01";
  char value[4096];
  platform::GetPrivateProfileString(section, key, marker, value, sizeof value, kSettingsFile);
  if (std::strcmp(value, marker) != 0) {
    k.present = true;
    k.text = value;
  }
  return k;
}

CheckFacts::Journal GatherJournal(const std::string& serial) {
  CheckFacts::Journal facts;
  facts.next.status = production::JournalSays::kNoJournal;
  struct stat st {};
  if (::stat(journal::kJournalFile, &st) != 0) return facts;
  facts.present = true;
  auto j = OpenJournalFile(journal::kJournalFile);
  if (!j) {
    facts.error = j.error();
    return facts;
  }
  facts.opened = true;
  std::string error;
  facts.highest = (*j)->HighestCounterUsed(&error);
  error.clear();
  const auto earlier = (*j)->FindStoredSerial(serial, &error);
  if (earlier) {
    facts.next.status = production::JournalSays::kGiven;
    facts.next.run_id = earlier->run_id;
    facts.next.given_at = earlier->given_at;
  } else if (!error.empty()) {
    facts.next.status = production::JournalSays::kCannotTell;
    facts.next.error = error;
  } else {
    facts.next.status = production::JournalSays::kClear;
  }
  return facts;
}

CheckFacts::Adapter GatherAdapter() {
  CheckFacts::Adapter facts;
  const char* adapter = std::getenv("TALVANE_ADAPTER");
  if (adapter != nullptr && std::strncmp(adapter, "emulator:", 9) == 0) {
    facts.emulated = true;
    facts.emulator = adapter + 9;
    return facts;
  }
  const std::optional<bool> raw_io = talvane::HoldsRawIo();
  facts.raw_io_known = raw_io.has_value();
  facts.raw_io = raw_io.value_or(false);
  char program[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  if (n > 0) {
    program[n] = '\0';
    const std::string self = program;
    facts.station = self.substr(0, self.rfind('/') + 1) + "brenvik";
    facts.station_capability =
        getxattr(facts.station.c_str(), "security.capability", nullptr, 0) > 0;
  }
  return facts;
}

CheckFacts GatherCheck() {
  CheckFacts f;
  f.settings_path = platform::ProfilePath(kSettingsFile);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  f.xdg_config_home = xdg != nullptr && xdg[0] != '\0';
  const platform::FileContent content = platform::ReadRegularFile(f.settings_path);
  if (content.status == platform::ReadStatus::kMissing) {
    f.settings = CheckFacts::Settings::kMissing;
  } else if (content.status == platform::ReadStatus::kUnreadable) {
    f.settings = CheckFacts::Settings::kUnreadable;
    return f;
  }
  f.keys = {ReadKey(production::kImageSection, production::kBinaryKey, production::kNoImage),
            ReadKey(production::kImageSection, production::kChecksumKey, "0"),
            ReadKey(production::kInfoSection, production::kSiteKey, "0"),
            ReadKey(production::kInfoSection, production::kPcKey, "0"),
            ReadKey(production::kInfoSection, production::kCounterKey, "0"),
            ReadKey(production::kInfoSection, production::kMonthKey, "0")};

  // The settings and the image, as the window reads them when it opens.
  const production::StartupFacts startup = production::GatherStartup();
  if (startup.settings_unreadable) {
    f.settings = CheckFacts::Settings::kUnreadable;
    return f;
  }
  f.image_path = startup.image_path;
  f.binary_present = f.keys[0].present;
  f.binary_length = startup.binary_length;
  f.expected_checksum = startup.checksum_expected;
  f.image = startup.image;

  // This month's serial, as a run now would take it.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const production::NextSerial next = production::PeekSerial(local);
  f.year = local.tm_year;
  f.month = local.tm_mon;
  f.site = next.site;
  f.pc = next.pc;
  f.counter = next.counter;
  f.serial = next.serial;
  f.report_file = next.report_file;

  f.journal = GatherJournal(f.serial);
  if (next.verdict == production::AllocateResult::kAllocated) {
    production::ReportIndex reports;
    f.guard_asked = true;
    f.guard = production::RefuseGivenSerial(f.serial, f.report_file, f.journal.next, reports);
  }
  f.adapter = GatherAdapter();
  return f;
}

void PrintImage(const CheckFacts& f, const CheckVerdict& v) {
  std::printf("image: %s\n", f.image_path.c_str());
  if (v.Has(CheckFinding::kBinaryCut)) {
    std::printf("  \"Binary\" has %zu characters; the station uses its first %zu\n",
                f.binary_length, kLongestImagePath);
  }
  const char* error = f.image.error.c_str();
  switch (f.image.state) {
    case ImageCheck::kOk:
      std::printf("  %lld bytes, checksum %u, expected %d: %s\n", f.image.bytes, f.image.checksum,
                  f.expected_checksum,
                  v.Has(CheckFinding::kChecksumMismatch) ? "MISMATCH" : "match");
      if (v.Has(CheckFinding::kChecksumMismatch)) {
        std::printf("  the station shows \"Software Initialisation error !!!\"\n");
      }
      break;
    case ImageCheck::kMissing:
      std::printf("  MISSING: the station shows \"Cannot open the file\"\n");
      break;
    case ImageCheck::kNotRegular:
      std::printf("  NOT A REGULAR FILE: the station shows \"Cannot open the file\"\n");
      break;
    case ImageCheck::kCannotOpen:
      std::printf("  CANNOT BE OPENED (%s): the station shows \"Cannot open the file\"\n", error);
      break;
    case ImageCheck::kCannotRead:
      std::printf(
          "  CANNOT BE READ TO ITS END (%s): the station shows \"Software "
          "Initialisation error !!!\"\n",
          error);
      break;
  }
  if (v.Has(CheckFinding::kImageShort)) {
    std::printf("  shorter than one block of 119 bytes: every run would end UPDATE NOK\n");
  }
}

void PrintSerial(const CheckFacts& f, const CheckVerdict& v) {
  std::printf("next serial this month: %s (%zu characters of at most %zu)\n", f.serial.c_str(),
              f.serial.size(), kLongestSerial);
  if (v.Has(CheckFinding::kSerialTooLong)) {
    std::printf("  TOO LONG: every blank module would end WRITE NOK\n");
  }
  if (v.Has(CheckFinding::kCounterAtLargest)) {
    std::printf("  the counter is at its largest value: every blank module would end WRITE NOK\n");
  }
  std::printf("report file: %s in the station's working folder\n", f.report_file.c_str());
}

void PrintJournal(const CheckFacts& f) {
  const CheckFacts::Journal& j = f.journal;
  if (!j.present) {
    std::printf("journal: none in this folder (the report file alone guards the serials)\n");
  } else if (!j.opened) {
    std::printf("journal: %s cannot be read (%s): the station runs without it\n",
                journal::kJournalFile, j.error.c_str());
  } else if (j.highest) {
    // For recovery: past every serial given here, over every site, PC and month.
    std::printf("journal: the highest counter left by a given serial is %lld\n",
                static_cast<long long>(*j.highest));
  } else {
    std::printf("journal: no serial stored yet\n");
  }
}

// The guard's answer for the next serial: the exact text, in the journal and the report file.
void PrintGuard(const CheckFacts& f, const CheckVerdict& v) {
  if (v.Has(CheckFinding::kSerialAlreadyGiven) || v.Has(CheckFinding::kSerialUnchecked)) {
    std::printf(
        "  the next serial %s would be refused (%s): every blank module would end "
        "WRITE NOK with the box\n    \"%s\"\n",
        f.serial.c_str(), f.guard->result.c_str(), f.guard->box.c_str());
  } else if (f.guard_asked) {
    std::printf("  the next serial %s is given neither in the journal nor in the report file\n",
                f.serial.c_str());
  }
}

void PrintAdapter(const CheckFacts& f) {
  const CheckFacts::Adapter& a = f.adapter;
  if (a.emulated) {
    std::printf("adapter: the emulated adapter of %s\n", a.emulator.c_str());
    return;
  }
  std::printf("adapter: the ISA card; this process %s CAP_SYS_RAWIO, the right to its ports\n",
              !a.raw_io_known ? "cannot tell whether it holds"
              : a.raw_io      ? "holds"
                              : "does not hold");
  if (!a.station.empty()) {
    std::printf("  %s %s (setcap cap_sys_rawio+ep gives it the right)\n", a.station.c_str(),
                a.station_capability ? "carries a file capability" : "carries no file capability");
  }
}

void PrintCheck(const CheckFacts& f, const CheckVerdict& v) {
  std::printf("settings file: %s (%s)\n", f.settings_path.c_str(),
              f.xdg_config_home ? "$XDG_CONFIG_HOME/brenvik"
                                : "$HOME/.config/brenvik: XDG_CONFIG_HOME unset");
  if (f.settings == CheckFacts::Settings::kMissing) {
    std::printf("  missing: every key reads as its default\n");
  } else if (v.Has(CheckFinding::kSettingsUnreadable)) {
    std::printf(
        "  CANNOT BE READ (no right, not a regular file, or over 16 MiB): the station "
        "shows \"Cannot open the file\" and START stays disabled\n");
    std::printf("would start: no\n");
    return;
  }
  for (const CheckFacts::Key& k : f.keys) {
    std::printf("  [%s] %s = %s\n", k.section.c_str(), k.key.c_str(),
                k.present ? k.text.c_str() : (k.fallback + " (default)").c_str());
  }
  PrintImage(f, v);
  PrintSerial(f, v);
  PrintJournal(f);
  PrintGuard(f, v);
  PrintAdapter(f);
  std::printf("would start: %s\n", v.starts ? "yes (READY on blue)" : "no");
  if (v.starts) std::printf("would run: %s\n", v.runs ? "yes" : "no, see above");
}

}  // namespace

Run SetUpCheck(CLI::App&) {
  return [] {
    const CheckFacts facts = GatherCheck();
    const CheckVerdict verdict = JudgeCheck(facts);
    PrintCheck(facts, verdict);
    return verdict.status;
  };
}

}  // namespace tool
