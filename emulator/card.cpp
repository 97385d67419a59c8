/*
 * Emulates the adapter card as a Bus driven by a state file. Open loads that file, and every reset
 * through the RS bit reloads it. Command writes move the card from kInReset to kAwaitSizeRead; SR
 * makes it kOfferingSize; taking the two-byte size reply makes it kAwaitSizeWrite; a two-byte
 * size-write window makes it kReady. After that, each HC window carries one request to the
 * firmware, whose reply is read once DA shows. Fault settings in the state are compared with the
 * 1-based request number to remove the card, keep a window busy, flag a write error or drop a
 * reply. Identity changes and finished images are written back unless the card was opened
 * read-only.
 */
#include "emulator/card.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/driver.h"
#include "emulator/emulator_backend.h"
#include "files/files.h"

namespace emulator {

using talvane::kCommandHC;
using talvane::kCommandRS;
using talvane::kCommandSR;
using talvane::kCommandSW;
using talvane::NoticeF;

namespace {

// The state file and the image are the module's own files: written privately, atomically and
// durably through the file layer, never through a link at their names.
const files::ReplaceOptions kOwnFile{files::FinalLink::kRefuse, 0644};

files::FileContent ReadStateFile(const std::string& path) {
  return files::ReadRegularFile(path, kLargestStateFile);
}

const char* Why(int error) {
  // ELOOP comes from refusing a link at the file's name, so it gets a plain reason.
  return error == ELOOP ? "a link stands at its name, not followed" : std::strerror(error);
}

// Writes one of the module's own files. A failure is said in one line, "cannot DOING (why)",
// and so is a write the folder's fsync did not make durable. Whether the content stands.
bool WriteOwnFile(const std::string& path, const std::string& content, const char* doing,
                  const char* then = "") {
  const files::Replaced r = files::ReplaceFileAtomically(path, content, kOwnFile);
  if (!r) {
    NoticeF("emulator: %s: cannot %s (%s)%s", path.c_str(), doing, Why(r.error), then);
  } else if (!r.durable) {
    NoticeF("emulator: %s: cannot %s durably: its folder was not synced (%s)", path.c_str(), doing,
            Why(r.error));
  }
  // A written but not durable file still counts as standing; `then` is added only to the failure
  // line.
  return r.written;
}

}  // namespace

void AdapterCard::Open(const std::string& path, FileAccess access) {
  path_ = path;
  access_ = access;
  removed_ = false;
  Load();
}

void AdapterCard::Load() {
  // Each failure sets loaded_ false and leaves state_ as it was; the card then reads 0xFF
  // everywhere.
  const files::FileContent file = ReadStateFile(path_);
  std::optional<std::string> text;
  if (file.status == files::ReadStatus::kRead) text = file.bytes;
  if (file.status == files::ReadStatus::kUnreadable) {
    NoticeF(
        "emulator: %s: cannot read the state file (not a regular file of at most 16 "
        "MiB, or no right to read it); the adapter is absent",
        path_.c_str());
    loaded_ = false;
    return;
  }
  if (!text && access_ == FileAccess::kReadOnly) {
    NoticeF("emulator: %s: no state file (none is made: opened read-only); the adapter is absent",
            path_.c_str());
    loaded_ = false;
    return;
  }
  if (!text) {
    const std::string defaults = DefaultStateText();
    // When the defaults cannot be written, the card stays absent instead of running on defaults
    // that no file holds.
    if (!WriteOwnFile(path_, defaults, "create the state file", "; the adapter is absent")) {
      loaded_ = false;
      return;
    }
    text = defaults;
  }
  std::string error;
  auto parsed = ParseState(*text, &error);
  if (!parsed) {
    NoticeF("emulator: %s:%s; the adapter is absent", path_.c_str(), error.c_str());
    loaded_ = false;
    return;
  }
  // image_file must resolve inside the state file's own folder.
  const auto image = ConfinedImagePath(path_, parsed->image_file);
  if (!image) {
    NoticeF(
        "emulator: %s: key 'image_file': must name a file in the state file's own "
        "folder; the adapter is absent",
        path_.c_str());
    loaded_ = false;
    return;
  }
  state_ = *parsed;
  image_path_ = *image;
  loaded_ = true;
}

uint64_t AdapterCard::NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The base is ignored: the lock is keyed by the state file's path.
bool AdapterCard::Claim(uint16_t) { return ClaimFor(path_, nullptr); }

bool AdapterCard::ClaimFor(const std::string& path, long* holder) {
  return lock_.Take(AdapterLockKey(path), "emulator:" + path, holder);
}

// Absent when loading failed, when the state says not present, or after the removal fault.
bool AdapterCard::Responding() const { return loaded_ && state_.present && !removed_; }

void AdapterCard::Reset() {
  // The reload comes first, so the firmware and fault settings follow the file as it is now. The
  // size latches and command_ are kept.
  Load();
  removed_ = false;
  firmware_.Reset(state_);
  phase_ = Phase::kInReset;
  agreed_ = 0;
  requests_ = 0;
  window_ = false;
  write_error_ = false;
  in_.clear();
  out_.clear();
  out_pos_ = 0;
  reply_delay_ = 0;
  ready_at_ns_ = 0;
  busy_left_ = 0;
  awaiting_reply_ = false;
}

uint8_t AdapterCard::Status() {
  uint8_t status = 0;
  if (out_pos_ < out_.size()) {
    // Each status read while a delay is left uses one and hides DA. With reply_polls 2, the third
    // read shows DA once the ready time has passed.
    if (reply_delay_ > 0) {
      --reply_delay_;
    } else if (ready_at_ns_ == 0 || NowNs() >= ready_at_ns_) {
      status |= talvane::kStatusDA;
    }
  }
  bool free = false;
  if (window_) {
    // Inside a window, FR needs a window that is not busy; outside one, kReady also needs no reply
    // pending. kAwaitSizeWrite is free in both cases.
    free = !window_busy_ && (phase_ == Phase::kReady || phase_ == Phase::kAwaitSizeWrite);
  } else {
    free = (phase_ == Phase::kReady && !awaiting_reply_) || phase_ == Phase::kAwaitSizeWrite;
  }
  if (free) status |= talvane::kStatusFR;
  if (write_error_) status |= talvane::kStatusWE;
  return status;
}

uint8_t AdapterCard::Read(uint16_t port) {
  ++reads_;
  // loaded_ is checked before the base, since a failed reload leaves state_ from before.
  if (!loaded_ || port < state_.base || port > state_.base + 3) return 0xFF;
  if (!Responding()) return 0xFF;
  switch (port - state_.base) {
    case talvane::kData: {
      if (!DataVisible()) return 0x00;
      const uint8_t byte = out_[out_pos_++];
      // Reading the last byte ends the reply.
      if (out_pos_ == out_.size()) DataTaken();
      return byte;
    }
    case talvane::kStatusCommand:
      return Status();
    case talvane::kSizeLs:
      // The size is that of the whole reply: 300 bytes read as LS 0x2C and MS 0x01.
      return DataVisible() ? static_cast<uint8_t>(out_.size() & 0xFF) : 0;
    default:
      return DataVisible() ? static_cast<uint8_t>((out_.size() >> 8) & 0xFF) : 0;
  }
}

void AdapterCard::Write(uint16_t port, uint8_t value) {
  ++writes_;
  if (!loaded_ || port < state_.base || port > state_.base + 3) return;
  if (!Responding()) return;
  switch (port - state_.base) {
    case talvane::kData:
      DataWritten(value);
      return;
    case talvane::kSizeLs:
      // A buffer begins with its size, also when HC was left raised by an interrupted one.
      size_latch_ls_ = value;
      // Inside a window, a write to LS starts a new buffer and drops the bytes collected so far,
      // so LS must come before MS.
      if (window_) StartBuffer();
      // Rebuilt from both latches on either write: MS 0x01 and LS 0x2C give 300.
      announced_ = static_cast<uint32_t>(size_latch_ms_) * 256u + size_latch_ls_;
      return;
    case talvane::kSizeMs:
      size_latch_ms_ = value;
      if (window_) size_announced_ = true;
      announced_ = static_cast<uint32_t>(size_latch_ms_) * 256u + size_latch_ls_;
      return;
    default:
      break;
  }
  // The command register.
  const uint8_t previous = command_;
  command_ = value;
  // RS resets the card, then takes the window state from the same write, without BeginWindow.
  if (value & kCommandRS) {
    Reset();
    window_ = (value & kCommandHC) != 0;
    window_size_write_ = (value & kCommandSW) != 0;
    return;
  }
  // Any command write after a reset waits for SR, and SR in that same write offers the size at
  // once.
  if (phase_ == Phase::kInReset) phase_ = Phase::kAwaitSizeRead;
  if (phase_ == Phase::kAwaitSizeRead && (value & kCommandSR)) {
    const uint32_t size = state_.buffer_size;
    // High byte first: a buffer_size of 1024 gives {0x04, 0x00}.
    out_ = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF)};
    out_pos_ = 0;
    reply_delay_ = 0;
    phase_ = Phase::kOfferingSize;
  }
  const bool hc_before = previous & kCommandHC;
  const bool hc_now = value & kCommandHC;
  // HC edges open and close windows; SW is read from the write that raises HC.
  if (!hc_before && hc_now) BeginWindow((value & kCommandSW) != 0);
  if (hc_before && !hc_now) EndWindow();
}

