// The emulated module's state file: plain "key = value" lines with '#' comments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct ModuleState {
  uint16_t base = 0x340;
  bool present = true;
  uint32_t buffer_size = 1024;
  std::vector<uint8_t> identity;  // the stored record, without its count byte; empty: none
  uint32_t busy_polls = 0;        // host attempts (HC raised) that find FR clear per request
  uint32_t reply_polls = 0;       // status reads showing DA clear before each reply appears
  // Fault injection: the number of the request hit, counted from 1 since the last reset; 0 none.
  uint32_t fault_busy = 0;  // request N finds the module busy for ever
  uint32_t fault_write_error = 0;
  uint32_t fault_no_reply = 0;
  uint32_t fault_refuse_block = 0;
  uint32_t fault_remove = 0;
  uint32_t fault_identity_len1 = 0;
  uint32_t fault_drop_reply = 0;  // request N is carried out, but its reply is lost on the way
  // The module's own processing time (real clock) before it answers an image block, an
  // identity write.
  uint32_t block_ms = 0;
  uint32_t identity_write_ms = 0;
  bool virtual_clock = false;
  std::string image_file;  // empty: PATH.image
  // Written back after a complete image.
  uint64_t image_bytes = 0;
  uint64_t image_blocks = 0;
  uint32_t image_xor = 0;
};

// Parses a state file's text. On error returns nullopt and sets error to "LINE: key 'K': what".
std::optional<ModuleState> ParseState(const std::string& text, std::string* error);

// The text of a new state file with every key at its default, commented.
std::string DefaultStateText();

// Sets keys in the file's text: each existing line of the key is replaced in place, a key not
// yet present is appended; comments and other lines are kept.
std::string UpdateStateText(const std::string& text,
                            const std::vector<std::pair<std::string, std::string>>& values);

// Identity bytes as "01 09 44 ...".
std::string HexBytes(const std::vector<uint8_t>& bytes);

// How a process treats the emulated module's files. kReadWrite is the module's own way (a
// missing state file is made with defaults, the identity and a complete image are written
// back); kReadOnly is an inspector's: a missing state file is an absent adapter, and nothing
// is ever created or written.
enum class FileAccess { kReadWrite, kReadOnly };

// The largest state file the emulation reads (through the file layer).
inline constexpr size_t kLargestStateFile = 16u << 20;

// Where the module saves a complete image: image_file (relative to the state file's folder),
// or STATE.image when it is empty. Nothing when that lies outside the state file's own folder
// (after resolving "..", and links on the way).
std::optional<std::string> ConfinedImagePath(const std::string& state_path,
                                             const std::string& image_file);

}  // namespace emulator
