#include "station/BrenvikMain.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "driver/Talvane.h"
#include "platform/platform.h"
#include "registry/registry.h"
#include "station/RunJournal.h"
#include "station/Slot.h"
#include "station/Testprod.h"
#include "station/resources/TForm1Resource.h"

using platform::MB_ICONEXCLAMATION;
using platform::MB_OK;
using platform::MB_OKCANCEL;
using platform::MessageBoxA;
using vcl::clBlue;
using vcl::clGreen;
using vcl::clLime;
using vcl::clRed;
using vcl::clSilver;

TForm1* Form1 = nullptr;
char ImagePath[production::kLongestImagePath + 1] = {};

namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return parts;
}

std::string Decimal(long long value) { return std::to_string(value); }

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point since) {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Opens the image for reading; a folder, a FIFO or a device is no image and cannot be opened
// (and never blocks the station).
std::FILE* OpenImage() {
  const int fd = platform::OpenRegularFile(ImagePath);
  if (fd < 0) return nullptr;
  std::FILE* image = fdopen(fd, "rb");
  if (image == nullptr) platform::Files().close(fd);
  return image;
}

// The image open for a download, closed whichever way the download ends.
struct ImageFile {
  std::FILE* file;
  ~ImageFile() {
    if (file != nullptr) std::fclose(file);
  }
};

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
production::ReportIndex& ReportSerials() {
  static production::ReportIndex index;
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

// What the station's journal says of a serial, for the guard's question.
production::JournalSays AskJournal(const std::string& serial) {
  const runjournal::Given given = runjournal::FindGivenSerial(serial);
  production::JournalSays says;
  switch (given.status) {
    case runjournal::Given::kClear:
      says.status = production::JournalSays::kClear;
      break;
    case runjournal::Given::kGiven:
      says.status = production::JournalSays::kGiven;
      break;
    case runjournal::Given::kNoJournal:
      says.status = production::JournalSays::kNoJournal;
      break;
    case runjournal::Given::kCannotTell:
      says.status = production::JournalSays::kCannotTell;
      break;
  }
  says.run_id = given.earlier.run_id;
  says.given_at = given.earlier.given_at;
  says.error = given.error;
  return says;
}

// The following blocks after which a progress lamp lights: j = 200 lights Panel3, and so on
// to j = 1400 for Panel9.
int ThresholdLamp(uint32_t j) {
  if (j < 200 || j > 1400 || j % 200 != 0) return 0;
  return 2 + static_cast<int>(j / 200);
}

vcl::TColor ColourOf(production::Colour colour) {
  switch (colour) {
    case production::Colour::kRed:
      return clRed;
    case production::Colour::kGreen:
      return clGreen;
    case production::Colour::kBlue:
      break;
  }
  return clBlue;
}

}  // namespace

// The journal's row of one run: begun when the run starts, finished when the recorder goes,
// whatever path the run took (an exception escaping a stage included).
class TForm1::RunRecorder {
 public:
  explicit RunRecorder(const TForm1& form) : form_(form), started_(Clock::now()) {
    record_.started_at = journal::IsoLocalTime(journal::NowUnixSeconds());
    record_.image_path = ImagePath;
    record_.slot = form.SlotName;
    runjournal::BeginRun(&record_);
  }
  ~RunRecorder() {
    record_.finished_at = journal::IsoLocalTime(journal::NowUnixSeconds());
    record_.duration_ms = ElapsedMs(started_);
    record_.outcome = form_.Label1->Caption();
    // What this run left: its number given back, unless a path used it up. (The settings file
    // is shared: another station may have moved it since.)
    if (record_.counter_before && !record_.counter_after) {
      record_.counter_after = record_.counter_before;
    }
    runjournal::FinishRun(record_);
  }
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  journal::RunRecord& record() { return record_; }
  // The one end of the run: the stage that failed, if one did.
  void End(const RunEnd& end) {
    if (!end.failed_stage.empty()) record_.failed_stage = end.failed_stage;
  }

 private:
  const TForm1& form_;
  const Clock::time_point started_;
  journal::RunRecord record_;
};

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
  SetColor(color);
  Label1->SetColor(color);
  Label1->SetCaption(text);
}

void TForm1::ShowReady() {
  Show();
  Button1->SetEnabled(true);
  title->SetVisible(true);
  for (int n = 1; n <= 11; ++n) Lamp(n)->SetColor(clSilver);
}

