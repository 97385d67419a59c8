// check: the settings file, the image, this month's serial, the journal and the adapter, and
// what the station would make of them.
#include "tools/cmd_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "driver/driver.h"
#include "emulator/emulator_backend.h"
#include "files/files.h"
#include "journal/journal.h"
#include "library/backends.h"
#include "platform/platform.h"
#include "production/production.h"
#include "registry/registry.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

// Searches the findings in the order JudgeCheck pushed them; a finding pushed twice still counts
// once here.
bool CheckVerdict::Has(CheckFinding f) const {
  return std::find(findings.begin(), findings.end(), f) != findings.end();
}

// The year and month are std::tm fields, counted from 1900 and from zero, as GatherCheck passes
// them from localtime_r: December 2026 arrives as year 126, month 11. Every other field of the tm
// stays zero.
std::string NextSerial(long long site, long long pc, int year, int month, long long counter) {
  std::tm when{};
  when.tm_year = year;
  when.tm_mon = month;
  return production::SerialText(site, pc, when, counter);
}

namespace {

// What the image check met, when the station would not start on it.
CheckFinding ImageFinding(ImageCheck::State state) {
  // Called only once Starts has said no. A failed read maps to its own finding, and an image read
  // whole (kOk) that still does not start is reported as a checksum mismatch.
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
  // The startup verdict is taken from the facts already gathered, so judging opens no file. Only a
  // verdict of kReady counts as starting.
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
  // The byte count means something only when the image was read, so a short image is looked for on
  // kOk alone.
  if (f.image.state == ImageCheck::kOk && f.image.bytes < kBlockBytes) {
    stoppers.push_back(CheckFinding::kImageShort);
  }
  // A counter at its largest or a serial too long stops every run by itself. A serial that would
  // be allocated, or whose counter could not be written, then goes to the guard. A refusal because
  // the serial was given becomes kSerialAlreadyGiven, and any other refusal becomes
  // kSerialUnchecked. f.guard is set only when the guard refused.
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

namespace {

// What stops the adapter from serving the station. named: the station claims it at start-up
// (hardware@BASE, emulator:PATH), so a refused claim stops the start.
void JudgeAdapter(const CheckFacts::Adapter& a, CheckVerdict* v) {
  using Kind = CheckFacts::Adapter::Kind;
  // Every adapter finding stops the runs; only one flagged stops_start also clears starts.
  auto find = [v](CheckFinding finding, bool stops_start) {
    v->findings.push_back(finding);
    v->runs = false;
    if (stops_start) v->starts = false;
  };
  // A value that names no adapter is the only finding: no state file, probe or lock is judged for
  // it.
  if (a.kind == Kind::kUnknown) {
    find(CheckFinding::kAdapterUnknown, false);
    return;
  }
  if (a.kind == Kind::kEmulated) {
    // The state file checks exclude one another, and the buffer is judged only for a usable file
    // with a module present that states a nonzero size.
    if (a.state_file == CheckFacts::Adapter::StateFile::kMissing) {
      find(CheckFinding::kStateFileMissing, false);
    } else if (a.state_file == CheckFacts::Adapter::StateFile::kUnusable) {
      find(CheckFinding::kStateFileUnusable, false);
    } else if (a.module_present && a.buffer_size != 0 &&
               a.buffer_size < production::kLargestBuffer) {
      find(CheckFinding::kModuleTooSmall, false);
    }
  }
  // A probe left out (--no-probe) leaves probed false, so no module being found is judged only
  // when the probe ran.
  if (a.probed && a.accepted == 0) find(CheckFinding::kNoModuleAnswers, false);
  // Every kind that reaches here except probing names its adapter, and only a named adapter stops
  // the start. A lock folder problem hides the holders, since only one of the two is reported.
  const bool named = a.kind != Kind::kProbing;
  if (!a.lock_folder_problem.empty()) {
    find(CheckFinding::kLockFolderUnusable, named);
  } else if (!a.held.empty()) {
    find(CheckFinding::kAdapterInUse, named);
  }
}

}  // namespace

// An unreadable settings file ends the judgement with that single finding. Otherwise findings are
// pushed in the order PrintCheck shows them: lines, image, registry, run stoppers, writes,
// journal, adapter. The status is kFine only when nothing at all was found.
CheckVerdict JudgeCheck(const CheckFacts& f) {
  CheckVerdict v;
  if (f.settings == CheckFacts::Settings::kUnreadable) {
    v.findings.push_back(CheckFinding::kSettingsUnreadable);
    v.starts = v.runs = false;
    v.status = kFindings;
    return v;
  }
  // The settings file's lines first, as they are printed.
  const CheckFacts::Lines& l = f.lines;
  // Each pair holds the condition and its finding, kept in the order the line kinds are printed.
  const std::pair<bool, CheckFinding> line_findings[] = {
      {l.nothing_known, CheckFinding::kNothingKnown},
      {!l.unknown_sections.empty(), CheckFinding::kUnknownSection},
      {!l.unknown_keys.empty(), CheckFinding::kUnknownKey},
      {!l.misread.empty(), CheckFinding::kValueMisread},
      {!l.ignored.empty(), CheckFinding::kLinesIgnored},
      {!l.unreadable.empty(), CheckFinding::kUnreadableLines},
  };
  for (const auto& [found, finding] : line_findings) {
    if (found) v.findings.push_back(finding);
  }
  // Only a Binary key that is present and longer than the station keeps is reported as cut.
  if (f.binary_present && f.binary_length > kLongestImagePath) {
    v.findings.push_back(CheckFinding::kBinaryCut);
  }
  if (!Starts(f)) {
    v.findings.push_back(ImageFinding(f.image.state));
    v.starts = false;
  }
  if (!f.registry_refusal.empty()) {
    v.findings.push_back(CheckFinding::kRegistryRefused);
    v.starts = false;
  }
  // The stoppers block the runs but never the start.
  for (const CheckFinding stopper : RunStoppers(f)) {
    v.findings.push_back(stopper);
    v.runs = false;
  }
  // A run takes its number from the settings file (under its lock), logs it in the report
  // file and the journal.
  const std::pair<const CheckFacts::Writable*, CheckFinding> writes[] = {
      {&f.settings_write, CheckFinding::kSettingsNotWritable},
      {&f.settings_lock, CheckFinding::kSettingsLockNotWritable},
      {&f.report_write, CheckFinding::kReportNotWritable},
      {&f.journal_write, CheckFinding::kJournalNotWritable},
  };
  // A write with any error text blocks the runs; an empty error means the write was shown
  // possible.
  for (const auto& [write, finding] : writes) {
    if (write->error.empty()) continue;
    v.findings.push_back(finding);
    v.runs = false;
  }
  // A journal that exists but cannot be opened blocks the runs; a missing journal is no finding.
  if (f.journal.present && !f.journal.opened) {
    v.findings.push_back(CheckFinding::kJournalUnusable);
    v.runs = false;
  }
  JudgeAdapter(f.adapter, &v);
  v.status = v.findings.empty() ? kFine : kFindings;
  return v;
}

namespace {

// A key's value as the station reads it, and whether it came from the file.
CheckFacts::Key ReadKey(const char* section, const char* key, const char* fallback) {
  // The marker is passed as the default, and coming back unchanged is taken as the key's absence
  // from the file. Values longer than the 4096-byte buffer are cut by the call.
  CheckFacts::Key k{section, key, fallback, false, ""};
  char marker[] = "\x01";
  char value[4096];
  platform::GetPrivateProfileString(section, key, marker, value, sizeof value, kSettingsFile);
  // A key whose value in the file equals the marker itself would read as absent.
  if (std::strcmp(value, marker) != 0) {
    k.present = true;
    k.text = value;
  }
  return k;
}

// The status starts as no journal. Any stat failure, and not only a missing file, leaves the
// journal absent.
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
  // The error of the highest counter is dropped and the text cleared, so that the error checked
  // below is FindStoredSerial's alone.
  facts.highest = (*j)->HighestCounterUsed(&error);
  error.clear();
  const auto earlier = (*j)->FindStoredSerial(serial, &error);
  // There are three outcomes: a stored earlier serial means given, with its run and time; an error
  // means the journal cannot tell; otherwise the serial is clear.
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

// Untrusted text from a file or the environment, as it may be printed: printable ASCII, cut
// to a line's worth.
std::string Printable(const std::string& text) { return production::PrintableSerial(text); }

// Keeps the first 60 characters and marks a cut: a 75-character name shows its first 60 followed
// by "...".
std::string Shown(const std::string& text) {
  std::string shown = production::PrintableSerial(text.substr(0, 60));
  if (text.size() > 60) shown += "...";
  return shown;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether two names (case aside, as the profile functions match them) are one insertion,
// deletion or replacement apart.
bool OneEditApart(const std::string& a_text, const std::string& b_text) {
  // Equal names after lowering return false. A name that differs only in case already matches, so
  // it is no suggestion.
  const std::string a = Lower(a_text), b = Lower(b_text);
  if (a == b) return false;
  const std::string& longer = a.size() >= b.size() ? a : b;
  const std::string& shorter = a.size() >= b.size() ? b : a;
  // Lengths more than one apart need at least two edits.
  if (longer.size() - shorter.size() > 1) return false;
  // front is the length of the common prefix.
  size_t front = 0;
  while (front < shorter.size() && longer[front] == shorter[front]) ++front;
  size_t back = 0;
  // back counts the common suffix, capped at what the prefix left of the shorter name so that the
  // two never overlap.
  while (back < shorter.size() - front &&
         longer[longer.size() - 1 - back] == shorter[shorter.size() - 1 - back]) {
    ++back;
  }
  // One edit is possible when the prefix and suffix leave at most one character of the longer
  // name. For "binry" and "binary": front 3, back 2, and 3+2+1=6 ≥ 6 gives true. For "ab" and
  // "ba": 0+0+1=1 < 2 gives false, so a swap of two letters counts as two edits.
  return front + back + 1 >= longer.size();
}

std::string Suggestion(const std::string& name, const std::vector<std::string>& known) {
  // Returns the first known name in list order that is one edit apart, or "" when none is.
  for (const std::string& k : known) {
    if (OneEditApart(name, k)) return k;
  }
  return "";
}

// Whether a number stands as the station reads it: a sign and digits only, of that value.
bool StandsAs(const std::string& text, int32_t read) {
  // Only an optional sign followed by digits is accepted: an empty text, a sign alone, spaces or
  // letters all give false.
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos) {
    return false;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  const std::string digits = text.substr(i);
  // The value is widened to 64 bits so that negating the smallest int32_t cannot overflow.
  const int64_t value = read;
  // Zero matches whatever the sign: "-0", "+0" and "00" all stand as 0.
  if (digits == "0") return value == 0;
  // The sign and the digits must both agree: "-5" read as 5 fails, and "2147483648" fails against
  // any value the int read could hold.
  return negative == (value < 0) && digits == std::to_string(value < 0 ? -value : value);
}

// Every line of the settings file, by the profile functions' own reading of it.
CheckFacts::Lines GatherLines(const std::string& content) {
  // Each line is judged by the same rules the station reads by: names are matched
  // case-insensitively, only the first of a repeated section or key counts, and a number is
  // misread when its text does not stand as the value GetPrivateProfileInt returns.
  CheckFacts::Lines lines;
  // The sections the station reads key by key, and those added features read by themselves.
  std::vector<std::string> sections{production::kImageSection, production::kInfoSection,
                                    registry::link::kSection};
  // kNothing holds before any section, and kKnown inside a section the station reads key by key.
  // kFeature covers the link section, whose keys are not judged here, and kIgnored covers an
  // unknown or repeated section, whose keys bring no finding of their own.
  enum class In { kNothing, kKnown, kFeature, kIgnored } in = In::kNothing;
  std::string section;  // the known section the lines are in
  std::vector<std::string> seen_sections, seen_keys;
  bool any_line = false, any_known = false;
  for (const files::ProfileLine& line : files::ProfileLines(content)) {
    // Builds a case-insensitive predicate that matches a against another name.
    const auto same = [](const std::string& a) {
      return [a](const std::string& b) { return Lower(a) == Lower(b); };
    };
    switch (line.kind) {
      case files::ProfileLine::kBlank:
      case files::ProfileLine::kComment:
        break;
      case files::ProfileLine::kUnreadable:
        any_line = true;
        lines.unreadable.push_back(line.number);
        break;
      case files::ProfileLine::kSection: {
        any_line = true;
        const auto known = std::find_if(sections.begin(), sections.end(), same(line.name));
        // An unknown section gets a suggestion from the known sections. Its keys are then skipped,
        // since the section's finding already covers them.
        if (known == sections.end()) {
          lines.unknown_sections.push_back(
              {line.number, "[" + Shown(line.name) + "]", Suggestion(line.name, sections), ""});
          in = In::kIgnored;
        } else if (std::any_of(seen_sections.begin(), seen_sections.end(), same(*known))) {
          lines.ignored.push_back({line.number,
                                   "[" + Shown(line.name) + "] again: only the first [" + *known +
                                       "] is read, none of the keys below",
                                   "", ""});
          in = In::kIgnored;
        } else {
          // seen_keys is cleared, because a key repeated across different sections is no repeat.
          any_known = true;
          seen_sections.push_back(*known);
          section = *known;
          seen_keys.clear();
          in = *known == registry::link::kSection ? In::kFeature : In::kKnown;
        }
        break;
      }
      case files::ProfileLine::kKey: {
        any_line = true;
        // A key above every section is never read. After the ignored finding, the check below
        // skips it.
        if (in == In::kNothing) {
          lines.ignored.push_back(
              {line.number, Shown(line.name) + " stands before any section: never read", "", ""});
        }
        // Keys of the feature section and of ignored sections end their judgement here.
        if (in != In::kKnown) break;
        std::vector<std::string> keys;
        const production::KnownSetting* setting = nullptr;
        // Collects this section's known keys for the suggestion and finds the key's own entry,
        // case aside.
        for (const production::KnownSetting& k : production::kKnownSettings) {
          if (section != k.section) continue;
          keys.push_back(k.key);
          if (Lower(k.key) == Lower(line.name)) setting = &k;
        }
        const std::string where = "[" + section + "] " + Shown(line.name);
        if (setting == nullptr) {
          lines.unknown_keys.push_back({line.number, Shown(line.name) + " in [" + section + "]",
                                        Suggestion(line.name, keys), ""});
          break;
        }
        // Being known is counted even for a repeated key, so nothing_known stays false for it.
        any_known = true;
        if (std::any_of(seen_keys.begin(), seen_keys.end(), same(setting->key))) {
          lines.ignored.push_back({line.number, where + " again: only the first is read", "", ""});
          break;
        }
        seen_keys.push_back(setting->key);
        // Only number settings can be misread; text settings end at the repeat check.
        if (setting->kind != production::SettingKind::kNumber) break;
        // This is the first occurrence of the key, because repeats broke out above, and the first
        // occurrence is also the one GetPrivateProfileInt reads.
        const int32_t read =
            files::GetPrivateProfileInt(setting->section, setting->key, 0, kSettingsFile);
        if (!StandsAs(line.value, read)) {
          // The text built here is matched again by PrintCheck to mark the key's value, so its
          // format must stay in step with that lookup.
          lines.misread.push_back({line.number,
                                   "[" + section + "] " + setting->key + " = " + Shown(line.value),
                                   "", std::to_string(read)});
        }
        break;
      }
    }
  }
  // An empty file, or one of blanks and comments only, is not "nothing known": it takes at least
  // one other line for that.
  lines.nothing_known = any_line && !any_known;
  return lines;
}

// Notices the driver gives while the tool probes: kept to be printed with the adapter.
std::vector<std::string>* g_notices = nullptr;
// g_notices is set only while Probe runs; notices that come at any other time are dropped.
void KeepNotice(const char* line) {
  if (g_notices != nullptr) g_notices->push_back(line);
}

// The emulated adapter's state file as the emulation reads it, without creating it.
void GatherStateFile(CheckFacts::Adapter* a) {
  using StateFile = CheckFacts::Adapter::StateFile;
  // Reads with the emulation's own size limit. A missing file and an unusable one end here, each
  // with its own state.
  const files::FileContent file = files::ReadRegularFile(a->emulator, emulator::kLargestStateFile);
  if (file.status == files::ReadStatus::kMissing) {
    a->state_file = StateFile::kMissing;
    return;
  }
  if (file.status == files::ReadStatus::kUnreadable) {
    a->state_file = StateFile::kUnusable;
    // EINVAL and EFBIG stand for the read's own refusals and get fixed texts; every other code is
    // shown as its strerror text.
    a->state_error = file.error == EINVAL  ? "not a regular file"
                     : file.error == EFBIG ? "larger than 16 MiB"
                                           : std::strerror(file.error);
    return;
  }
  std::string error;
  const std::optional<emulator::ModuleState> state = emulator::ParseState(file.bytes, &error);
  if (!state) {
    a->state_file = StateFile::kUnusable;
    a->state_error = "malformed: line " + Printable(error);
    return;
  }
  // An image path outside the state file's folder makes the file unusable, even though it parsed.
  if (!emulator::ConfinedImagePath(a->emulator, state->image_file)) {
    a->state_file = StateFile::kUnusable;
    a->state_error = "its image_file names a file outside the state file's own folder";
    return;
  }
  // The module's presence and buffer size are taken only from a parsed and confined state file.
  a->module_present = state->present;
  a->buffer_size = state->buffer_size;
}

// Opens for reading only: while the tool probes, the emulation may read its state file but
// never create or write one (a state file removed meanwhile is not made again).
files::FileOps g_saved_ops;
int ReadOnlyOpen(const char* path, int flags, mode_t mode) {
  // Any flag that could create, truncate or write fails with EROFS before the real open is
  // reached. Plain reads pass through to the saved operations.
  if ((flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR | O_APPEND)) != 0) {
    errno = EROFS;
    return -1;
  }
  return g_saved_ops.open(path, flags, mode);
}

// The probe's reading of the five bases, through the station's own adapter selection: no
// reset, no write, no lock taken, no file made.
void Probe(CheckFacts::Adapter* a) {
  // The file operations, the notice target and the notice sink are swapped in for the probe and
  // restored after it. Nothing between the swap and the restore returns early, so all three always
  // come back.
  g_saved_ops = files::Files();
  files::Files().open = &ReadOnlyOpen;
  g_notices = &a->notices;
  const talvane::NoticeSink before = talvane::SetNoticeSink(&KeepNotice);
  talvane::SelectAdapterFromEnvironment();
  talvane::Bus& bus = talvane::AttachedBus();
  std::vector<ProbeReading> pinned;
  // Each of the candidate bases is read at three of its offsets. Only reads are issued: nothing is
  // reset, written or locked.
  for (const unsigned base : talvane::kCandidateBases) {
    ProbeReading r;
    r.base = base;
    r.size_ls = bus.Read(static_cast<uint16_t>(base + 2));
    r.size_ms = bus.Read(static_cast<uint16_t>(base + 3));
    r.status = bus.Read(static_cast<uint16_t>(base + 1));
    a->readings.push_back(r);
    // The reading at the station's own base is also kept apart for the pinned case.
    if (base == a->base) pinned.push_back(r);
  }
  // The sink and the file operations are restored in the reverse order of their swap.
  talvane::SetNoticeSink(before);
  g_notices = nullptr;
  files::Files() = g_saved_ops;
  a->probed = true;
  // A pinned station's probe looks at its base alone.
  a->accepted = AcceptedBase(a->kind == CheckFacts::Adapter::Kind::kPinned ? pinned : a->readings);
}

// An unset or empty TALVANE_ADAPTER reads as "hardware". A value the station does not take makes
// the kind unknown, and nothing more is gathered for it, not even locks.
CheckFacts::Adapter GatherAdapter(bool probe) {
  using Kind = CheckFacts::Adapter::Kind;
  CheckFacts::Adapter facts;
  const char* value = std::getenv("TALVANE_ADAPTER");
  facts.value = value != nullptr && value[0] != '\0' ? value : "hardware";
  const std::optional<std::string> named = StationAdapterValue(facts.value);
  if (!named) {
    facts.kind = Kind::kUnknown;
    return facts;
  }
  if (named->rfind("emulator:", 0) == 0) {
    facts.kind = Kind::kEmulated;
    // The path follows the nine characters of "emulator:".
    facts.emulator = named->substr(9);
    GatherStateFile(&facts);
  } else if (*named != "hardware") {
    facts.kind = Kind::kPinned;
    // The base is the hex number after the nine characters of "hardware@": "hardware@340" gives
    // 0x340. "hardware" alone leaves the kind as it was initialised.
    facts.base = static_cast<unsigned>(std::strtoul(named->c_str() + 9, nullptr, 16));
  }
  if (facts.kind != Kind::kEmulated) {
    // For the port-based kinds the right to the ports is looked at twice: in this process and on
    // the station program's own file.
    const std::optional<bool> raw_io = talvane::HoldsRawIo();
    facts.raw_io_known = raw_io.has_value();
    facts.raw_io = raw_io.value_or(false);
    char program[PATH_MAX];
    // Reads one byte short of the buffer, because readlink does not end its text with a NUL and
    // the code adds it.
    const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    if (n > 0) {
      program[n] = '\0';
      const std::string self = program;
      // The station program is taken to be "brenvik" in this tool's own folder.
      facts.station = self.substr(0, self.rfind('/') + 1) + "brenvik";
      // A capability attribute of nonzero size counts as one being carried.
      facts.station_capability =
          getxattr(facts.station.c_str(), "security.capability", nullptr, 0) > 0;
    }
  }
  // The probe runs only when asked for and only on a state file judged usable.
  if (probe && facts.state_file == CheckFacts::Adapter::StateFile::kUsable) Probe(&facts);

  facts.lock_folder = talvane::LockDirectory();
  // The lock folder is checked for every known kind, whether or not a probe ran.
  facts.lock_folder_problem = talvane::UnusableLockDirectory(facts.lock_folder);
  std::vector<std::pair<std::string, std::string>> locks;  // adapter, lock key
  if (facts.kind == Kind::kEmulated) {
    locks.emplace_back(*named, emulator::AdapterLockKey(facts.emulator));
  } else {
    // A probing station takes the lock of the base its probe finds: when the probe has found
    // one, that base's alone matters.
    const unsigned only = facts.kind == Kind::kPinned ? facts.base : facts.accepted;
    for (const uint16_t base : talvane::kCandidateBases) {
      if (only != 0 && base != only) continue;
      char adapter[32];
      // The lock's adapter name is written in lower-case hex with three digits, which fits easily
      // in 32 bytes.
      std::snprintf(adapter, sizeof adapter, "hardware@0x%03x", base);
      locks.emplace_back(adapter, talvane::PortLockKey(base));
    }
  }
  for (const auto& [adapter, key] : locks) {
    // A holder above zero is the process holding the lock; zero or less means no one holds it.
    if (const long holder = talvane::AdapterLockHolder(key); holder > 0) {
      facts.held.push_back({adapter, holder});
    }
  }
  return facts;
}

// Why this user cannot write an existing file (or "" when it can): a regular file (a link
// refused unless follow), open for reading and writing.
std::string FileProblem(const std::string& path, bool follow) {
  // With follow set, a link to a regular file passes through stat. Without it, lstat sees the link
  // itself and refuses it.
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "a link stands at its name, never followed";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // access checks reading and writing together with the process's real user.
  if (::access(path.c_str(), R_OK | W_OK) != 0) return std::strerror(errno);
  return "";
}

// lstat is used, so a link counts as existing even when it leads nowhere.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Why no file can be made beside path (in its folder), "" when one can: tried for real.
std::string CreateProblem(const std::string& path) {
  // A file is really created in the folder to test it; a nonzero code is the errno of the failure.
  const int error = files::TryCreateBeside(path);
  return error == 0
             ? ""
             : std::string("cannot create a file in its folder (") + std::strerror(error) + ")";
}

// What a run writes: the settings file (replaced beside its target, under the lock file there),
// the month's report file and the journal in the working folder.
void GatherWrites(CheckFacts* f) {
  // An empty target means the settings link cannot be followed to its end. The settings path is
  // then shown, and the lock is not looked at.
  const std::string target = files::WriteTarget(f->settings_path);
  f->settings_write.path = target.empty() ? f->settings_path : target;
  if (target.empty()) {
    f->settings_write.error = "a link that cannot be followed to its end";
  } else {
    // A missing settings folder is made by the station, inside the nearest folder that stands;
    // the folder of a link's target never is.
    std::string beside = target;
    // The loop climbs only for a settings path that is no link. It stops at the first folder that
    // exists, or at the root. For /h/.config/brenvik/s.ini with brenvik missing,
    // /h/.config/brenvik is kept, so the creation is tried in /h/.config.
    for (size_t slash = beside.rfind('/');
         target == f->settings_path && slash != std::string::npos && slash > 0 &&
         !Exists(beside.substr(0, slash));
         slash = beside.rfind('/')) {
      beside = beside.substr(0, slash);
    }
    // An existing target must be writable and regular. The creation test still follows, because
    // the file is replaced by a new one made beside it.
    if (Exists(target)) f->settings_write.error = FileProblem(target, true);
    if (f->settings_write.error.empty()) f->settings_write.error = CreateProblem(beside);
    f->settings_lock.path = target + ".lock";
    // An existing lock file is never followed when it is a link. A missing one must be creatable
    // in the same folder as the settings file.
    f->settings_lock.error = Exists(f->settings_lock.path)
                                 ? FileProblem(f->settings_lock.path, false)
                                 : CreateProblem(beside);
  }
  f->report_write.path = f->report_file;
  // The "./" prefix makes the creation test use the working folder, where the report file is
  // written.
  f->report_write.error = Exists(f->report_file) ? FileProblem(f->report_file, false)
                                                 : CreateProblem("./" + f->report_file);
  // A journal that cannot be opened is named as such already.
  f->journal_write.path = journal::kJournalFile;
  // Checks the journal file and each of its sidecar files that exists, in order. The first that
  // fails is named and its path becomes the one shown.
  if (!f->journal.present || f->journal.opened) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string path = std::string(journal::kJournalFile) + suffix;
      if (Exists(path)) f->journal_write.error = FileProblem(path, true);
      if (!f->journal_write.error.empty()) {
        f->journal_write.path = path;
        break;
      }
    }
    // Only when every existing file passes is a creation in the working folder tried.
    if (f->journal_write.error.empty()) {
      f->journal_write.error = CreateProblem(std::string("./") + journal::kJournalFile);
    }
  }
}

// Each part is gathered in an order with a reason. An unreadable settings file ends gathering at
// once. The keys must keep the Binary key first, since binary_present reads f.keys[0]. The journal
// comes before the guard and the writes, which both use it, and the adapter comes last.
CheckFacts GatherCheck(bool probe) {
  CheckFacts f;
  f.settings_path = platform::ProfilePath(kSettingsFile);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  f.xdg_config_home = xdg != nullptr && xdg[0] != '\0';
  const platform::FileContent content = platform::ReadRegularFile(f.settings_path);
  // A missing settings file is no stop: every key then reads as its default.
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
  f.lines = GatherLines(content.bytes);
  f.registry_refusal = registry::link::ReadSettings(kSettingsFile).refusal;

  // The settings and the image, as the window reads them when it opens.
  const production::StartupFacts startup = production::GatherStartup();
  // The window's own gathering reads the settings file again and can find it unreadable even
  // though the first read succeeded.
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
  // localtime_r fills a local copy, and year and month keep std::tm's counting.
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
  // The guard is asked only about a serial that would really be allocated. A fresh ReportIndex is
  // passed to it.
  if (next.verdict == production::AllocateResult::kAllocated) {
    production::ReportIndex reports;
    f.guard_asked = true;
    f.guard = production::RefuseGivenSerial(f.serial, f.report_file, f.journal.next, reports);
  }
  GatherWrites(&f);
  f.adapter = GatherAdapter(probe);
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
      // The bytes, checksum and expected checksum are printed with %lld, %u and %d.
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
    std::printf(
        "journal: %s cannot be read (%s): the station shows the box \"The journal %s cannot be "
        "used (...)\" and runs without it\n",
        journal::kJournalFile, j.error.c_str(), journal::kJournalFile);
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
  // f.guard is dereferenced only when one of these findings is set, and RunStoppers sets them only
  // when the guard refused.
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

// At most this many lines are named (a file of random bytes has thousands).
constexpr size_t kLinesNamed = 12;

void PrintLines(const CheckFacts& f) {
  const CheckFacts::Lines& l = f.lines;
  if (l.nothing_known) {
    std::printf("  NO SECTION OR KEY THE STATION KNOWS: it reads every key as its default\n");
  }
  // In the file's order.
  std::vector<std::pair<size_t, std::string>> said;
  for (const CheckFacts::Line& line : l.unknown_sections) {
    said.emplace_back(
        line.number,
        "unknown section " + line.text +
            (line.suggestion.empty() ? std::string() : ", did you mean [" + line.suggestion + "]") +
            ": the station reads none of its keys");
  }
  for (const CheckFacts::Line& line : l.unknown_keys) {
    said.emplace_back(
        line.number,
        "unknown key " + line.text +
            (line.suggestion.empty() ? std::string() : ", did you mean " + line.suggestion) +
            ": the station never reads it");
  }
  for (const CheckFacts::Line& line : l.misread) {
    said.emplace_back(line.number, line.text + " is read as " + line.read_as);
  }
  for (const CheckFacts::Line& line : l.ignored) said.emplace_back(line.number, line.text);
  std::stable_sort(said.begin(), said.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // At most kLinesNamed entries are printed, and the rest are counted in one line.
  for (size_t i = 0; i < said.size() && i < kLinesNamed; ++i) {
    std::printf("  line %zu: %s\n", said[i].first, said[i].second.c_str());
  }
  if (said.size() > kLinesNamed) {
    std::printf("  ... and %zu more such lines\n", said.size() - kLinesNamed);
  }
  if (!l.unreadable.empty()) {
    std::string numbers;
    // Unreadable lines are listed by number apart from the rest, with the same cap and "..." when
    // more remain.
    for (size_t i = 0; i < l.unreadable.size() && i < kLinesNamed; ++i) {
      numbers += (i == 0 ? "" : ", ") + std::to_string(l.unreadable[i]);
    }
    if (l.unreadable.size() > kLinesNamed) numbers += ", ...";
    std::printf(
        "  %zu line%s the station cannot read (neither [SECTION] nor KEY=VALUE nor ;comment): "
        "%s\n",
        l.unreadable.size(), l.unreadable.size() == 1 ? "" : "s", numbers.c_str());
  }
  if (!f.registry_refusal.empty()) {
    std::printf("  the station shows at start-up, START disabled:\n    \"%s\"\n",
                f.registry_refusal.c_str());
  }
}

const char* const kConfigBox = "\"Cannot open the config file\"";

void PrintWrites(const CheckFacts& f) {
  struct Said {
    const CheckFacts::Writable& write;
    const char* what;
    std::string then;
  };
  const Said said[] = {
      {f.settings_write, "settings file",
       std::string("every blank module would end WRITE NOK with the box ") + kConfigBox +
           " (the counter cannot be advanced)"},
      {f.settings_lock, "settings lock",
       std::string("every blank module would end WRITE NOK with the box ") + kConfigBox +
           " (the counter's lock cannot be taken)"},
      {f.report_write, "report file",
       std::string("after every module written the box ") + kConfigBox +
           ", and its record is missing from the report"},
      {f.journal_write, "journal",
       std::string("the box \"The journal ") + journal::kJournalFile +
           " cannot be used (...): the station runs without it\""},
  };
  // all stays true only when not one of the four writes has an error.
  bool all = true;
  for (const Said& s : said) {
    if (s.write.error.empty()) continue;
    all = false;
    std::printf("  %s %s CANNOT BE WRITTEN (%s): %s\n", s.what, s.write.path.c_str(),
                s.write.error.c_str(), s.then.c_str());
  }
  if (all) {
    std::printf(
        "  the settings file, its lock, the report file and the journal can be written by this "
        "user\n");
  }
}

std::string Base(unsigned base) {
  char text[16];
  // Bases are shown here in upper-case hex, unlike the lower-case adapter names of the locks.
  std::snprintf(text, sizeof text, "0x%03X", base);
  return text;
}

void PrintAdapter(const CheckFacts& f, const CheckVerdict& v) {
  using Kind = CheckFacts::Adapter::Kind;
  const CheckFacts::Adapter& a = f.adapter;
  switch (a.kind) {
    case Kind::kUnknown:
      std::printf(
          "adapter: TALVANE_ADAPTER '%s' NAMES NO ADAPTER: give hardware, hardware@BASE (0x300, "
          "0x320, 0x340, 0x360, 0x380) or emulator:PATH; the station would find none and end "
          "every run RESET NOK\n",
          Shown(a.value).c_str());
      // The tool's own shorthand of a bare base is no value for the station.
      if (const std::optional<std::string> meant = AdapterValue(a.value)) {
        std::printf("  for the station, write it as %s\n", meant->c_str());
      }
      return;
    case Kind::kEmulated:
      std::printf("adapter: the emulated adapter of %s\n", Printable(a.emulator).c_str());
      break;
    case Kind::kPinned:
      std::printf("adapter: the ISA card at base %s (%s)\n", Base(a.base).c_str(), a.value.c_str());
      break;
    case Kind::kProbing:
      std::printf("adapter: the ISA card, probed at 0x300, 0x320, 0x340, 0x360 and 0x380\n");
      break;
  }
  if (a.kind == Kind::kEmulated) {
    using StateFile = CheckFacts::Adapter::StateFile;
    if (a.state_file == StateFile::kMissing) {
      std::printf(
          "  state file MISSING: the station would make a blank module's file there (a typo in "
          "the path?)\n");
    } else if (a.state_file == StateFile::kUnusable) {
      std::printf("  state file UNUSABLE (%s): the adapter reads as absent, every run RESET NOK\n",
                  a.state_error.c_str());
    } else {
      std::printf("  state file: a module %s, offering a buffer of %u bytes%s\n",
                  a.module_present ? "present" : "NOT present", a.buffer_size,
                  v.Has(CheckFinding::kModuleTooSmall)
                      ? " (BELOW 128: every run would end RESET NOK)"
                      : "");
    }
  } else {
    std::printf("  this process %s CAP_SYS_RAWIO, the right to its ports\n",
                !a.raw_io_known ? "cannot tell whether it holds"
                : a.raw_io      ? "holds"
                                : "does not hold");
    if (!a.station.empty()) {
      std::printf(
          "  %s %s (setcap cap_sys_rawio+ep gives it the right)\n", a.station.c_str(),
          a.station_capability ? "carries a file capability" : "carries no file capability");
    }
  }
  for (const std::string& notice : a.notices) std::printf("  %s\n", notice.c_str());
  // A probe that was asked for but did not run because of a usable state file is not possible, so
  // "not asked" is printed only for a usable state file.
  if (a.probed) {
    if (a.accepted != 0) {
      std::printf("  probe (read-only): a module answers at %s%s\n", Base(a.accepted).c_str(),
                  a.kind == Kind::kEmulated
                      ? ""
                      : "; the size it offers is agreed only at a reset (probe --reset)");
    } else {
      std::printf("  probe (read-only): NO MODULE ANSWERS%s: every run would end RESET NOK\n",
                  a.kind == Kind::kPinned ? (" at " + Base(a.base)).c_str() : "");
    }
  } else if (a.state_file == CheckFacts::Adapter::StateFile::kUsable) {
    std::printf("  probe: not asked (--no-probe)\n");
  }
  // This is the same named rule JudgeAdapter uses, which keeps the printed consequence in step
  // with the verdict.
  const bool named = a.kind != Kind::kProbing;
  if (!a.lock_folder_problem.empty()) {
    std::printf("  the lock folder %s %s: %s\n", a.lock_folder.c_str(),
                a.lock_folder_problem.c_str(),
                named ? "the station shows \"The adapter ... cannot be claimed\", START disabled"
                      : "every run would end RESET NOK");
  }
  for (const CheckFacts::Adapter::Held& held : a.held) {
    std::printf("  %s IS IN USE by process %ld: %s\n", Printable(held.adapter).c_str(), held.holder,
                named ? "a station started now shows \"The adapter ... is in use\", START disabled"
                      : "its runs would end RESET NOK while that process holds it");
  }
}

void PrintCheck(const CheckFacts& f, const CheckVerdict& v) {
  // The settings folder is shown together with the environment variable that chose it.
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
    std::string shown = k.present ? Printable(k.text) : k.fallback + " (default)";
    for (const CheckFacts::Line& line : f.lines.misread) {
      // The text is rebuilt in the format GatherLines used for misread lines, to mark the key
      // whose file value was misread.
      if (line.text == "[" + k.section + "] " + k.key + " = " + Shown(k.text)) {
        shown += " (READ AS " + line.read_as + ")";
        break;
      }
    }
    std::printf("  [%s] %s = %s\n", k.section.c_str(), k.key.c_str(), shown.c_str());
  }
  PrintLines(f);
  PrintImage(f, v);
  PrintSerial(f, v);
  PrintJournal(f);
  PrintGuard(f, v);
  std::printf("writes:\n");
  PrintWrites(f);
  PrintAdapter(f, v);
  // "would run" is printed only for a station that would start.
  std::printf("would start: %s\n", v.starts ? "yes (READY on blue)" : "no");
  if (v.starts) std::printf("would run: %s\n", v.runs ? "yes" : "no, see above");
  if (!v.findings.empty()) {
    std::printf("%zu finding%s\n", v.findings.size(), v.findings.size() == 1 ? "" : "s");
  }
}

struct CheckOptions {
  bool no_probe = false;
};

}  // namespace

Run SetUpCheck(CLI::App& command) {
  // The options live in a shared_ptr that the returned closure keeps alive. The parser writes the
  // flag into it before the closure runs.
  auto o = std::make_shared<CheckOptions>();
  command.add_flag("--no-probe", o->no_probe,
                   "leave the adapter's read-only probe out (its selection, state file and lock "
                   "are still looked at)");
  command.footer(
      "The adapter is the one --adapter ADAPTER names (a global option, before or after "
      "check), else TALVANE_ADAPTER, else hardware.");
  // Gathering, judging and printing run in that order, and the verdict's status becomes the
  // command's result.
  return [o] {
    const CheckFacts facts = GatherCheck(!o->no_probe);
    const CheckVerdict verdict = JudgeCheck(facts);
    PrintCheck(facts, verdict);
    return verdict.status;
  };
}

}  // namespace tool
