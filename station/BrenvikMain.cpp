#include "BrenvikMain.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "RunJournal.h"
#include "Slot.h"
#include "Talvane.h"
#include "Testprod.h"
#include "file_io.h"
#include "messages.h"
#include "profile.h"
#include "report_index.h"
#include "resources/TForm1Resource.h"

using platform::GetPrivateProfileInt;
using platform::GetPrivateProfileString;
using platform::MB_ICONEXCLAMATION;
using platform::MB_OK;
using platform::MB_OKCANCEL;
using platform::MessageBoxA;
using platform::WritePrivateProfileString;
using vcl::clBlue;
using vcl::clGreen;
using vcl::clLime;
using vcl::clRed;
using vcl::clSilver;

TForm1* Form1 = nullptr;
char ImagePath[50] = {};

namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return parts;
}

std::string Decimal(long long value) { return std::to_string(value); }

// Opens the image for reading; a folder, a FIFO or a device is no image and cannot be opened
// (and never blocks the station).
std::FILE* OpenImage() {
  const int fd = platform::OpenRegularFile(ImagePath);
  if (fd < 0) return nullptr;
  std::FILE* image = fdopen(fd, "rb");
  if (image == nullptr) platform::Files().close(fd);
  return image;
}

bool WriteSetting(const char* key, long long value) {
  return WritePrivateProfileString("INFO", key, Decimal(value).c_str(), kSettingsFile);
}

void ReportBox() { MessageBoxA(nullptr, "Cannot open the config file", "Error", MB_OKCANCEL); }

// Why no number could be taken, in the operator's words.
void RefusalBox(AllocateResult why) {
  switch (why) {
    case AllocateResult::kCounterNotWritten:
      ReportBox();
      break;
    case AllocateResult::kCounterExhausted:
      MessageBoxA(nullptr,
                  "The serial counter is at its largest value: no serial number can be given. "
                  "The module was not touched.",
                  "Error", MB_OKCANCEL);
      break;
    case AllocateResult::kSerialTooLong:
      MessageBoxA(nullptr,
                  "The serial text is too long for the module's identity area: check ProdSite, "
                  "PCnumber and Counter. The module was not touched.",
                  "Error", MB_OKCANCEL);
      break;
    case AllocateResult::kAllocated:
      break;
  }
}

// The identity record just written, as ReadIdentity copies it into an area.
bool HoldsRecord(const uint8_t* area, int copied, const SerialState& serial) {
  return copied > 0 && static_cast<uint32_t>(copied) == serial.record_length &&
         std::memcmp(area, serial.record.get(), serial.record_length) == 0;
}

// The serials of the report files, read as they grow.
journal::ReportIndex& ReportSerials() {
  static journal::ReportIndex index;
  return index;
}

// What the station says when it runs without its journal.
void JournalBox(const std::string& why) {
  const std::string text =
      "The journal " + std::string(journal::kJournalFile) + " cannot be used (" + why +
      "): the station runs without it. Before a serial is written to a module, only the "
      "month's report file is checked for it. Call the engineer.";
  MessageBoxA(nullptr, text.c_str(), "Error", MB_OKCANCEL);
}

// Why a serial must not be written to a module.
struct Refusal {
  std::string stage;   // journal's failed_stage
  std::string result;  // journal's driver_result
  std::string box;
};

std::string GivenBefore(const std::string& serial, const std::string& when) {
  return "The serial " + serial + " was already given to a module on " + when +
         ". The counter in the settings file is behind: call the engineer. The module was not "
         "touched.";
}

std::string CannotCheck(const std::string& serial, const std::string& source) {
  return "The serial " + serial + " cannot be checked: " + source +
         " cannot be read. Call the engineer. The module was not touched.";
}

