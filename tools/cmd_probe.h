// probe: what the adapter probe reads at each of the five bases, and with --reset the module's
// agreed size and stored identity. Gathered into ProbeFacts, judged by JudgeProbe (no bus),
// printed from both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// The three registers the adapter probe reads at one base.
struct ProbeReading {
  unsigned base = 0;
  unsigned size_ls = 0, size_ms = 0, status = 0;
};

// --reset on the accepted base: Init_Module's result and agreed size, and the identity read.
struct ResetFacts {
  uint8_t init_result = 0;
  uint32_t agreed = 0;
  int identity_read = 0;      // bytes read, or testprod::kIdentityReadFailed
  std::vector<uint8_t> area;  // the identity area as read
};

struct ProbeFacts {
  std::string adapter;              // TALVANE_ADAPTER, or "hardware"
  std::vector<ProbeReading> bases;  // the five, or the one base of hardware@BASE
  std::optional<ResetFacts> reset;  // asked for and a base accepted
  // The hardware backend could not reach the ports (no right to them, or no port I/O here):
  // the bus read is the empty one.
  bool no_port_access = false;
  std::optional<bool> port_right{};  // then: whether this process holds CAP_SYS_RAWIO
  bool state_unusable = false;       // emulator: its state file read but refused (see stderr)
};

enum class BaseVerdict { kNothing, kAccepted, kShadowed, kRefused };
enum class ProbeSummary { kEmptyBus, kNoBaseAccepted, kAccepted };
enum class IdentityVerdict { kNoAnswer, kBlank, kStored };

struct ProbeVerdict {
  std::vector<BaseVerdict> bases;  // per reading
  unsigned accepted = 0;           // the accepted base, 0 for none
  ProbeSummary summary = ProbeSummary::kEmptyBus;
  bool reset_failed = false;   // Init_Module gave no module
  bool below_minimum = false;  // an agreed size the station refuses: RESET NOK
  IdentityVerdict identity = IdentityVerdict::kBlank;
  std::string identity_text;  // printable: anything else as '?'
  int status = 0;
};

// Why a TALVANE_ADAPTER value names no adapter the station's driver knows (empty when it
// names one): unset or empty, "hardware", "hardware@BASE" with one of the five bases,
// "emulator:PATH".
std::string AdapterProblem(const char* value);

// The base the station's probe takes: the first whose size MS has bits 0-2 clear, where not
// everything reads 0xFF; 0 for none.
unsigned AcceptedBase(const std::vector<ProbeReading>& bases);

ProbeVerdict JudgeProbe(const ProbeFacts& facts);

}  // namespace tool
