// The rules a station lives by, in one place, without the window toolkit: the settings file's
// keys and limits, the serial rule, the report file's name and records, the start-up verdict and
// the duplicate guard's question. The window and the engineer's tool both ask here, so they
// never disagree. This header is the folder's door: include it, not the files behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "production/report_index.h"
#include "production/report_reader.h"

namespace production {

// ---------------------------------------------------------------------------------------
// The settings file and its limits

// The settings file, in the profile directory.
inline constexpr const char* kSettingsFile = "osm106.ini";
// [SECTION] Binary and ChecksumBin: the image and the XOR of its bytes.
inline constexpr const char* kImageSection = "SECTION";
inline constexpr const char* kBinaryKey = "Binary";
inline constexpr const char* kChecksumKey = "ChecksumBin";
// [INFO] ProdSite, PCnumber, Counter and Month: what a serial is made of.
inline constexpr const char* kInfoSection = "INFO";
inline constexpr const char* kSiteKey = "ProdSite";
inline constexpr const char* kPcKey = "PCnumber";
inline constexpr const char* kCounterKey = "Counter";
inline constexpr const char* kMonthKey = "Month";
// What "Binary" reads as when the settings file has no such key.
inline constexpr const char* kNoImage = "NULL";

// Every key the station reads from [SECTION] and [INFO], and how: as text as it stands, or as a
// number by GetPrivateProfileInt (its leading sign and digits, held within 32 bits).
enum class SettingKind { kText, kNumber };
struct KnownSetting {
  const char* section;
  const char* key;
  SettingKind kind;
};
inline constexpr KnownSetting kKnownSettings[] = {
    {kImageSection, kBinaryKey, SettingKind::kText},
    {kImageSection, kChecksumKey, SettingKind::kNumber},
    {kInfoSection, kSiteKey, SettingKind::kNumber},
    {kInfoSection, kPcKey, SettingKind::kNumber},
    {kInfoSection, kCounterKey, SettingKind::kNumber},
    {kInfoSection, kMonthKey, SettingKind::kNumber},
};

// The image's path as the station keeps it: 49 characters and a zero.
inline constexpr size_t kLongestImagePath = 49;
// Image bytes per block; a full block frame is 128 bytes, the largest buffer size accepted.
inline constexpr uint32_t kBlockBytes = 119;
inline constexpr uint32_t kLargestBuffer = 128;
// The identity area of a run; a record must leave a zero byte behind it there.
inline constexpr size_t kIdentityArea = 40;
inline constexpr size_t kLongestSerial = kIdentityArea - 3;

// ---------------------------------------------------------------------------------------
// Serial numbers

// Site and PC written together, as serials and report file names carry them ("1" and "23"
// give "123", as "12" and "3" do).
std::string StationDigits(int64_t site, int64_t pc);
// "DV" and the station's digits: the start of every serial a station with them gives.
std::string SerialPrefix(const std::string& station_digits);
std::string SerialPrefix(int64_t site, int64_t pc);
// "DV" site PC year month counter (year since 1900, month from 0), every number in decimal.
std::string SerialText(int64_t site, int64_t pc, const std::tm& when, int64_t counter);

// What AllocateSerial yields for one run.
struct SerialState {
  int32_t site = 0;
  int32_t pc = 0;
  int32_t taken = 0;
  char SerialNumber[80] = {};
  std::unique_ptr<uint8_t[]> record;  // the IdentityRecord: 0x01, L, the text
  uint32_t record_length = 0;
};

enum class AllocateResult {
  kAllocated,
  kCounterNotWritten,  // the settings file could not be read, locked or written: nothing taken
  kCounterExhausted,   // "Counter" holds the largest number there is: nothing was taken
  kSerialTooLong,      // the serial text would not fit the identity area: nothing was taken
};

// Whether a counter and the serial text it makes can be given at all (kAllocated when they
// can): the counter at its largest value first, then the text's length.
AllocateResult JudgeSerial(int32_t counter, const std::string& serial);

// Month bookkeeping, "Counter" advanced by one in the settings file, the serial text and its
// identity record, all under the settings file's lock, so that any number of stations on one
// settings file take distinct numbers. On any result but kAllocated the counter is as it was.
AllocateResult AllocateSerial(const std::tm& when, SerialState* state);
// "Counter" set back to the taken number, under the lock, when no number was taken after it
// (another station may have taken one since: the counter never goes back below a number in
// use). Returns false when it could not be read or written.
bool ReleaseSerial(int32_t taken);

// The settings as the next run would read them, without taking a number.
struct NextSerial {
  bool readable = false;  // false: the settings file cannot be read, nothing below holds
  int32_t site = 0, pc = 0, counter = 0;
  std::string serial;
  std::string report_file;
  AllocateResult verdict = AllocateResult::kCounterNotWritten;
};
NextSerial PeekSerial(const std::tm& when);

// The module's own serial from the identity area (the text behind tag and length byte, up to
// the area's first zero byte).
std::string OwnSerial(const uint8_t* area, size_t area_size);
// The serial text as it goes into a report record: printable ASCII (0x20 to 0x7E) as it is,
// every other byte as '?', so that no module can add a line or a control character.
std::string PrintableSerial(const std::string& serial);

// ---------------------------------------------------------------------------------------
// The production report

// "RepOsm" site PC year month ".txt", never cut short.
std::string ReportFileName(int64_t site, int64_t pc, const std::tm& when);
// Whether a file name is one a station gives its report files.
bool IsReportFileName(const std::string& name);
// The site-and-PC digits of a report file's name: its digits without the year and month of the
// ISO date of a record in it ("" when they do not end with them).
std::string ReportNameKey(const std::string& name, const std::string& iso_date);
// "Mon Mar 08 14:05:09 1999": the 24-character date text.
std::string DateText(const std::tm& when);
// One record: the printable serial, ten spaces, the date text, CR LF and a zero byte.
std::string ReportRecordBytes(const std::string& serial, const std::tm& when);
// One record appended to the month's report file in the current directory. Returns false
// when the record did not reach the file (it could not be opened, or the write failed).
bool AppendReportLine(int32_t site, int32_t pc, const std::tm& when, const char* serial);

// ---------------------------------------------------------------------------------------
// Start-up

// What the image check at start-up found.
// The SHA-256 of a stream of bytes, for tracing which image went into a module.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* bytes, size_t n);
  // The digest of everything added, as 64 lowercase hexadecimal digits; empty when the
  // digest could not be made. Ends the stream.
  std::string Hex();