// A serial is written to a module only when neither the journal nor the report file it would
// be logged in shows it given before, and neither leaves the question open.
std::optional<Refusal> RefuseGivenSerial(const std::string& serial,
                                         const std::string& report_file) {
  const runjournal::Given given = runjournal::FindGivenSerial(serial);
  if (given.status == runjournal::Given::kGiven) {
    return Refusal{"duplicate", "serial stored by run " + Decimal(given.earlier.run_id),
                   GivenBefore(serial, given.earlier.given_at)};
  }
  if (given.status == runjournal::Given::kCannotTell) {
    return Refusal{"guard", given.error,
                   CannotCheck(serial, std::string("the journal ") + journal::kJournalFile)};
  }
  const auto logged = ReportSerials().Find(report_file, serial);
  switch (logged.status) {
    case journal::ReportIndex::Status::kFound:
      return Refusal{"duplicate", "serial logged in " + report_file,
                     GivenBefore(serial, logged.date_text)};
    case journal::ReportIndex::Status::kUnreadable:
      return Refusal{"guard", "report: " + logged.error,
                     CannotCheck(serial, "the report file " + report_file)};
    case journal::ReportIndex::Status::kAbsent:
      break;
  }
  return std::nullopt;
}

// The following blocks after which a progress lamp lights: j = 200 lights Panel3, and so on
// to j = 1400 for Panel9.
int ThresholdLamp(uint32_t j) {
  if (j < 200 || j > 1400 || j % 200 != 0) return 0;
  return 2 + static_cast<int>(j / 200);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Serial numbers and the production report

std::string ReportFileName(int32_t site, int32_t pc, const std::tm& when) {
  return "RepOsm" + Decimal(site) + Decimal(pc) + Decimal(when.tm_year) + Decimal(when.tm_mon) +
         ".txt";
}

std::string DateText(const std::tm& when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int wday = when.tm_wday >= 0 && when.tm_wday < 7 ? when.tm_wday : 0;
  const int mon = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04lld", kDays[wday], kMonths[mon],
                when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec,
                static_cast<long long>(when.tm_year) + 1900);
  return text;
}

AllocateResult AllocateSerial(const std::tm& when, SerialState* state) {
  const platform::ProfileLock lock(kSettingsFile);
  if (!lock.held()) return AllocateResult::kCounterNotWritten;
  // A settings file that cannot be read is never taken for one without keys.
  auto read = [](const char* key, int32_t* value) {
    *value = GetPrivateProfileInt("INFO", key, 0, kSettingsFile);
    return !platform::LastProfileReadFailed();
  };
  int32_t stored_month = 0;
  if (!read("Month", &stored_month)) return AllocateResult::kCounterNotWritten;
  if (stored_month != when.tm_mon) WriteSetting("Month", when.tm_mon);
  if (!read("PCnumber", &state->pc) || !read("Counter", &state->taken) ||
      !read("ProdSite", &state->site)) {
    return AllocateResult::kCounterNotWritten;
  }

  const std::string serial = "DV" + Decimal(state->site) + Decimal(state->pc) +
                             Decimal(when.tm_year) + Decimal(when.tm_mon) + Decimal(state->taken);
  // Checked before the counter moves, so a refused run takes no number.
  if (state->taken == INT32_MAX) return AllocateResult::kCounterExhausted;
  if (serial.size() > kLongestSerial) return AllocateResult::kSerialTooLong;
  if (!WriteSetting("Counter", static_cast<long long>(state->taken) + 1)) {
    return AllocateResult::kCounterNotWritten;
  }

  std::snprintf(state->SerialNumber, sizeof state->SerialNumber, "%s", serial.c_str());
  const size_t length = serial.size();
  state->record_length = static_cast<uint32_t>(length + 2);
  state->record = std::make_unique<uint8_t[]>(length + 2);
  state->record[0] = 0x01;
  state->record[1] = static_cast<uint8_t>(length & 0xFF);
  std::memcpy(state->record.get() + 2, serial.data(), length);
  return AllocateResult::kAllocated;
}

bool ReleaseSerial(int32_t taken) {
  const platform::ProfileLock lock(kSettingsFile);
  if (!lock.held()) return false;
  const int32_t counter = GetPrivateProfileInt("INFO", "Counter", 0, kSettingsFile);
  if (platform::LastProfileReadFailed()) return false;
  // Another station took the next number meanwhile: this one stays a gap.
  if (static_cast<int64_t>(counter) != static_cast<int64_t>(taken) + 1) return true;
  return WriteSetting("Counter", taken);
}

std::string PrintableSerial(const std::string& serial) {
  std::string out = serial;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return out;
}

