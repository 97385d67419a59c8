// What check, probe and audit conclude from what they gathered: the judging steps alone, on
// plain facts, without files, a bus or a clock.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "station/Testprod.h"
#include "tools/cmd_audit.h"
#include "tools/cmd_check.h"
#include "tools/cmd_probe.h"
#include "tools/tool.h"

namespace tool {
namespace {

// ---- check -------------------------------------------------------------------------------

// A station that starts and runs: every case below changes one thing.
CheckFacts GoodStation() {
  // Every field is set so that JudgeCheck finds nothing. The case tables below each start from a
  // fresh copy of this station and change a single thing.
  CheckFacts f;
  f.settings = CheckFacts::Settings::kRead;
  f.image_path = "/srv/fw.bin";
  f.binary_present = true;
  // The length is taken from the 11-character path, well under the 49 characters that the Binary
  // cases treat as the limit.
  f.binary_length = f.image_path.size();
  f.image.state = ImageCheck::kOk;
  f.image.bytes = 4096;
  f.image.checksum = 0x5A;
  // The expected checksum equals the computed one. The mismatch cases move only the expected
  // value.
  f.expected_checksum = 0x5A;
  f.site = 56;
  f.pc = 12;
  f.counter = 100;
  f.year = 126;
  f.month = 11;
  // The serial is built from the same numbers the station holds, so NextSerial(56, 12, 126, 11,
  // 100) gives "DV561212611100". Its 14 characters stay below the 37 that the serial-length cases
  // allow.
  f.serial = NextSerial(f.site, f.pc, f.year, f.month, f.counter);
  return f;
}

// findings is compared as a whole vector, so both the set and the order of the findings must
// match. starts and runs are checked separately from status.
struct CheckCase {
  const char* name;
  void (*change)(CheckFacts&);
  std::vector<CheckFinding> findings;
  bool starts, runs;
  int status;
};

const CheckCase kCheckCases[] = {
    {"as set up", [](CheckFacts&) {}, {}, true, true, kFine},
    {"settings file missing: defaults, nothing found against it",
     [](CheckFacts& f) { f.settings = CheckFacts::Settings::kMissing; },
     {},
     true,
     true,
     kFine},
    {"settings file unreadable: nothing else is judged",
     [](CheckFacts& f) {
       // The unreadable settings are combined with a missing image and a full counter. Only
       // kSettingsUnreadable is expected, so nothing after the settings may be reported once they
       // cannot be read.
       f.settings = CheckFacts::Settings::kUnreadable;
       f.image.state = ImageCheck::kMissing;
       f.counter = INT32_MAX;
     },
     {CheckFinding::kSettingsUnreadable},
     false,
     false,
     kFindings},
    {"checksum mismatch",
     [](CheckFacts& f) { f.expected_checksum = 0x5B; },
     {CheckFinding::kChecksumMismatch},
     false,
     true,
     kFindings},
    {"image missing",
     [](CheckFacts& f) { f.image.state = ImageCheck::kMissing; },
     {CheckFinding::kImageMissing},
     false,
     true,
     kFindings},
    {"image not a regular file",
     [](CheckFacts& f) { f.image.state = ImageCheck::kNotRegular; },
     {CheckFinding::kImageNotRegular},
     false,
     true,
     kFindings},
    {"image cannot be opened",
     [](CheckFacts& f) { f.image.state = ImageCheck::kCannotOpen; },
     {CheckFinding::kImageCannotOpen},
     false,
     true,
     kFindings},
    {"image cannot be read to its end",
     [](CheckFacts& f) { f.image.state = ImageCheck::kCannotRead; },
     {CheckFinding::kImageCannotRead},
     false,
     true,
     kFindings},
    {"image of one block less one byte",
     [](CheckFacts& f) { f.image.bytes = 118; },
     {CheckFinding::kImageShort},
     true,
     false,
     kFindings},
    {"image of exactly one block",
     [](CheckFacts& f) { f.image.bytes = 119; },
     {},
     true,
     true,
     kFine},
    {"a short image that cannot be read is judged by the read alone",
     [](CheckFacts& f) {
       // Ten bytes would also be short, yet only the read failure is expected and runs stays true.
       // The size is therefore not judged when the image could not be read.
       f.image.state = ImageCheck::kCannotRead;
       f.image.bytes = 10;
     },
     {CheckFinding::kImageCannotRead},
     false,
     true,
     kFindings},
    {"Binary longer than the station reads: it starts on the first 49",
     [](CheckFacts& f) { f.binary_length = 50; },
     {CheckFinding::kBinaryCut},
     true,
     true,
     kFindings},
    {"Binary of exactly 49 characters",
     [](CheckFacts& f) { f.binary_length = 49; },
     {},
     true,
     true,
     kFine},
    {"serial of 38 characters",
     [](CheckFacts& f) { f.serial = std::string(38, '7'); },
     {CheckFinding::kSerialTooLong},
     true,
     false,
     kFindings},
    {"serial of 37 characters",
     [](CheckFacts& f) { f.serial = std::string(37, '7'); },
     {},
     true,
     true,
     kFine},
    {"counter at its largest value",
     [](CheckFacts& f) { f.counter = INT32_MAX; },
     {CheckFinding::kCounterAtLargest},
     true,
     false,
     kFindings},
    // The journal's highest counter counts every site, PC and month: a counter below it (a
    // PCnumber changed, a counter set back at a new month) repeats no serial, and runs.
    {"counter behind the journal's highest, the next serial never given",
     [](CheckFacts& f) {
       // A highest counter of 101 in the journal, above the station's 100, raises no finding.
       f.journal.present = f.journal.opened = true;
       f.journal.highest = 101;
     },
     {},
     true,
     true,
     kFine},
    {"counter at the journal's highest",
     [](CheckFacts& f) {
       // A counter equal to the journal's highest raises no finding either, so the comparison
       // alone never refuses a start or a run.
       f.journal.present = f.journal.opened = true;
       f.journal.highest = 100;
     },
     {},
     true,
     true,
     kFine},
    {"next serial given before: the guard refuses it",
     [](CheckFacts& f) {
       // A refusal of kind kGiven with guard_asked set maps to kSerialAlreadyGiven. The station
       // still starts, but it does not run.
       f.journal.present = f.journal.opened = true;
       f.journal.highest = 40;
       f.guard_asked = true;
       f.guard = production::Refusal{production::Refusal::kGiven, "duplicate",
                                     "serial stored by run 17", "The serial ..."};
     },
     {CheckFinding::kSerialAlreadyGiven},
     true,
     false,
     kFindings},
    {"the guard cannot tell: refused as well",
     [](CheckFacts& f) {
       // A kCannotCheck refusal gets its own finding, kSerialUnchecked, with the same start and
       // run as a serial given before.
       f.guard_asked = true;
       f.guard = production::Refusal{production::Refusal::kCannotCheck, "guard",
                                     "report: RepOsm5612126011.txt: not a regular file",
                                     "The serial ..."};
     },
     {CheckFinding::kSerialUnchecked},
     true,
     false,
     kFindings},
    {"a full counter takes no number: the guard is not asked",
     [](CheckFacts& f) {
       // Here the refusal is filled in but guard_asked stays false and the counter is full. Only
       // kCounterAtLargest is expected, so the refusal is not reported.
       f.counter = INT32_MAX;
       f.guard = production::Refusal{production::Refusal::kGiven, "duplicate",
                                     "serial stored by run 17", "The serial ..."};
     },
     {CheckFinding::kCounterAtLargest},
     true,
     false,
     kFindings},
    {"a journal that cannot be read: runs go on without it, a finding",
     [](CheckFacts& f) {
       // The journal is present and carries an error while opened stays false. That yields
       // kJournalUnusable, with the station starting but not running.
       f.journal.present = true;
       f.journal.error = "journal: brenvik-journal.sqlite: not a regular file";
     },
     {CheckFinding::kJournalUnusable},
     true,
     false,
     kFindings},
    {"mismatch and a full counter: both named, the start decides the status",
     [](CheckFacts& f) {
       // Two findings are listed in printing order, checksum before counter. The checksum mismatch
       // alone is what turns starts false.
       f.expected_checksum = 0;
       f.counter = INT32_MAX;
     },
     {CheckFinding::kChecksumMismatch, CheckFinding::kCounterAtLargest},
     false,
     false,
     kFindings},
};

// Each case's change made to a good station, judged: its findings, start, run and status.
template <size_t N>
void JudgeEach(const CheckCase (&cases)[N]) {
  // A fresh good station is built for each case, so one case's change never reaches the next.
  // SCOPED_TRACE tags each failure with the case name.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFacts facts = GoodStation();
    c.change(facts);
    const CheckVerdict v = JudgeCheck(facts);
    EXPECT_EQ(v.findings, c.findings);
    EXPECT_EQ(v.starts, c.starts);
    EXPECT_EQ(v.runs, c.runs);
    EXPECT_EQ(v.status, c.status);
  }
}

TEST(CheckJudge, FindingsAndStatusOfEachCase) { JudgeEach(kCheckCases); }

// The adapter, what a run writes and the settings file's lines, on the same good station.
using Kind = CheckFacts::Adapter::Kind;
using StateFile = CheckFacts::Adapter::StateFile;

// The buffer of 1024 bytes lies above the 128-byte minimum tested below, so Emulated alone causes
// no finding.
void Emulated(CheckFacts& f) {
  f.adapter.kind = Kind::kEmulated;
  f.adapter.emulator = "/srv/module.state";
  f.adapter.buffer_size = 1024;
}

const CheckCase kStationCases[] = {
    {"emulated, probed, a module answers",
     [](CheckFacts& f) {
       // An emulated adapter that was probed and accepted at 0x340 gives no finding.
       Emulated(f);
       f.adapter.probed = true;
       f.adapter.accepted = 0x340;
     },
     {},
     true,
     true,
     kFine},
    {"TALVANE_ADAPTER names no adapter: it starts, every run RESET NOK",
     [](CheckFacts& f) { f.adapter.kind = Kind::kUnknown; },
     {CheckFinding::kAdapterUnknown},
     true,
     false,
     kFindings},
    {"state file missing",
     [](CheckFacts& f) {
       // A missing state file for an emulated adapter lets the station start, but no run passes.
       Emulated(f);
       f.adapter.state_file = StateFile::kMissing;
     },
     {CheckFinding::kStateFileMissing},
     true,
     false,
     kFindings},
    {"state file malformed",
     [](CheckFacts& f) {
       // A state file that is present but unusable gets its own finding, separate from a missing
       // one.
       Emulated(f);
       f.adapter.state_file = StateFile::kUnusable;
     },
     {CheckFinding::kStateFileUnusable},
     true,
     false,
     kFindings},
    {"the probe finds no module",
     [](CheckFacts& f) {
       // The pinned adapter is probed but accepted is left as GoodStation has it. That is judged
       // as no module answering.
       f.adapter.kind = Kind::kPinned;
       f.adapter.base = 0x340;
       f.adapter.probed = true;
     },
     {CheckFinding::kNoModuleAnswers},
     true,
     false,
     kFindings},
    {"an emulated module offering 127 bytes",
     [](CheckFacts& f) {
       Emulated(f);
       // 127 bytes is one byte under the 128 that the next case accepts.
       f.adapter.buffer_size = 127;
     },
     {CheckFinding::kModuleTooSmall},
     true,
     false,
     kFindings},
    {"an emulated module offering exactly 128 bytes",
     [](CheckFacts& f) {
       Emulated(f);
       f.adapter.buffer_size = 128;
     },
     {},
     true,
     true,
     kFine},
    {"a named adapter held by another process: the window refuses to start",
     [](CheckFacts& f) {
       Emulated(f);
       // Each held entry pairs an adapter name with a process number. For an emulated adapter
       // named by path, a held entry stops even the start.
       f.adapter.held = {{"emulator:/srv/module.state", 4242}};
     },
     {CheckFinding::kAdapterInUse},
     false,
     false,
     kFindings},
    {"a probing station's base held: it starts, its runs are refused",
     [](CheckFacts& f) {
       // The adapter kind is left as GoodStation sets it. A held entry for its base yields the
       // same finding, yet the station still starts and only its runs fail.
       f.adapter.held = {{"hardware@0x340", 4242}};
     },
     {CheckFinding::kAdapterInUse},
     true,
     false,
     kFindings},
    {"the lock folder unusable, a pinned adapter: no start",
     [](CheckFacts& f) {
       // For a pinned adapter, an unusable lock folder stops the start as well as the runs.
       f.adapter.kind = Kind::kPinned;
       f.adapter.base = 0x300;
       f.adapter.lock_folder_problem = "does not exist";
     },
     {CheckFinding::kLockFolderUnusable},
     false,
     false,
     kFindings},
    {"settings file not writable: the counter cannot move",
     [](CheckFacts& f) { f.settings_write.error = "Permission denied"; },
     {CheckFinding::kSettingsNotWritable},
     true,
     false,
     kFindings},
    {"settings lock not writable",
     [](CheckFacts& f) { f.settings_lock.error = "not a regular file"; },
     {CheckFinding::kSettingsLockNotWritable},
     true,
     false,
     kFindings},
    {"report file not writable",
     [](CheckFacts& f) { f.report_write.error = "not a regular file"; },
     {CheckFinding::kReportNotWritable},
     true,
     false,
     kFindings},
    {"journal not writable",
     [](CheckFacts& f) { f.journal_write.error = "Read-only file system"; },
     {CheckFinding::kJournalNotWritable},
     true,
     false,
     kFindings},
    {"the [REGISTRY] section refuses the start",
     [](CheckFacts& f) { f.registry_refusal = "The settings file holds a password ..."; },
     {CheckFinding::kRegistryRefused},
     false,
     true,
     kFindings},
    // The settings file's lines: the station starts and runs, yet reads the file otherwise
    // than it stands.
    {"an unknown key",
     [](CheckFacts& f) {
       // Each line entry carries a line number and three strings. The findings from the settings
       // lines leave starts and runs true, yet they still set the status to kFindings.
       f.lines.unknown_keys = {{8, "Countr in [INFO]", "Counter", ""}};
     },
     {CheckFinding::kUnknownKey},
     true,
     true,
     kFindings},
    {"a number read as another value",
     [](CheckFacts& f) {
       f.lines.misread = {{7, "[INFO] Counter = abc", "", "0"}};
     },
     {CheckFinding::kValueMisread},
     true,
     true,
     kFindings},
    {"random bytes",
     [](CheckFacts& f) {
       // Random bytes yield two findings in this order: nothing known, then the unreadable lines.
       f.lines.nothing_known = true;
       f.lines.unreadable = {1, 2, 3};
     },
     {CheckFinding::kNothingKnown, CheckFinding::kUnreadableLines},
     true,
     true,
     kFindings},
    {"an unknown section and a repeated one",
     [](CheckFacts& f) {
       // An unknown section and an ignored repeated section are both reported, in that order.
       f.lines.unknown_sections = {{3, "[INF0]", "INFO", ""}};
       f.lines.ignored = {{9, "[INFO] again", "", ""}};
     },
     {CheckFinding::kUnknownSection, CheckFinding::kLinesIgnored},
     true,
     true,
     kFindings},
    {"findings in the order they are printed: lines, image, serial, writes, adapter",
     [](CheckFacts& f) {
       // One fault of each kind is made here. The checksum mismatch makes starts false, and the
       // full counter and unknown adapter make runs false.
       f.lines.unknown_keys = {{8, "Countr in [INFO]", "Counter", ""}};
       f.expected_checksum = 0;
       f.counter = INT32_MAX;
       f.report_write.error = "not a regular file";
       f.adapter.kind = Kind::kUnknown;
     },
     {CheckFinding::kUnknownKey, CheckFinding::kChecksumMismatch, CheckFinding::kCounterAtLargest,
      CheckFinding::kReportNotWritable, CheckFinding::kAdapterUnknown},
     false,
     false,
     kFindings},
};

TEST(CheckJudge, TheAdapterTheWritesAndTheLines) { JudgeEach(kStationCases); }

TEST(CheckJudge, NextSerialWritesEachNumberInDecimal) {
  // Site 1 with PC 23 and site 12 with PC 3 write the same digits: the serial cannot tell them.
  EXPECT_EQ(NextSerial(1, 23, 126, 0, 7),
            "DV1231260"
            "7");
  // This call passes 12, 3 where the previous one passed 1, 23.
  EXPECT_EQ(NextSerial(12, 3, 126, 0, 7), NextSerial(1, 23, 126, 0, 7));
  // The counter is written out in full digits, with no width limit, even at INT32_MAX.
  EXPECT_EQ(NextSerial(56, 12, 126, 11, 2147483647),
            "DV56121261"
            "12147483647");
  // No number is padded, so zeros are written as single digits: DV + 0 + 0 + 99 + 0 + 0 gives
  // "DV009900".
  EXPECT_EQ(NextSerial(0, 0, 99, 0, 0), "DV009900");
}

// ---- probe -------------------------------------------------------------------------------

constexpr unsigned kBases[] = {0x300, 0x320, 0x340, 0x360, 0x380};

// Every base reads 0xFF but those given as {base, size MS}: size LS 0x80, status 0x00.
std::vector<ProbeReading> Bus(std::vector<std::pair<unsigned, unsigned>> cards) {
  // There is one reading per base, in kBases order. A later card at the same base overwrites an
  // earlier one, and a card at a base outside kBases is dropped.
  std::vector<ProbeReading> bus;
  for (const unsigned base : kBases) {
    ProbeReading r{base, 0xFF, 0xFF, 0xFF};
    for (const auto& [at, ms] : cards) {
      if (at == base) r = {base, 0x80, ms, 0x00};
    }
    bus.push_back(r);
  }
  return bus;
}

// A base is accepted only when size MS bits 0-2 are clear, so 0xF8 is accepted while 0x01 and 0x04
// are refused. The first accepted base wins and later answers are shadowed, while a refused base
// does not stop the search.
TEST(ProbeJudge, BasesAcceptedAsTheStationsProbeTakesThem) {
  using B = BaseVerdict;
  const B n = B::kNothing;
  struct Case {
    const char* name;
    std::vector<ProbeReading> bus;
    std::vector<B> verdicts;
    unsigned accepted;
    ProbeSummary summary;
    int status;
  } cases[] = {
      {"empty bus", Bus({}), {n, n, n, n, n}, 0, ProbeSummary::kEmptyBus, kFindings},
      {"a card at 0x340",
       Bus({{0x340, 0x00}}),
       {n, n, B::kAccepted, n, n},
       0x340,
       ProbeSummary::kAccepted,
       kFine},
      {"size MS bits 3-7 do not matter",
       Bus({{0x300, 0xF8}}),
       {B::kAccepted, n, n, n, n},
       0x300,
       ProbeSummary::kAccepted,
       kFine},
      {"two cards: the first base wins",
       Bus({{0x320, 0x00}, {0x380, 0x00}}),
       {n, B::kAccepted, n, n, B::kShadowed},
       0x320,
       ProbeSummary::kAccepted,
       kFine},
      {"an answer with size MS bits 0-2 set",
       Bus({{0x360, 0x01}}),
       {n, n, n, B::kRefused, n},
       0,
       ProbeSummary::kNoBaseAccepted,
       kFindings},
      {"a refused base before an accepted one",
       Bus({{0x300, 0x04}, {0x340, 0x00}}),
       {B::kRefused, n, B::kAccepted, n, n},
       0x340,
       ProbeSummary::kAccepted,
       kFine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset facts are passed as nullopt, so these cases judge the bus readings alone.
    const ProbeVerdict v = JudgeProbe({"emulator:x", c.bus, std::nullopt});
    EXPECT_EQ(v.bases, c.verdicts);
    EXPECT_EQ(v.accepted, c.accepted);
    // AcceptedBase must pick the same base from the raw readings as JudgeProbe reports.
    EXPECT_EQ(AcceptedBase(c.bus), c.accepted);
    EXPECT_EQ(v.summary, c.summary);
    EXPECT_EQ(v.status, c.status);
  }
  // A status byte other than 0xFF is an answer even where both size bytes read 0xFF.
  std::vector<ProbeReading> bus = Bus({});
  // The status byte of the last base, 0x380, is set to 0x00 while its size bytes stay 0xFF.
  bus.back().status = 0x00;
  const ProbeVerdict v = JudgeProbe({"hardware", bus, std::nullopt});
  EXPECT_EQ(v.bases, (std::vector<BaseVerdict>{n, n, n, n, B::kRefused}));
  EXPECT_EQ(v.summary, ProbeSummary::kNoBaseAccepted);
  EXPECT_EQ(v.status, kFindings);
}

TEST(ProbeJudge, ResetAndIdentityOfTheAcceptedModule) {
  // An identity area as read: tag, length, the text, a zero behind it.
  auto area = [](const std::string& text) {
    // The area is 40 zeroed bytes, so there is always a zero after texts up to 38 characters long.
    std::vector<uint8_t> a(40, 0);
    a[0] = 0x01;
    a[1] = static_cast<uint8_t>(text.size());
    for (size_t i = 0; i < text.size(); ++i) a[2 + i] = static_cast<uint8_t>(text[i]);
    return a;
  };
  struct Case {
    const char* name;
    ResetFacts reset;
    bool reset_failed;
    bool below_minimum;
    IdentityVerdict identity;
    std::string text;
    std::optional<int> status;  // nothing: not decided by these facts alone
  } cases[] = {
      {"no module answers the reset",
       {3, 0, 0, {}},
       true,
       false,
       IdentityVerdict::kBlank,
       "",
       kFindings},
      {"a blank module", {0, 128, 0, area("")}, false, false, IdentityVerdict::kBlank, "", kFine},
      {"a stored identity",
       {0, 128, 14, area("DV5612126100")},
       false,
       false,
       IdentityVerdict::kStored,
       "DV5612126100",
       kFine},
      {"unprintable bytes shown as ?",
       {0, 128, 6, area("DV\x07\xC3")},
       false,
       false,
       IdentityVerdict::kStored,
       "DV??",
       kFine},
      {"the text ends at its zero",
       {0, 128, 10,
        area(std::string("DV1\0"
                         "99",
                         6))},
       false,
       false,
       IdentityVerdict::kStored,
       "DV1",
       kFine},
      {"only the bytes read count",
       {0, 128, 4, area("DV5612")},
       false,
       false,
       IdentityVerdict::kStored,
       "DV",
       kFine},
      {"the identity never answers",
       {0, 128, testprod::kIdentityReadFailed, area("")},
       false,
       false,
       IdentityVerdict::kNoAnswer,
       "",
       kFindings},
      // The station shows RESET NOK.
      {"an agreed size below 128",
       {0, 64, 0, area("")},
       false,
       true,
       IdentityVerdict::kBlank,
       "",
       kFindings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeVerdict v = JudgeProbe({"emulator:x", Bus({{0x340, 0x00}}), c.reset});
    EXPECT_EQ(v.accepted, 0x340u);
    EXPECT_EQ(v.reset_failed, c.reset_failed);
    EXPECT_EQ(v.below_minimum, c.below_minimum);
    // The identity is not compared when the reset failed.
    if (!c.reset_failed) {
      EXPECT_EQ(v.identity, c.identity);
      EXPECT_EQ(v.identity_text, c.text);
    }
    if (c.status) {
      EXPECT_EQ(v.status, *c.status);
    }
  }
  // Without an accepted base the reset facts are not judged.
  const ProbeVerdict none = JudgeProbe({"emulator:x", Bus({}), ResetFacts{3, 0, 0, {}}});
  EXPECT_FALSE(none.reset_failed);
  EXPECT_EQ(none.status, kFindings);
}

// The values of TALVANE_ADAPTER the station's driver takes, and nothing else.
TEST(ProbeJudge, AdapterValuesTheStationKnows) {
  // Unset and empty are both known. The prefix is case-sensitive, the base must be one of the 0x20
  // steps from 0x300 to 0x380, and trailing characters are refused.
  struct Case {
    const char* value;
    bool known;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"hardware", true},
      {"hardware@0x300", true},
      {"hardware@0x380", true},
      {"hardware@0X340", true},
      {"hardware@832", true},  // the driver reads the base as C does
      {"emulator:/srv/line/module.state", true},
      {"emulator:", false},
      {"hardware@", false},
      {"hardware@0x345", false},
      {"hardware@0x3a0", false},
      {"hardware@0x340x", false},
      {"0x340", false},  // the tool's --adapter shorthand only
      {"Hardware", false},
      {"bogus", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // AdapterProblem takes the raw C string, so nullptr stands for an unset variable.
    const std::string problem = AdapterProblem(c.value);
    EXPECT_EQ(problem.empty(), c.known) << problem;
    if (!c.known) {
      // Every refusal message must list the accepted forms so that the operator sees what to
      // write.
      EXPECT_NE(problem.find("hardware, hardware@BASE"), std::string::npos) << problem;
      EXPECT_NE(problem.find("emulator:PATH"), std::string::npos) << problem;
    }
  }
}

// ---- audit -------------------------------------------------------------------------------

TEST(AuditJudge, GivingsOfOneStation) {
  // With a journal, each expected value here equals the larger of in_journal and in_report minus
  // module_runs, for example max(1, 2 - 1) = 1. Without a journal, three records count as one
  // giving.
  struct Case {
    bool has_journal;
    int in_journal, module_runs, in_report;
    int expected;
  } cases[] = {
      {true, 1, 0, 1, 1},   // journal and report agree
      {true, 0, 0, 2, 2},   // two runs the journal lost
      {true, 2, 0, 1, 2},   // a report record lost
      {true, 1, 1, 2, 1},   // the second record logged a module's own serial again
      {true, 0, 3, 1, 0},   // only module runs logged it
      {false, 0, 0, 3, 1},  // no journal: the same serial again may be a module run again
      {false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.has_journal << " " << c.in_journal << " "
                                      << c.module_runs << " " << c.in_report);
    EXPECT_EQ(Givings(c.has_journal, c.in_journal, c.module_runs, c.in_report), c.expected);
  }
}

// Builds a station with one key and a journal flag. Stations that share a key are the ones the
// "same serials" finding groups.
AuditStation Station(const std::string& dir, const std::string& key, bool has_journal = true) {
  AuditStation s;
  s.dir = dir;
  s.has_journal = has_journal;
  s.keys.insert(key);
  return s;
}

TEST(AuditJudge, NothingToFindIsFine) {
  AuditFacts f;
  EXPECT_TRUE(JudgeAudit(f).findings.empty());
  EXPECT_EQ(JudgeAudit(f).status, kFine);
  // The two stations have different keys and each has a serial given once, so a verdict without
  // findings must also be kFine.
  f.stations = {Station("/f/a", "561"), Station("/f/b", "562")};
  f.stations[0].serials["DV5611261100"].runs = {4};
  f.stations[1].serials["DV5621261100"].records = {{"RepOsm5621261.txt", 1}};
  EXPECT_TRUE(JudgeAudit(f).findings.empty());
  EXPECT_EQ(JudgeAudit(f).status, kFine);
}

// A folder given with no station under it was judged for nothing: never a clean verdict.
TEST(AuditJudge, AFolderWithNothingToAuditMakesItIncomplete) {
  struct Case {
    const char* name;
    std::vector<std::string> empty;
    bool duplicate;  // a station pair that gives one serial twice
    size_t findings;
    int status;
  } cases[] = {
      {"one empty folder, no station", {"/f/e"}, false, 1, kIncomplete},
      {"two empty folders", {"/f/e", "/g"}, false, 2, kIncomplete},
      {"an empty folder beside a finding", {"/f/e"}, true, 3, kIncomplete},
      {"a finding alone", {}, true, 2, kFindings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditFacts f;
    // Each empty folder gives one kNothingToAudit finding, listed first in the order given.
    // kIncomplete outranks kFindings.
    f.empty = c.empty;
    if (c.duplicate) {
      // The shared serial yields two findings here: it was given more than once, and the stations
      // write the same serials. That makes 3 findings together with one empty folder.
      f.stations = {Station("/f/a", "99"), Station("/f/b", "99")};
      f.stations[0].serials["DV991261100"].runs = {1};
      f.stations[1].serials["DV991261100"].runs = {2};
    }
    const AuditVerdict v = JudgeAudit(f);
    ASSERT_EQ(v.findings.size(), c.findings);
    EXPECT_EQ(v.empty, c.empty.size());
    for (size_t i = 0; i < c.empty.size(); ++i) {
      EXPECT_EQ(v.findings[i].finding, kNothingToAudit);
      EXPECT_EQ(v.findings[i].subject, c.empty[i]);
    }
    EXPECT_EQ(v.status, c.status);
  }
}

TEST(AuditJudge, ASerialGivenTwiceAcrossStationsNamesEveryPlace) {
  // The places are listed as journal runs first, under the station's folder, and then report
  // records by file name, separated by "; ".
  AuditFacts f;
  f.stations = {Station("/f/a", "5612"), Station("/f/b", "5612")};
  f.stations[0].serials["DV56121261100"].runs = {1, 3};
  f.stations[0].serials["DV56121261100"].records = {{"RepOsm56121261.txt", 2}};
  f.stations[1].serials["DV56121261100"].records = {{"RepOsm56121261.txt", 9}};
  const AuditVerdict v = JudgeAudit(f);
  ASSERT_EQ(v.findings.size(), 2u);
  EXPECT_EQ(v.findings[0].finding, "serial given more than once");
  EXPECT_EQ(v.findings[0].subject, "DV56121261100");
  EXPECT_EQ(v.findings[0].where,
            "/f/a/brenvik-journal.sqlite run 1; /f/a/brenvik-journal.sqlite run 3; "
            "RepOsm56121261.txt record 2; RepOsm56121261.txt record 9");
  EXPECT_EQ(v.findings[1].finding, "stations write the same serials");
  EXPECT_EQ(v.status, kFindings);
}

TEST(AuditJudge, ASerialTwiceInAReportWithoutAJournalIsOneGiving) {
  // Without a journal, the two report records count as one giving.
  AuditFacts f;
  f.stations = {Station("/f/a", "77", false)};
  f.stations[0].serials["DV771261100"].records = {{"RepOsm771261.txt", 1}, {"RepOsm771261.txt", 2}};
  EXPECT_TRUE(JudgeAudit(f).findings.empty());
  // With a journal that logged one of them as the module's own serial: still one.
  f.stations[0].has_journal = true;
  // The journal shows run 5 and one module run. Two records less one module run leaves one giving,
  // so there is no finding.
  f.stations[0].serials["DV771261100"].runs = {5};
  f.stations[0].serials["DV771261100"].module_runs = 1;
  EXPECT_TRUE(JudgeAudit(f).findings.empty());
  // Without that: the report shows it given twice.
  f.stations[0].serials["DV771261100"].module_runs = 0;
  // With no module run, two records count as two givings, which gives one finding.
  ASSERT_EQ(JudgeAudit(f).findings.size(), 1u);
  EXPECT_EQ(JudgeAudit(f).findings[0].subject, "DV771261100");
}

TEST(AuditJudge, StationsWritingTheSameDigitsAreNamedWithTheirNumbers) {
  AuditFacts f;
  f.stations = {Station("/f/a", "123"), Station("/f/b", "123"), Station("/f/c", "124")};
  // The pairs hold each station's site and PC numbers.
  f.stations[0].pairs = {{1, 23}};
  f.stations[1].pairs = {{12, 3}, {12, 4}};
  const AuditVerdict v = JudgeAudit(f);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].finding, "stations write the same serials");
  EXPECT_EQ(v.findings[0].subject, "DV123...");
  // Only the pairs writing the shared digits are named: site 12 with PC 4 writes 124, not 123, so
  // it is left out.
  EXPECT_EQ(v.findings[0].where, "/f/a (site 1, PC 23); /f/b (site 12, PC 3)");
}

TEST(AuditJudge, UnreadableFirstThenDamageThenSerialsThenStations) {
  AuditFacts f;
  // Each unreadable path becomes a finding of its own, placed first, with the error text in where.
  f.unreadable = {{"/f/x", "Permission denied"}, {"/f/a/RepOsm991261.txt", "Is a directory"}};
  f.stations = {Station("/f/a", "99"), Station("/f/b", "99")};
  // The damage record holds the file, the listed records and a total. A total 2 above what is
  // listed adds one "2 more damaged records" finding.
  AuditFileDamage damage{"/f/a/RepOsm991260.txt", {}, kDamageListedPerFile + 2};
  for (size_t i = 0; i < kDamageListedPerFile; ++i) {
    // The listed records sit at offsets 30 * i, so the first one is reported at byte 0.
    damage.listed.push_back({"RepOsm991260.txt", 30 * i, "no date"});
  }
  f.stations[0].damage = {damage};
  f.stations[0].serials["DV991261100"].runs = {1};
  f.stations[1].serials["DV991261100"].runs = {2};
  const AuditVerdict v = JudgeAudit(f);
  // The count is 2 unreadable paths, the listed damage, 1 summary, 1 serial given twice and 1 pair
  // of stations writing the same serials.
  ASSERT_EQ(v.findings.size(), 2 + kDamageListedPerFile + 1 + 1 + 1);
  EXPECT_EQ(v.findings[0].finding, "unreadable");
  EXPECT_EQ(v.findings[0].subject, "/f/x");
  EXPECT_EQ(v.findings[0].where, "Permission denied");
  EXPECT_EQ(v.findings[1].subject, "/f/a/RepOsm991261.txt");
  EXPECT_EQ(v.findings[2].finding, "damaged record");
  EXPECT_EQ(v.findings[2].where, "RepOsm991260.txt byte 0");
  const AuditFinding& more = v.findings[2 + kDamageListedPerFile];
  EXPECT_EQ(more.subject, "2 more damaged records");
  EXPECT_EQ(more.where, "/f/a/RepOsm991260.txt");
  EXPECT_EQ(v.findings[v.findings.size() - 2].finding, "serial given more than once");
  EXPECT_EQ(v.findings.back().finding, "stations write the same serials");
  EXPECT_EQ(v.unreadable, 2u);
  // The unreadable paths make the status kIncomplete even though other findings exist.
  EXPECT_EQ(v.status, kIncomplete);
}

}  // namespace
}  // namespace tool