 private:
  struct State;
  State* state_;
};

struct ImageFacts {
  enum State {
    kOk,          // read to its end
    kMissing,     // no such file
    kNotRegular,  // a folder, a FIFO, a device: never opened
    kCannotOpen,  // any other reason it could not be opened
    kCannotRead,  // opened, but not read to its end
  } state = kCannotOpen;
  long long bytes = -1;   // its size when opened, -1 when unknown
  unsigned checksum = 0;  // the XOR of its bytes, when read to its end
  std::string sha256;     // its SHA-256 in hexadecimal, when read to its end
  std::string error;
};
// Opens (never blocking, regular files only) and reads the image to its end.
ImageFacts ReadImage(const std::string& path);

// The settings and the image as the window reads them when it opens.
struct StartupFacts {
  bool settings_unreadable = false;  // the settings file exists but cannot be read
  std::string image_path;            // "Binary", cut to kLongestImagePath characters
  size_t binary_length = 0;          // the length of "Binary" as written
  int32_t checksum_expected = 0;
  ImageFacts image;  // not read when the settings cannot be
};
StartupFacts GatherStartup();

// A station holds its adapter from start-up: the driver's claim, in its exported signature.
using ClaimAdapter = uint8_t (*)(uint32_t* holder);

enum class Colour { kBlue, kRed, kGreen };
// The message boxes the station shows: an error box (caption "Error", OK and Cancel) or the
// application's box at start-up (caption "Updater", OK and an exclamation mark).
enum class BoxKind { kError, kUpdater };

// What the window paints after its start-up checks.
struct StartupVerdict {
  enum Stop { kReady, kCannotOpenImage, kWrongChecksum, kAdapterInUse, kAdapterNotClaimed };
  Stop stop = kReady;
  bool start_enabled = true;  // START; false: disabled for good
  // The status painted ("READY" on blue) when the station is ready; none otherwise.
  std::optional<std::pair<Colour, std::string>> status;
  std::string box;  // the box shown; "" for none
  BoxKind box_kind = BoxKind::kError;
  std::string outcome;  // the start-up's outcome, as the journal records it
};
// The checks in their order: the settings and the image, then (only when those pass, and only
// when claim is given) the adapter's claim. adapter_name is the named adapter, for the box.
StartupVerdict JudgeStartup(const StartupFacts& facts, ClaimAdapter claim,
                            const std::string& adapter_name);

// ---------------------------------------------------------------------------------------
// The duplicate guard

// What the journal says of a serial about to be given: whether a row gave exactly this text
// (its identity stored, written ahead or of unknown state).
struct JournalSays {
  enum Status {
    kClear,       // no row gave it
    kGiven,       // a row gave it: run_id, given_at
    kNoJournal,   // there is no journal to ask: only the report file can tell
    kCannotTell,  // the journal could not be asked: error
  } status = kClear;
  int64_t run_id = 0;
  std::string given_at;
  std::string error;
};

// Why a serial must not be written to a module.
struct Refusal {
  enum Reason { kGiven, kCannotCheck } reason = kGiven;
  std::string stage;   // the journal's failed_stage: duplicate or guard
  std::string result;  // the journal's driver_result
  std::string box;     // the operator's box
};

// The guard's question, asked before a serial is written to a module: it is refused when the
// journal or the report file it would be logged in shows that exact serial text given, or when
// either leaves the question open. The report file is asked only when the journal is clear.
std::optional<Refusal> RefuseGivenSerial(const std::string& serial, const std::string& report_file,
                                         const JournalSays& journal, ReportIndex& reports);

}  // namespace production