bool AppendReportLine(int32_t site, int32_t pc, const std::tm& when, const char* serial) {
  // serial, ten spaces, the date text, CR LF, and one zero byte.
  std::string record = PrintableSerial(serial);
  record += "          ";
  record += DateText(when);
  record += "\r\n";
  record.push_back('\0');
  return platform::AppendDurably(ReportFileName(site, pc, when), record.data(), record.size()) ==
         platform::AppendResult::kAppended;
}

std::string OwnSerial(const uint8_t* area, size_t area_size) {
  const void* zero = std::memchr(area, 0, area_size);
  const size_t before_zero =
      zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - area) : area_size;
  if (before_zero < 2) return "";
  return std::string(reinterpret_cast<const char*>(area) + 2, before_zero - 2);
}

// ---------------------------------------------------------------------------------------
// The main window

TForm1::TForm1()
    : vcl::TForm(kTForm1Resource),
      Button1(FindButton("Button1")),
      title(FindLabel("title")),
      Panel1(FindPanel("Panel1")),
      Panel2(FindPanel("Panel2")),
      Panel3(FindPanel("Panel3")),
      Panel4(FindPanel("Panel4")),
      Panel5(FindPanel("Panel5")),
      Panel6(FindPanel("Panel6")),
      Panel7(FindPanel("Panel7")),
      Panel8(FindPanel("Panel8")),
      Panel9(FindPanel("Panel9")),
      Panel10(FindPanel("Panel10")),
      Panel11(FindPanel("Panel11")),
      Label1(FindLabel("Label1")),
      RunTime(&LocalNow) {
  Button1->OnClick = [this](vcl::TObject* sender) { Button1Click(sender); };
  ConfigureSlot(this);
}

vcl::TPanel* TForm1::Lamp(int n) const {
  vcl::TPanel* const lamps[] = {Panel1, Panel2, Panel3, Panel4,  Panel5, Panel6,
                                Panel7, Panel8, Panel9, Panel10, Panel11};
  return lamps[n - 1];
}

void TForm1::ShowStatus(vcl::TColor color, const char* text) {
  Form1->SetColor(color);
  Label1->SetColor(color);
  Label1->SetCaption(text);
}

void TForm1::ShowReady() {
  Form1->Show();
  Button1->SetEnabled(true);
  title->SetVisible(true);
  for (int n = 1; n <= 11; ++n) Lamp(n)->SetColor(clSilver);
}

void TForm1::FormCreate(vcl::TObject*) {
  GetPrivateProfileString("SECTION", "Binary", "NULL", ImagePath, sizeof ImagePath, kSettingsFile);
  bool settings_unreadable = platform::LastProfileReadFailed();
  const int32_t expected = GetPrivateProfileInt("SECTION", "ChecksumBin", 0, kSettingsFile);
  settings_unreadable = settings_unreadable || platform::LastProfileReadFailed();

  journal::StartupRecord startup;
  startup.at = journal::IsoLocalTime(journal::NowUnixSeconds());
  startup.settings_path = platform::ProfilePath(kSettingsFile);
  startup.image_path = ImagePath;
  startup.checksum_expected = expected;

  // A settings file that cannot be read is no station: nothing is taken from it.
  std::FILE* image = settings_unreadable ? nullptr : OpenImage();
  if (image == nullptr) {
    MessageBoxA(nullptr, "Cannot open the file", "Error", MB_OKCANCEL);
    Button1->SetEnabled(false);
    startup.outcome = "Cannot open the file";
    runjournal::RecordStartup(startup);
    return;
  }
  std::fseek(image, 0, SEEK_END);
  const long length = std::ftell(image);
  std::fseek(image, 0, SEEK_SET);

  unsigned checksum = 0;
  long read_total = 0;
  unsigned char chunk[65536];
  while (read_total < length) {
    const size_t want = static_cast<size_t>(length - read_total) < sizeof chunk
                            ? length - read_total
                            : sizeof chunk;
    const size_t got = std::fread(chunk, 1, want, image);
    for (size_t i = 0; i < got; ++i) checksum ^= chunk[i];
    read_total += static_cast<long>(got);
    if (got != want) break;
  }
  if (length >= 0) startup.image_bytes = length;
  if (length >= 0 && read_total == length) startup.checksum_found = checksum;
  // An image that cannot be read to its end fails the check like a wrong checksum.
  if (length < 0 || read_total != length || static_cast<int32_t>(checksum) != expected) {
    vcl::Application->MessageBox("Software Initialisation error !!!", "Updater",
                                 MB_OK | MB_ICONEXCLAMATION);
    std::fclose(image);
    Button1->SetEnabled(false);
    startup.outcome = "Software Initialisation error !!!";
    runjournal::RecordStartup(startup);
    return;
  }
  std::fclose(image);
  // A station on a named adapter holds it from now on: a second station on the same adapter is
  // refused here, before anyone presses START. (A probing station claims at its first START.)
  uint32_t holder = 0;
  if (Claim_Adapter(&holder) != 0) {
    const char* adapter = std::getenv("TALVANE_ADAPTER");
    std::string text = "The adapter " + PrintableSerial(adapter != nullptr ? adapter : "");
    text += holder != 0 ? " is in use by process " + Decimal(holder) +
                              ": one station per adapter. Close that station first."
                        : " cannot be claimed (see the station's output for the reason).";
    MessageBoxA(nullptr, text.c_str(), "Error", MB_OKCANCEL);
    Button1->SetEnabled(false);
    startup.outcome = holder != 0 ? "adapter in use" : "adapter not claimed";
    runjournal::RecordStartup(startup);
    return;
  }
  ShowStatus(clBlue, "READY");
  ShowReady();
  startup.outcome = "ready";
  // A journal that cannot be used is said once; START stays enabled, guarded by the report.
  if (const auto why = runjournal::RecordStartup(startup)) JournalBox(*why);
}