void AdapterCard::BeginWindow(bool size_write) {
  window_ = true;
  window_size_write_ = size_write;
  size_announced_ = false;
  write_error_ = false;
  in_.clear();
  window_busy_ = false;
  // Removal and busy faults apply only to request windows in kReady with no reply pending.
  // fault_busy 3 makes the third request's window busy.
  if (!size_write && phase_ == Phase::kReady && !awaiting_reply_) {
    if (state_.fault_remove == requests_ + 1) {
      // Stays removed until the next RS reset or Open.
      removed_ = true;
      return;
    }
    if (state_.fault_busy == requests_ + 1) {
      window_busy_ = true;
    } else if (busy_left_ > 0) {
      --busy_left_;
      window_busy_ = true;
    }
  }
}

void AdapterCard::StartBuffer() {
  in_.clear();
  write_error_ = false;
  size_announced_ = true;
  // Whether the buffer is a size write follows the command register at the time of the LS write.
  window_size_write_ = (command_ & kCommandSW) != 0;
}

void AdapterCard::DataWritten(uint8_t value) {
  // Bytes outside a window or in a busy one are dropped and flag a write error.
  if (!window_ || window_busy_) {
    write_error_ = true;
    return;
  }
  in_.push_back(value);
  if (window_size_write_) {
    // A size write must announce exactly 2 bytes.
    if (!size_announced_ || in_.size() > announced_ || announced_ != 2) write_error_ = true;
    return;
  }
  // A request longer than the agreed buffer size, or more bytes than announced, is refused.
  if (!size_announced_ || in_.size() > announced_ || announced_ > agreed_) write_error_ = true;
  // The write-error fault is flagged on the last byte of the numbered request.
  if (in_.size() == announced_ && state_.fault_write_error == requests_ + 1) write_error_ = true;
}

