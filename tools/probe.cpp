// probe: what the adapter probe reads at each of the five bases, and with --reset the module's
// agreed size and stored identity. Read-only: it never writes a module nor takes a serial.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Talvane.h"
#include "Testprod.h"
#include "backends.h"
#include "bus.h"
#include "tool.h"

namespace tool {

namespace {

// Formats the value as 0x followed by at least two upper-case hex digits; 0xFF takes 5 of the 8
// bytes.
std::string Hex(unsigned v) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%02X", v);
  return s;
}

}  // namespace

// The adapter name shown is TALVANE_ADAPTER, or "hardware" when that is unset or empty; the bus is
// then picked from the same variable. The result is kFine only when some base is accepted and the
// optional reset finds nothing wrong.
int Probe(const ProbeOptions& o) {
  const char* adapter = std::getenv("TALVANE_ADAPTER");
  const std::string which = adapter != nullptr && adapter[0] != '\0' ? adapter : "hardware";
  talvane::SelectAdapterFromEnvironment();
  talvane::Bus& bus = talvane::AttachedBus();

  Table t{{"base", "size_ls", "size_ms", "status", "verdict"}, {}, {}};
  int accepted = 0;
  bool anything = false;
  for (const unsigned base : {0x300u, 0x320u, 0x340u, 0x360u, 0x380u}) {
    // At each base, offset 2 is read as the size's low byte, offset 3 as its high byte and offset
    // 1 as the status.
    const unsigned ls = bus.Read(static_cast<uint16_t>(base + 2));
    const unsigned ms = bus.Read(static_cast<uint16_t>(base + 3));
    const unsigned status = bus.Read(static_cast<uint16_t>(base + 1));
    std::string verdict;
    // All three registers reading 0xFF is taken to mean that no card answers at that base.
    if (ls == 0xFF && ms == 0xFF && status == 0xFF) {
      verdict = "nothing (all 0xFF)";
    } else if ((ms & 0x07) == 0 && accepted == 0) {
      verdict = "accepted";
      // The accepted base also serves as a flag: no probed base is 0, so 0 means none has been
      // accepted yet.
      accepted = static_cast<int>(base);
    } else if ((ms & 0x07) == 0) {
      verdict = "would be accepted, but an earlier base is";
    } else {
      verdict = "not accepted (size MS has bits 0-2 set)";
    }
    // Stays false only if every base read all 0xFF, which selects the empty-bus summary.
    anything = anything || verdict != "nothing (all 0xFF)";
    char name[8];
    std::snprintf(name, sizeof name, "0x%03X", base);
    t.rows.push_back({name, Hex(ls), Hex(ms), Hex(status), verdict});
  }

  nlohmann::ordered_json json;
  json["adapter"] = which;
  std::string summary;
  if (!anything) {
    summary = which == "hardware"
                  ? "empty bus: no card answers (or no port right: see the line above)"
                  : "empty bus: the emulated adapter is absent (see the line above)";
  } else if (accepted == 0) {
    summary = "no base accepted";
  } else {
    char s[64];
    std::snprintf(s, sizeof s, "card accepted at 0x%03X", accepted);
    summary = s;
  }
  json["accepted_base"] = accepted != 0 ? nlohmann::ordered_json(accepted) : nullptr;

  int status = accepted != 0 ? kFine : kFindings;
  std::string reset_text;
  // The module is reset and read only when --reset is given and a card was accepted.
  if (o.reset && accepted != 0) {
    uint32_t agreed = 0;
    // Asks for a size of 128; a nonzero result is a failure, and on success agreed holds the size
    // the module accepted.
    const uint8_t result = Init_Module(128, &agreed);
    json["init_module"] = result;
    if (result != 0) {
      reset_text = "Init_Module 128: result " + std::to_string(result) +
                   " (no module, a module that never answers its reset, or the adapter in use)";
      status = kFindings;
    } else {
      json["agreed_size"] = agreed;
      reset_text = "Init_Module 128: agreed size " + std::to_string(agreed);
      if (agreed < 128) reset_text += " (below 128: the station shows RESET NOK)";
      uint8_t area[40] = {};
      // Returns kIdentityReadFailed when the module gives no answer, 0 when it holds no identity,
      // and otherwise the number of bytes read into area.
      const int read = testprod::ReadIdentity(area, sizeof area);
      if (read == testprod::kIdentityReadFailed) {
        reset_text += "; identity: the module never answers";
        json["identity"] = "no answer";
        status = kFindings;
      } else if (read == 0) {
        reset_text += "; identity: none stored (a blank module)";
        json["identity"] = nullptr;
      } else {
        std::string text;
        // The text starts at byte 2 and stops at a NUL byte or at the count read, whichever comes
        // first; any byte outside printable ASCII is shown as '?'.
        for (int i = 2; i < read && area[i] != 0; ++i) {
          text += area[i] >= 0x20 && area[i] <= 0x7E ? static_cast<char>(area[i]) : '?';
        }
        reset_text += "; identity: " + text;
        json["identity"] = text;
      }
    }
  }

  // JSON carries the bases, the summary and the reset results; CSV prints only the bases table,
  // with no summary or reset text.
  if (o.format == "json") {
    json["bases"] = nlohmann::ordered_json::array();
    for (const auto& row : t.rows) {
      json["bases"].push_back({{"base", row[0]},
                               {"size_ls", row[1]},
                               {"size_ms", row[2]},
                               {"status", row[3]},
                               {"verdict", row[4]}});
    }
    json["summary"] = summary;
    std::printf("%s\n", json.dump(2).c_str());
  } else if (o.format == "csv") {
    Print(t, "csv");
  } else {
    std::printf("adapter: %s\n", which.c_str());
    Print(t, "table");
    std::printf("%s\n", summary.c_str());
    if (!reset_text.empty()) std::printf("%s\n", reset_text.c_str());
  }
  return status;
}

}  // namespace tool