int TForm1::DownloadImage() {
  LastDownload = DownloadFacts{};
  std::FILE* image = OpenImage();
  if (image == nullptr) {
    MessageBoxA(nullptr, "Cannot open the file", "Error", MB_OKCANCEL);
    LastDownload.failure = "image: cannot open";
    return kImageFailed;
  }
  Panel2->SetColor(clLime);
  Form1->Update();

  std::fseek(image, 0, SEEK_END);
  const long size = std::ftell(image);
  std::fseek(image, 0, SEEK_SET);
  // Shorter than one block, or beyond what the block count can hold: refused before any
  // block is sent.
  if (size >= 0) LastDownload.image_bytes = size;
  if (size < static_cast<long>(kBlockBytes) || static_cast<unsigned long>(size) > UINT32_MAX) {
    std::fclose(image);
    LastDownload.failure = "image: " + Decimal(size) + " bytes, not one block";
    return kImageFailed;
  }
  const uint32_t S = static_cast<uint32_t>(size);

  testprod::ModuleFrame frame;
  uint8_t area[kLargestBuffer];
  // Builds, sends and checks one block of n bytes already in area; false ends the download.
  auto send_block = [&](uint8_t position, uint32_t n) {
    std::memset(frame, 0, sizeof frame);
    const uint8_t header[] = {
        testprod::kNad,   testprod::kPcb,          static_cast<uint8_t>(n + 5),
        testprod::kClass, testprod::kInsLoadImage, 0x00,
        position,         static_cast<uint8_t>(n)};
    std::memcpy(frame, header, sizeof header);
    std::memcpy(frame + sizeof header, area, n);
    testprod::SetLrc(frame);
    uint32_t length = n + 9;
    const uint8_t result = testprod::OrderModuleHook(frame, &length);
    const bool acknowledged = frame[3] == 0x90 && frame[4] == 0x00;
    if (acknowledged) {
      ++LastDownload.blocks_acknowledged;
      runjournal::Progress(static_cast<int64_t>(LastDownload.blocks_acknowledged),
                           S / kBlockBytes + 1);
    } else {
      char why[64];
      if (result != 0) {
        std::snprintf(why, sizeof why, "block %llu: Order_Module %u",
                      static_cast<unsigned long long>(LastDownload.blocks_acknowledged + 1),
                      result);
      } else {
        std::snprintf(why, sizeof why, "block %llu: status word %02X %02X",
                      static_cast<unsigned long long>(LastDownload.blocks_acknowledged + 1),
                      frame[3], frame[4]);
      }
      LastDownload.failure = why;
    }
    return acknowledged;
  };
  // Reads n bytes into area; a short read ends the download instead of sending stale bytes.
  auto read_block = [&](uint32_t n) {
    if (std::fread(area, 1, n, image) == n) return true;
    LastDownload.failure = "image: short read";
    return false;
  };
  auto fail = [&] {
    std::fclose(image);
    return kImageFailed;
  };

  if (!read_block(kBlockBytes) || !send_block(0x01, kBlockBytes)) return fail();
  const uint32_t k = S / kBlockBytes;
  for (uint32_t j = 0; j + 1 < k; ++j) {
    if (!read_block(kBlockBytes) || !send_block(0x00, kBlockBytes)) return fail();
    if (const int lamp = ThresholdLamp(j)) {
      Lamp(lamp)->SetColor(clLime);
      Form1->Update();
    }
  }
  for (int n = 3; n <= 10; ++n) Lamp(n)->SetColor(clLime);
  Form1->Update();

  const long position = std::ftell(image);
  if (position < 0 || position > size) return fail();
  const uint32_t r = S - static_cast<uint32_t>(position);
  if (r >= kBlockBytes) return fail();
  if (!read_block(r) || !send_block(0x02, r)) return fail();
  Panel11->SetColor(clLime);
  Form1->Update();
  std::fclose(image);
  return kImageLoaded;
}