void TForm1::ShowVerdict(const production::StartupVerdict& verdict) {
  if (!verdict.box.empty()) {
    if (verdict.box_kind == production::BoxKind::kUpdater) {
      vcl::Application->MessageBox(verdict.box.c_str(), "Updater", MB_OK | MB_ICONEXCLAMATION);
    } else {
      MessageBoxA(nullptr, verdict.box.c_str(), "Error", MB_OKCANCEL);
    }
  }
  if (!verdict.start_enabled) Button1->SetEnabled(false);
  if (verdict.status) {
    ShowStatus(ColourOf(verdict.status->first), verdict.status->second.c_str());
    ShowReady();
  }
}

void TForm1::FormCreate(vcl::TObject*) {
  const production::StartupFacts facts = production::GatherStartup();
  std::snprintf(ImagePath, sizeof ImagePath, "%s", facts.image_path.c_str());

  journal::StartupRecord startup;
  startup.at = journal::IsoLocalTime(journal::NowUnixSeconds());
  startup.settings_path = platform::ProfilePath(kSettingsFile);
  startup.image_path = ImagePath;
  startup.checksum_expected = facts.checksum_expected;
  if (facts.image.bytes >= 0) startup.image_bytes = facts.image.bytes;
  if (facts.image.state == production::ImageFacts::kOk) {
    startup.checksum_found = facts.image.checksum;
  }

  const char* adapter = std::getenv("TALVANE_ADAPTER");
  const production::StartupVerdict verdict =
      production::JudgeStartup(facts, &Claim_Adapter, adapter != nullptr ? adapter : "");
  if (verdict.start_enabled) {
    // With a factory registry: this station's pair must be its own there.
    if (const auto refused = registry::link::StartUp(kSettingsFile)) {
      MessageBoxA(nullptr, refused->box.c_str(), "Error", MB_OKCANCEL);
      Button1->SetEnabled(false);
      startup.outcome = refused->outcome;
      runjournal::RecordStartup(startup);
      return;
    }
  }
  ShowVerdict(verdict);
  startup.outcome = verdict.outcome;
  // A journal that cannot be used is said once; START stays enabled, guarded by the report.
  const auto why = runjournal::RecordStartup(startup);
  if (verdict.start_enabled && why) JournalBox(*why);
}

int TForm1::DownloadImage() {
  LastDownload = DownloadFacts{};
  const ImageFile image{OpenImage()};
  if (image.file == nullptr) {
    MessageBoxA(nullptr, "Cannot open the file", "Error", MB_OKCANCEL);
    LastDownload.failure = "image: cannot open";
    return kImageFailed;
  }
  Panel2->SetColor(clLime);
  Update();

  std::fseek(image.file, 0, SEEK_END);
  const long size = std::ftell(image.file);
  std::fseek(image.file, 0, SEEK_SET);
  // Shorter than one block, or beyond what the block count can hold: refused before any
  // block is sent.
  if (size >= 0) LastDownload.image_bytes = size;
  if (size < static_cast<long>(kBlockBytes) || static_cast<unsigned long>(size) > UINT32_MAX) {
    LastDownload.failure = "image: " + Decimal(size) + " bytes, not one block";
    return kImageFailed;
  }
  return SendImage(image.file, static_cast<uint32_t>(size)) ? kImageLoaded : kImageFailed;
}

bool TForm1::SendImage(std::FILE* image, uint32_t size) {
  uint8_t area[kLargestBuffer];
  // The SHA-256 of the bytes as they are sent: the journal traces which image a module got.
  production::Sha256 sent;
  // Reads n bytes into area; a short read ends the download instead of sending stale bytes.
  auto read_block = [&](uint32_t n) {
    if (std::fread(area, 1, n, image) == n) {
      sent.Add(area, n);
      return true;
    }
    LastDownload.failure = "image: short read";
    return false;
  };

  LastDownload.blocks_total = size / kBlockBytes + 1;
  if (!read_block(kBlockBytes) || !SendBlock(0x01, area, kBlockBytes)) return false;
  const uint32_t k = size / kBlockBytes;
  for (uint32_t j = 0; j + 1 < k; ++j) {
    if (!read_block(kBlockBytes) || !SendBlock(0x00, area, kBlockBytes)) return false;
    if (const int lamp = ThresholdLamp(j)) {
      Lamp(lamp)->SetColor(clLime);
      Update();
    }
  }
  for (int n = 3; n <= 10; ++n) Lamp(n)->SetColor(clLime);
  Update();

  const long position = std::ftell(image);
  if (position < 0 || static_cast<unsigned long>(position) > size) return false;
  const uint32_t r = size - static_cast<uint32_t>(position);
  if (r >= kBlockBytes) return false;
  if (!read_block(r) || !SendBlock(0x02, area, r)) return false;
  LastDownload.image_sha256 = sent.Hex();
  Panel11->SetColor(clLime);
  Update();
  return true;
}

