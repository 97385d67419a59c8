// The adapter card's register map: what the driver and any card it drives agree on.
#pragma once

#include <cstdint>

namespace talvane {

// Register offsets from IoBase.
enum Register : uint16_t { kData = 0, kStatusCommand = 1, kSizeLs = 2, kSizeMs = 3 };

// Status bits, and the mask that keeps only them.
inline constexpr uint8_t kStatusDA = 0x80;
inline constexpr uint8_t kStatusFR = 0x40;
inline constexpr uint8_t kStatusWE = 0x02;
inline constexpr uint8_t kStatusRE = 0x01;
inline constexpr uint8_t kStatusMask = 0xC3;

// Command bits.
inline constexpr uint8_t kCommandRS = 0x08;
inline constexpr uint8_t kCommandSR = 0x04;
inline constexpr uint8_t kCommandSW = 0x02;
inline constexpr uint8_t kCommandHC = 0x01;

}  // namespace talvane