void TForm1::Button1Click(vcl::TObject*) {
  // The journal's row of this run, written when the run ends, whatever its path.
  journal::RunRecord record;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [](std::chrono::steady_clock::time_point since) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - since)
                                    .count());
  };
  record.started_at = journal::IsoLocalTime(journal::NowUnixSeconds());
  record.image_path = ImagePath;
  record.slot = SlotName;
  runjournal::BeginRun(&record);
  if (const auto why = runjournal::NewlyUnusable()) JournalBox(*why);
  runjournal::Stage("reset");
  struct Finish {
    journal::RunRecord& record;
    std::function<void()> complete;
    ~Finish() { complete(); }
  } finish{record, [&] {
             record.finished_at = journal::IsoLocalTime(journal::NowUnixSeconds());
             record.duration_ms = elapsed_ms(started);
             record.outcome = Label1->Caption();
             // What this run left: its number given back, unless a path below used it up.
             // (The settings file is shared: another station may have moved it since.)
             if (record.counter_before && !record.counter_after) {
               record.counter_after = record.counter_before;
             }
             runjournal::FinishRun(record);
           }};

  Button1->SetEnabled(false);
  ShowStatus(clBlue, "WORKING");
  Form1->Update();
  Panel1->SetColor(clLime);
  Form1->Update();

  uint32_t agreed = 0;
  const auto reset_started = std::chrono::steady_clock::now();
  const uint8_t reset = Init_Module(kLargestBuffer, &agreed);
  record.reset_ms = elapsed_ms(reset_started);
  // A module that cannot take a full 128-byte block frame cannot be customized.
  if (reset != 0 || agreed < kLargestBuffer) {
    record.failed_stage = "reset";
    record.driver_result =
        reset != 0 ? "Init_Module " + Decimal(reset) : "agreed size " + Decimal(agreed);
    ShowStatus(clRed, "RESET NOK");
    ShowReady();
    return;
  }
  Panel2->SetColor(clLime);
  Form1->Update();
  runjournal::Stage("identity");

  const auto identity_started = std::chrono::steady_clock::now();
  const std::tm when = RunTime();
  SerialState serial;
  const AllocateResult allocated = AllocateSerial(when, &serial);
  if (allocated != AllocateResult::kAllocated) {
    // No number could be taken: the module is not touched.
    record.failed_stage = "settings";
    if (allocated != AllocateResult::kCounterNotWritten) record.counter_before = serial.taken;
    RefusalBox(allocated);
    ShowStatus(clRed, "WRITE NOK");
    ShowReady();
    return;
  }
  record.site = serial.site;
  record.pc = serial.pc;
  record.counter_before = serial.taken;

  uint8_t identity[kIdentityArea] = {};
  const int read = testprod::ReadIdentity(identity, sizeof identity);
  if (read == testprod::kIdentityReadFailed) {
    // Nothing is known of the module's identity: never overwrite it on a failed read.
    record.failed_stage = "identity";
    record.driver_result = "ReadIdentity: no answer";
    serial.record.reset();
    ReleaseSerial(serial.taken);
    ShowStatus(clRed, "WRITE NOK");
    ShowReady();
    record.identity_ms = elapsed_ms(identity_started);
    return;
  }

  const uint8_t identity_flag = static_cast<uint8_t>(read & 0xFF);
  if (identity_flag != 0) {
    serial.record.reset();
    ReleaseSerial(serial.taken);
    const std::string own = OwnSerial(identity, sizeof identity);
    record.serial = PrintableSerial(own);
    record.serial_source = "module";
    record.identity_ms = elapsed_ms(identity_started);
    runjournal::Stage("record");
    record.report_written = AppendReportLine(serial.site, serial.pc, when, own.c_str());
    if (!record.report_written) ReportBox();
  } else {
    // A serial given to a module before is never written again: the counter in the settings
    // file is behind (a restored backup, a copied settings file).
    const auto refusal =
        RefuseGivenSerial(serial.SerialNumber, ReportFileName(serial.site, serial.pc, when));
    if (const auto why = runjournal::NewlyUnusable()) JournalBox(*why);
    if (refusal) {
      record.failed_stage = refusal->stage;
      record.driver_result = refusal->result;
      serial.record.reset();
      MessageBoxA(nullptr, refusal->box.c_str(), "Error", MB_OKCANCEL);
      ShowStatus(clRed, "WRITE NOK");
      ReleaseSerial(serial.taken);
      ShowReady();
      record.identity_ms = elapsed_ms(identity_started);
      return;
    }
    // Written ahead: the journal holds the serial before the module is touched, so a run cut
    // short from here on leaves its number used up.
    record.serial = serial.SerialNumber;
    record.serial_source = "new";
    record.identity_state = "pending";
    runjournal::WriteRun(record);
    const uint8_t written = testprod::WriteIdentity(serial.record.get(), serial.record_length);
    bool stored = written == 0;
    if (!stored) {
      // The write may have reached the module with only its reply lost: ask the module.
      uint8_t again[kIdentityArea] = {};
      const int reread = testprod::ReadIdentity(again, sizeof again);
      stored = HoldsRecord(again, reread, serial);
      record.driver_result = "WriteIdentity " + Decimal(written) + "; read back: " +
                             (stored                                    ? "stored"
                              : reread == testprod::kIdentityReadFailed ? "no answer"
                                                                        : "not stored");
      if (!stored) {
        record.failed_stage = "identity";
        ShowStatus(clRed, "WRITE NOK");
        // The number goes back only when the module is known not to hold it.
        if (reread != testprod::kIdentityReadFailed) {
          ReleaseSerial(serial.taken);
          record.serial.clear();
          record.serial_source.clear();
          record.identity_state = "not stored";
        } else {
          record.identity_state = "unknown";
          record.counter_after = record.counter_before.value_or(0) + 1;
        }
        serial.record.reset();
        ShowReady();
        record.identity_ms = elapsed_ms(identity_started);
        return;
      }
    }
    serial.record.reset();
    record.identity_state = "stored";
    record.identity_written = true;
    record.counter_after = record.counter_before.value_or(0) + 1;
    record.identity_ms = elapsed_ms(identity_started);
    // The module holds this serial now: its number stays used up even without a report line.
    runjournal::Stage("record");
    record.report_written = AppendReportLine(serial.site, serial.pc, when, serial.SerialNumber);
    if (!record.report_written) ReportBox();
  }

  runjournal::Stage("download");
  const auto download_started = std::chrono::steady_clock::now();
  const int downloaded = DownloadImage();
  record.download_ms = elapsed_ms(download_started);
  record.blocks_acknowledged = static_cast<int64_t>(LastDownload.blocks_acknowledged);
  if (LastDownload.image_bytes >= 0) record.image_bytes = LastDownload.image_bytes;
  if (downloaded == kImageFailed) {
    record.failed_stage = "download";
    record.driver_result = LastDownload.failure;
    ShowStatus(clRed, "UPDATE NOK");
  } else {
    ShowStatus(clGreen, "MODULE OK");
  }
  ShowReady();
}