bool TForm1::SendBlock(uint8_t position, const uint8_t* bytes, uint32_t n) {
  testprod::ModuleFrame frame = {};
  const uint8_t header[] = {testprod::kNad,   testprod::kPcb,          static_cast<uint8_t>(n + 5),
                            testprod::kClass, testprod::kInsLoadImage, 0x00,
                            position,         static_cast<uint8_t>(n)};
  std::memcpy(frame, header, sizeof header);
  std::memcpy(frame + sizeof header, bytes, n);
  testprod::SetLrc(frame);
  uint32_t length = n + 9;
  const uint8_t result = testprod::OrderModuleHook(frame, &length);
  const bool acknowledged = frame[3] == 0x90 && frame[4] == 0x00;
  if (acknowledged) {
    ++LastDownload.blocks_acknowledged;
    registry::link::Progress(static_cast<int64_t>(LastDownload.blocks_acknowledged));
    runjournal::Progress(static_cast<int64_t>(LastDownload.blocks_acknowledged),
                         static_cast<int64_t>(LastDownload.blocks_total));
    return true;
  }
  char why[64];
  const auto block = static_cast<unsigned long long>(LastDownload.blocks_acknowledged + 1);
  if (result != 0) {
    std::snprintf(why, sizeof why, "block %llu: Order_Module %u", block, result);
  } else {
    std::snprintf(why, sizeof why, "block %llu: status word %02X %02X", block, frame[3], frame[4]);
  }
  LastDownload.failure = why;
  return false;
}

void TForm1::Button1Click(vcl::TObject*) {
  RunRecorder run(*this);
  if (const auto why = runjournal::NewlyUnusable()) JournalBox(*why);

  Button1->SetEnabled(false);
  ShowStatus(clBlue, "WORKING");
  Update();
  Panel1->SetColor(clLime);
  Update();

  const RunEnd end = RunStages(run);
  run.End(end);
  ShowStatus(end.colour, end.status);
  ShowReady();
}

TForm1::RunEnd TForm1::RunStages(RunRecorder& run) {
  // Each stage is said to the journal as it begins: the live state a dashboard shows.
  runjournal::Stage("reset");
  if (auto end = ResetStage(run)) return *end;
  Identity identity;
  runjournal::Stage("identity");
  if (auto end = IdentityStage(run, &identity)) return *end;
  runjournal::Stage("record");
  RecordStage(run, identity);
  runjournal::Stage("download");
  return DownloadStage(run);
}

std::optional<TForm1::RunEnd> TForm1::ResetStage(RunRecorder& run) {
  journal::RunRecord& record = run.record();
  uint32_t agreed = 0;
  const auto started = Clock::now();
  const uint8_t reset = Init_Module(kLargestBuffer, &agreed);
  record.reset_ms = ElapsedMs(started);
  // A module that cannot take a full 128-byte block frame cannot be customized.
  if (reset != 0 || agreed < kLargestBuffer) {
    record.driver_result =
        reset != 0 ? "Init_Module " + Decimal(reset) : "agreed size " + Decimal(agreed);
    return RunEnd{clRed, "RESET NOK", "reset"};
  }
  Panel2->SetColor(clLime);
  Update();
  return std::nullopt;
}

std::optional<TForm1::RunEnd> TForm1::IdentityStage(RunRecorder& run, Identity* identity) {
  journal::RunRecord& record = run.record();
  const auto started = Clock::now();
  identity->when = RunTime();
  SerialState serial;
  const AllocateResult allocated = AllocateSerial(identity->when, &serial);
  if (allocated != AllocateResult::kAllocated) {
    // No number could be taken: the module is not touched.
    if (allocated != AllocateResult::kCounterNotWritten) record.counter_before = serial.taken;
    RefusalBox(allocated);
    return RunEnd{clRed, "WRITE NOK", "settings"};
  }
  record.site = identity->site = serial.site;
  record.pc = identity->pc = serial.pc;
  record.counter_before = serial.taken;

  uint8_t area[kIdentityArea] = {};
  const int read = testprod::ReadIdentity(area, sizeof area);
  if (read == testprod::kIdentityReadFailed) {
    // Nothing is known of the module's identity: never overwrite it on a failed read.
    record.driver_result = "ReadIdentity: no answer";
    ReleaseSerial(serial.taken);
    record.identity_ms = ElapsedMs(started);
    return RunEnd{clRed, "WRITE NOK", "identity"};
  }
  const uint8_t identity_flag = static_cast<uint8_t>(read & 0xFF);
  if (identity_flag != 0) {
    // A module customized before keeps its own serial, logged again.
    ReleaseSerial(serial.taken);
    identity->logged = OwnSerial(area, sizeof area);
    record.serial = PrintableSerial(identity->logged);
    record.serial_source = "module";
    record.identity_ms = ElapsedMs(started);
    return std::nullopt;
  }
  auto end = WriteNewSerial(run, serial, ReportFileName(serial.site, serial.pc, identity->when));
  record.identity_ms = ElapsedMs(started);
  if (!end) identity->logged = serial.SerialNumber;
  return end;
}