void AdapterCard::EndWindow() {
  window_ = false;
  if (window_size_write_) {
    if (phase_ == Phase::kAwaitSizeWrite && !write_error_ && in_.size() == 2) {
      // High byte first, the same as the size offer; a write that fails these checks leaves the
      // phase unchanged.
      agreed_ = static_cast<uint32_t>(in_[0]) * 256u + in_[1];
      phase_ = Phase::kReady;
      busy_left_ = state_.busy_polls;
    }
    return;
  }
  // None of these windows counts as a request.
  if (phase_ != Phase::kReady || window_busy_ || awaiting_reply_ || !size_announced_) return;
  // Refused requests are still counted, so fault numbers include them.
  ++requests_;
  if (write_error_ || in_.size() != announced_) return;  // refused: no answer comes
  FirmwareEffects effects;
  auto reply = firmware_.Process(in_, requests_, agreed_, state_, &effects);
  if (effects.identity_changed) Persist({{"identity", HexBytes(firmware_.identity())}});
  if (effects.image_complete) SaveImage();
  // A reply lost on the way: the module has done its work and waits for the next request.
  if (state_.fault_drop_reply == requests_) return;
  // Set before the reply is stored; FR then stays clear outside windows until DataTaken clears it.
  awaiting_reply_ = true;
  if (reply) {
    out_ = std::move(*reply);
    out_pos_ = 0;
    reply_delay_ = state_.reply_polls;
    // The fifth request byte chooses a busy time: 0xFF uses block_ms and 0x50 uses
    // identity_write_ms. With block_ms 50, DA shows 50 ms after the request.
    const uint8_t ins = in_.size() > 4 ? in_[4] : 0;
    const uint32_t busy_ms = ins == 0xFF   ? state_.block_ms
                             : ins == 0x50 ? state_.identity_write_ms
                                           : 0;
    ready_at_ns_ = busy_ms != 0 ? NowNs() + uint64_t{busy_ms} * 1000000u : 0;
  }
}

void AdapterCard::DataTaken() {
  out_.clear();
  out_pos_ = 0;
  // Taking the size reply leads to the size write; taking any other reply frees the card for the
  // next request.
  if (phase_ == Phase::kOfferingSize) {
    phase_ = Phase::kAwaitSizeWrite;
    return;
  }
  awaiting_reply_ = false;
  busy_left_ = state_.busy_polls;
}

void AdapterCard::Persist(const std::vector<std::pair<std::string, std::string>>& values) {
  if (access_ == FileAccess::kReadOnly) {
    NoticeF("emulator: %s: opened read-only: the state file is not written back", path_.c_str());
    return;
  }
  // The file is reread, so only the given keys change; a missing file starts again from the
  // defaults, and an unreadable one is not replaced.
  const files::FileContent file = ReadStateFile(path_);
  std::optional<std::string> current;
  if (file.status == files::ReadStatus::kRead) current = file.bytes;
  if (file.status == files::ReadStatus::kMissing) current = DefaultStateText();
  if (!current) {
    NoticeF("emulator: %s: cannot write the state file back (%s)", path_.c_str(), Why(file.error));
    return;
  }
  WriteOwnFile(path_, UpdateStateText(*current, values), "write the state file back");
}

void AdapterCard::SaveImage() {
  if (access_ == FileAccess::kReadOnly) {
    NoticeF("emulator: %s: opened read-only: the image is not saved", path_.c_str());
    return;
  }
  const std::string& image_path = image_path_;
  const auto& image = firmware_.image();
  if (!WriteOwnFile(image_path, std::string(image.begin(), image.end()), "save the image")) {
    return;
  }
  // XOR of all image bytes, stored in decimal: bytes 0x0F and 0xF0 give 255. It is recorded only
  // after the image is written.
  uint32_t x = 0;
  for (uint8_t b : image) x ^= b;
  Persist({{"image_file", image_path},
           {"image_bytes", std::to_string(image.size())},
           {"image_blocks", std::to_string(firmware_.image_blocks())},
           {"image_xor", std::to_string(x)}});
}

}  // namespace emulator
