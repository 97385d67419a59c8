// The station's main window: start-up and its verdict painted, the customization run started by
// START told in its stages (reset, identity, record, download), and the image download.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "production/production.h"

// The production rules the window lives by (settings, serials, the report), by the names the
// station's code and its tests know them by.
using production::AllocateResult;
using production::AllocateSerial;
using production::AppendReportLine;
using production::DateText;
using production::kBlockBytes;
using production::kIdentityArea;
using production::kLargestBuffer;
using production::kLongestSerial;
using production::kSettingsFile;
using production::OwnSerial;
using production::PrintableSerial;
using production::ReleaseSerial;
using production::ReportFileName;
using production::SerialState;

// Path of the firmware image: at most 49 characters, filled once at start-up.
extern char ImagePath[production::kLongestImagePath + 1];

// Results of DownloadImage.
inline constexpr int kImageLoaded = 161;
inline constexpr int kImageFailed = 160;

class TForm1 : public vcl::TForm {
 public:
  TForm1();

  vcl::TButton* Button1;
  vcl::TLabel* title;
  vcl::TPanel* Panel1;
  vcl::TPanel* Panel2;
  vcl::TPanel* Panel3;
  vcl::TPanel* Panel4;
  vcl::TPanel* Panel5;
  vcl::TPanel* Panel6;
  vcl::TPanel* Panel7;
  vcl::TPanel* Panel8;
  vcl::TPanel* Panel9;
  vcl::TPanel* Panel10;
  vcl::TPanel* Panel11;
  vcl::TLabel* Label1;

  void FormCreate(vcl::TObject* Sender);
  void Button1Click(vcl::TObject* Sender);
  int DownloadImage();
  void ShowReady();

  // Lamp n, 1 to 11.
  vcl::TPanel* Lamp(int n) const;
  // The local time of a run; tests set any date.
  std::function<std::tm()> RunTime;

  // What the last DownloadImage did, for the production journal.
  struct DownloadFacts {
    uint64_t blocks_acknowledged = 0;
    uint64_t blocks_total = 0;  // the blocks of the image being sent (0: not known yet)
    long long image_bytes = -1;
    std::string image_sha256;  // of every byte sent, once the whole image was sent
    std::string failure;       // what ended a failed download
  };
  DownloadFacts LastDownload;
  // The slot of a gang station ("" for a single station), recorded in the journal.
  std::string SlotName;

  void DoCreate() override { FormCreate(this); }

 private:
  class RunRecorder;
  // How a run ends: the status painted, and the stage that failed ("" when none did).
  struct RunEnd {
    vcl::TColor colour;
    const char* status;
    std::string failed_stage;
  };
  // What the identity stage leaves for the report record: the serial the module holds now.
  struct Identity {
    std::tm when{};
    int32_t site = 0;
    int32_t pc = 0;
    std::string logged;  // the serial text the record logs
  };

  void ShowStatus(vcl::TColor color, const char* text);
  void ShowVerdict(const production::StartupVerdict& verdict);

  // The stages of a run, in their order; a stage that ends the run says how.
  RunEnd RunStages(RunRecorder& run);
  std::optional<RunEnd> ResetStage(RunRecorder& run);
  std::optional<RunEnd> IdentityStage(RunRecorder& run, Identity* identity);
  std::optional<RunEnd> WriteNewSerial(RunRecorder& run, production::SerialState& serial,
                                       const std::string& report_file);
  void RecordStage(RunRecorder& run, const Identity& identity);
  RunEnd DownloadStage(RunRecorder& run);
  // The download after its image is open: every block sent and acknowledged, the lamps lit as
  // it goes; false when a block fails (LastDownload says why).
  bool SendImage(std::FILE* image, uint32_t size);
  bool SendBlock(uint8_t position, const uint8_t* bytes, uint32_t n);
};

extern TForm1* Form1;