std::optional<TForm1::RunEnd> TForm1::WriteNewSerial(RunRecorder& run, SerialState& serial,
                                                     const std::string& report_file) {
  journal::RunRecord& record = run.record();
  // A serial given to a module before is never written again: the counter in the settings
  // file is behind (a restored backup, a copied settings file).
  const auto refusal = production::RefuseGivenSerial(
      serial.SerialNumber, report_file, AskJournal(serial.SerialNumber), ReportSerials());
  if (const auto why = runjournal::NewlyUnusable()) JournalBox(*why);
  if (refusal) {
    record.driver_result = refusal->result;
    MessageBoxA(nullptr, refusal->box.c_str(), "Error", MB_OKCANCEL);
    ReleaseSerial(serial.taken);
    return RunEnd{clRed, "WRITE NOK", refusal->stage};
  }
  // With a factory registry, the serial is written only once the registry reserves it.
  if (const auto refused =
          registry::link::Reserve(serial.SerialNumber, record.id, serial.site, serial.pc)) {
    record.driver_result = refused->result;
    MessageBoxA(nullptr, refused->box.c_str(), "Error", MB_OKCANCEL);
    if (refused->keep_number) {
      record.counter_after = record.counter_before.value_or(0) + 1;
    } else {
      ReleaseSerial(serial.taken);
    }
    return RunEnd{clRed, "WRITE NOK", refused->stage};
  }
  // Written ahead: the journal holds the serial before the module is touched, so a run cut
  // short from here on leaves its number used up.
  record.serial = serial.SerialNumber;
  record.serial_source = "new";
  record.identity_state = "pending";
  runjournal::WriteRun(record);
  const uint8_t written = testprod::WriteIdentity(serial.record.get(), serial.record_length);
  if (written != 0) {
    // The write may have reached the module with only its reply lost: ask the module.
    uint8_t again[kIdentityArea] = {};
    const int reread = testprod::ReadIdentity(again, sizeof again);
    const bool stored = HoldsRecord(again, reread, serial);
    record.driver_result = "WriteIdentity " + Decimal(written) + "; read back: " +
                           (stored                                    ? "stored"
                            : reread == testprod::kIdentityReadFailed ? "no answer"
                                                                      : "not stored");
    if (!stored) {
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
      return RunEnd{clRed, "WRITE NOK", "identity"};
    }
  }
  record.identity_state = "stored";
  record.identity_written = true;
  record.counter_after = record.counter_before.value_or(0) + 1;
  return std::nullopt;
}

void TForm1::RecordStage(RunRecorder& run, const Identity& identity) {
  // The module holds this serial now: its number stays used up even without a report line.
  journal::RunRecord& record = run.record();
  record.report_written =
      AppendReportLine(identity.site, identity.pc, identity.when, identity.logged.c_str());
  if (!record.report_written) ReportBox();
}

TForm1::RunEnd TForm1::DownloadStage(RunRecorder& run) {
  journal::RunRecord& record = run.record();
  const auto started = Clock::now();
  const int downloaded = DownloadImage();
  record.download_ms = ElapsedMs(started);
  record.blocks_acknowledged = static_cast<int64_t>(LastDownload.blocks_acknowledged);
  if (LastDownload.image_bytes >= 0) record.image_bytes = LastDownload.image_bytes;
  record.image_sha256 = LastDownload.image_sha256;
  if (downloaded == kImageFailed) {
    record.driver_result = LastDownload.failure;
    return RunEnd{clRed, "UPDATE NOK", "download"};
  }
  return RunEnd{clGreen, "MODULE OK", ""};
}
