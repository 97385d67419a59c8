// probe: read-only, it never writes a module nor takes a serial.
#include "tools/cmd_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "driver/Talvane.h"
#include "driver/driver.h"
#include "emulator/emulator_backend.h"
#include "files/files.h"
#include "library/backends.h"
#include "production/production.h"
#include "station/Testprod.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

// Three 0xFF registers are how JudgeProbe tells an empty base (kNothing) from one that answers but
// is refused.
bool AllOnes(const ProbeReading& r) {
  return r.size_ls == 0xFF && r.size_ms == 0xFF && r.status == 0xFF;
}

}  // namespace

// A null or empty value is not a problem, because ProbedAdapter then falls back to "hardware". Any
// other value StationAdapterValue rejects gets a message listing the accepted forms.
std::string AdapterProblem(const char* value) {
  if (value == nullptr || value[0] == '\0') return "";
  const std::string given = value;
  if (StationAdapterValue(given)) return "";
  return "TALVANE_ADAPTER '" + given +
         "' names no adapter: give hardware, hardware@BASE (a base 0x300, 0x320, 0x340, "
         "0x360 or 0x380) or emulator:PATH";
}

// The first qualifying reading in vector order wins, and JudgeProbe marks later qualifying ones
// kShadowed. Returning 0 for none means 0 can never be an accepted base.
unsigned AcceptedBase(const std::vector<ProbeReading>& bases) {
  for (const ProbeReading& r : bases) {
    if (!AllOnes(r) && (r.size_ms & talvane::kProbeMask) == 0) return r.base;
  }
  return 0;
}

// Pure judgment on gathered readings, with no bus access. Example: 0x300 reads all 0xFF, and 0x320
// and 0x340 both have the mask bits clear. The verdicts are nothing, accepted and shadowed, the
// summary is kAccepted, and the status is kFine.
ProbeVerdict JudgeProbe(const ProbeFacts& f) {
  ProbeVerdict v;
  v.accepted = AcceptedBase(f.bases);
  bool anything = false;
  for (const ProbeReading& r : f.bases) {
    // The default covers a reading that is not all 0xFF and has a mask bit set.
    BaseVerdict b = BaseVerdict::kRefused;
    if (AllOnes(r)) {
      b = BaseVerdict::kNothing;
    } else if ((r.size_ms & talvane::kProbeMask) == 0) {
      b = r.base == v.accepted ? BaseVerdict::kAccepted : BaseVerdict::kShadowed;
    }
    // Any answering base, even a refused one, keeps the summary off kEmptyBus, so a bus of only
    // refused bases is kNoBaseAccepted.
    anything = anything || b != BaseVerdict::kNothing;
    v.bases.push_back(b);
  }
  v.summary = !anything         ? ProbeSummary::kEmptyBus
              : v.accepted == 0 ? ProbeSummary::kNoBaseAccepted
                                : ProbeSummary::kAccepted;
  // kFine only with an accepted base; every later step can only downgrade the status to kFindings.
  v.status = v.accepted != 0 ? kFine : kFindings;
  // Reset facts are judged only under the same condition GatherProbe used to collect them: --reset
  // given and a base accepted.
  if (v.accepted == 0 || !f.reset) return v;
  const ResetFacts& r = *f.reset;
  // A failed Init_Module ends the judgment: the agreed size and identity are never examined, and
  // identity keeps its default. ProbeFields and ResetText test reset_failed before using them.
  if (r.init_result != 0) {
    v.reset_failed = true;
    v.status = kFindings;
    return v;
  }
  // The station customizes only a module that takes a full block frame.
  v.below_minimum = r.agreed < production::kLargestBuffer;
  // A too-small agreed size is a finding, but judging continues so the identity is still reported.
  if (v.below_minimum) v.status = kFindings;
  // identity_read picks the case: the failure sentinel, zero bytes (blank), or a positive byte
  // count (stored).
  if (r.identity_read == testprod::kIdentityReadFailed) {
    v.identity = IdentityVerdict::kNoAnswer;
    v.status = kFindings;
  } else if (r.identity_read == 0) {
    v.identity = IdentityVerdict::kBlank;
  } else {
    v.identity = IdentityVerdict::kStored;
    // The count is clamped to the area's size, and max guards a negative count, so only bytes
    // actually in area are turned into the serial.
    const int end = std::min(r.identity_read, static_cast<int>(r.area.size()));
    v.identity_text = production::PrintableSerial(
        production::OwnSerial(r.area.data(), static_cast<size_t>(std::max(end, 0))));
  }
  return v;
}

namespace {

struct ProbeOptions {
  bool reset = false;
  std::string format = "table";
};

// At least two uppercase hex digits: 15 gives "0x0F". BaseName pads to three, so 0x340 gives
// "0x340".
std::string Hex(unsigned v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%02X", v);
  return s;
}

std::string BaseName(unsigned base) {
  char name[16];
  std::snprintf(name, sizeof name, "0x%03X", base);
  return name;
}

// The adapter TALVANE_ADAPTER selects, or why it cannot be probed (exit status 2): a value
// the driver does not know, a state file that is not there or cannot be read. Nothing is
// touched before this is known.
Result<std::string> ProbedAdapter() {
  const char* value = std::getenv("TALVANE_ADAPTER");
  if (const std::string problem = AdapterProblem(value); !problem.empty()) {
    return Result<std::string>::Failure(problem);
  }
  // An unset or empty variable means the hardware adapter.
  const std::string adapter = value != nullptr && value[0] != '\0' ? value : "hardware";
  if (adapter.rfind("emulator:", 0) == 0) {
    // 9 is the length of "emulator:", so "emulator:PATH" gives PATH.
    const std::string path = adapter.substr(9);
    // The file is read only to classify it and its content is dropped. A missing or unreadable
    // file stops the probe here. A file that reads but is refused by the emulator shows up later
    // as state_unusable.
    const files::FileContent state = files::ReadRegularFile(path, emulator::kLargestStateFile);
    if (state.status == files::ReadStatus::kMissing) {
      return Result<std::string>::Failure(
          adapter + ": no state file there; probe makes none (the station would make a blank " +
          "module's file there)");
    }
    if (state.status == files::ReadStatus::kUnreadable) {
      // EINVAL and EFBIG get their own wording; any other errno goes through strerror.
      const std::string why = state.error == EINVAL  ? "not a regular file"
                              : state.error == EFBIG ? "larger than 16 MiB"
                                                     : std::strerror(state.error);
      return Result<std::string>::Failure(adapter + ": the state file cannot be read (" + why +
                                          ")");
    }
  }
  return adapter;
}

// The one base hardware@BASE pins the probe to, 0 for none.
unsigned PinnedBase(const std::string& adapter) {
  // Any adapter other than hardware@BASE gives 0, so every candidate base is probed.
  if (adapter.rfind("hardware@", 0) != 0) return 0;
  const std::optional<std::string> value = AdapterValue(adapter);
  // The offset 9 is the length of "hardware@". strtoul with base 16 takes the digits with or
  // without a 0x prefix. No value gives 0.
  return value ? static_cast<unsigned>(std::strtoul(value->c_str() + 9, nullptr, 16)) : 0;
}

ProbeFacts GatherProbe(const ProbeOptions& o, const std::string& adapter) {
  ProbeFacts f;
  f.adapter = adapter;
  // An inspection: an emulated module's files are read, never made nor written.
  emulator::SetFileAccess(emulator::FileAccess::kReadOnly);
  talvane::SelectAdapterFromEnvironment();
  talvane::Bus& bus = talvane::AttachedBus();
  const bool emulated = adapter.rfind("emulator:", 0) == 0;
  // Only emulated adapters report state_unusable, and only hardware reports no_port_access, so at
  // most one of the two is ever set.
  if (emulated) {
    f.state_unusable = !emulator::AttachedCardLoaded();
  } else if (dynamic_cast<talvane::EmptyBus*>(&bus) != nullptr) {
    // The hardware backend attaches no bus when the ports are refused.
    f.no_port_access = true;
    // Set only here, so port_right stays nullopt unless the ports were refused. SummaryText then
    // gives the "no port I/O" wording unless this is exactly false.
    f.port_right = talvane::HoldsRawIo();
  }
  const unsigned pinned = PinnedBase(adapter);
  for (const unsigned base : talvane::kCandidateBases) {
    // With a pinned base, exactly one reading is taken.
    if (pinned != 0 && base != pinned) continue;
    ProbeReading r;
    r.base = base;
    // Size LS comes from base+2, size MS from base+3 and status from base+1, read in that order.
    r.size_ls = bus.Read(static_cast<uint16_t>(base + 2));
    r.size_ms = bus.Read(static_cast<uint16_t>(base + 3));
    r.status = bus.Read(static_cast<uint16_t>(base + 1));
    f.bases.push_back(r);
  }
  // Without --reset or an accepted base, f.reset stays empty and the module is left alone.
  if (!o.reset || AcceptedBase(f.bases) == 0) return f;
  ResetFacts reset;
  // Init_Module is asked for kLargestBuffer and writes the size it settled on into agreed.
  reset.init_result = Init_Module(production::kLargestBuffer, &reset.agreed);
  if (reset.init_result == 0) {
    // The identity is read only after a successful init, into an area zero-filled to kIdentityArea
    // bytes.
    reset.area.assign(production::kIdentityArea, 0);
    reset.identity_read = testprod::ReadIdentity(reset.area.data(), reset.area.size());
  }
  f.reset = reset;
  return f;
}

const char* VerdictText(BaseVerdict b) {
  switch (b) {
    case BaseVerdict::kNothing:
      return "nothing (all 0xFF)";
    case BaseVerdict::kAccepted:
      return "accepted";
    case BaseVerdict::kShadowed:
      return "would be accepted, but an earlier base is";
    case BaseVerdict::kRefused:
      break;
  }
  // kRefused leaves the switch and lands here.
  return "not accepted (size MS has bits 0-2 set)";
}

std::string SummaryText(const ProbeFacts& f, const ProbeVerdict& v) {
  switch (v.summary) {
    case ProbeSummary::kEmptyBus:
      // The emulator case is tested first, then port access, then the number of readings, so the
      // most specific reason is given.
      if (f.adapter.rfind("emulator:", 0) == 0) {
        return f.state_unusable
                   ? "empty bus: the emulated adapter is absent: its state file cannot be used "
                     "(the line on standard error says why)"
                   : "empty bus: the emulated module is absent (see present and base in its "
                     "state file)";
      }
      if (f.no_port_access) {
        // The driver's line on standard error gives the system's reason.
        return f.port_right == std::optional<bool>(false)
                   ? "empty bus: the ports 0x300-0x383 cannot be reached: this process lacks "
                     "CAP_SYS_RAWIO, the right to them (see standard error)"
                   : "empty bus: the ports 0x300-0x383 cannot be reached: port I/O is not "
                     "available on this machine (see standard error)";
      }
      // A single reading comes from hardware@BASE, so that base is named.
      return f.bases.size() == 1 ? "empty bus: no card answers at " + BaseName(f.bases[0].base)
                                 : std::string("empty bus: no card answers at any base");
    case ProbeSummary::kNoBaseAccepted:
      return "no base accepted";
    case ProbeSummary::kAccepted:
      break;
  }
  return "card accepted at " + BaseName(v.accepted);
}

std::string ResetText(const ProbeFacts& f, const ProbeVerdict& v) {
  if (!f.reset) return "";
  const ResetFacts& r = *f.reset;
  if (v.reset_failed) {
    return "Init_Module 128: result " + std::to_string(r.init_result) +
           " (no module, a module that never answers its reset, or the adapter in use)";
  }
  std::string text = "Init_Module 128: agreed size " + std::to_string(r.agreed);
  // The note is appended, and the identity is still reported after it.
  if (v.below_minimum) text += " (below 128: the station shows RESET NOK)";
  switch (v.identity) {
    case IdentityVerdict::kNoAnswer:
      return text + "; identity: the module never answers";
    case IdentityVerdict::kBlank:
      return text + "; identity: none stored (a blank module)";
    case IdentityVerdict::kStored:
      break;
  }
  return text + "; identity: " + v.identity_text;
}

const char* IdentityState(IdentityVerdict identity) {
  switch (identity) {
    case IdentityVerdict::kNoAnswer:
      return "no answer";
    case IdentityVerdict::kBlank:
      return "blank";
    case IdentityVerdict::kStored:
      break;
  }
  return "stored";
}

// What the table says beside its rows, as named values: the same in csv (on every row) and
// json (once). Bases are written "0x340" and numbers in decimal, as in the table.
std::vector<std::pair<std::string, nlohmann::ordered_json>> ProbeFields(const ProbeFacts& f,
                                                                        const ProbeVerdict& v) {
  using J = nlohmann::ordered_json;
  // Order fixed here is the order of csv columns and json keys; accepted_base is null when no base
  // was taken.
  std::vector<std::pair<std::string, J>> fields{
      {"adapter", f.adapter},
      {"accepted_base", v.accepted != 0 ? J(BaseName(v.accepted)) : J(nullptr)},
      {"summary", SummaryText(f, v)}};
  const bool reset = f.reset.has_value();
  // answered means the reset ran and Init_Module succeeded; otherwise the size and identity fields
  // are null.
  const bool answered = reset && !v.reset_failed;
  fields.emplace_back("init_module", reset ? J(f.reset->init_result) : J(nullptr));
  fields.emplace_back("agreed_size", answered ? J(f.reset->agreed) : J(nullptr));
  fields.emplace_back("identity_state", answered ? J(IdentityState(v.identity)) : J(nullptr));
  // The identity text is given only for a stored identity; a blank or silent module yields null.
  fields.emplace_back("identity", answered && v.identity == IdentityVerdict::kStored
                                      ? J(v.identity_text)
                                      : J(nullptr));
  fields.emplace_back("reset", reset ? J(ResetText(f, v)) : J(nullptr));
  return fields;
}

// A null becomes an empty cell, and a string its raw text without JSON quotes. Anything else
// becomes its JSON text, so 128 gives "128".
std::string CsvText(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void PrintProbe(const ProbeFacts& f, const ProbeVerdict& v, const std::string& format) {
  // The two empty braces leave the table's other members empty; rows are added below.
  Table t{{"base", "size_ls", "size_ms", "status", "verdict"}, {}, {}};
  for (size_t i = 0; i < f.bases.size(); ++i) {
    const ProbeReading& r = f.bases[i];
    t.rows.push_back(
        {BaseName(r.base), Hex(r.size_ls), Hex(r.size_ms), Hex(r.status), VerdictText(v.bases[i])});
  }
  const auto fields = ProbeFields(f, v);
  if (format == "json") {
    nlohmann::ordered_json json;
    for (const auto& [name, value] : fields) {
      // Without --reset the reset's fields are left out, not null.
      if (f.reset || (name != "init_module" && name != "agreed_size" && name != "identity_state" &&
                      name != "identity" && name != "reset")) {
        json[name] = value;
      }
    }
    json["bases"] = nlohmann::ordered_json::array();
    for (const auto& row : t.rows) {
      nlohmann::ordered_json base;
      // Each base row becomes an object keyed by the column names: base, size_ls, size_ms, status,
      // verdict.
      for (size_t i = 0; i < t.columns.size(); ++i) base[t.columns[i]] = row[i];
      json["bases"].push_back(base);
    }
    // Indented by two. The replace handler substitutes invalid UTF-8 in strings such as the
    // adapter value instead of letting dump throw.
    std::printf("%s\n", json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else if (format == "csv") {
    // One row per base, each carrying the probe's own fields.
    for (const auto& field : fields) t.columns.push_back(field.first);
    // The probe's fields are appended as extra columns and repeated on every base row.
    for (auto& row : t.rows) {
      for (const auto& field : fields) row.push_back(CsvText(field.second));
    }
    Print(t, "csv");
  } else {
    // Table form: the adapter, the base table, the summary, then the reset line only when --reset
    // ran.
    std::printf("adapter: %s\n", f.adapter.c_str());
    Print(t, "table");
    std::printf("%s\n", SummaryText(f, v).c_str());
    if (const std::string reset = ResetText(f, v); !reset.empty()) {
      std::printf("%s\n", reset.c_str());
    }
  }
}

}  // namespace

Run SetUpProbe(CLI::App& command) {
  // Shared so the flags CLI11 parses into it are still there when the closure runs.
  auto o = std::make_shared<ProbeOptions>();
  command.add_flag("--reset", o->reset,
                   "also reset the module, agree the size and read its identity (never writes it)");
  AddFormatOption(command, &o->format);
  return [o] {
    // The adapter is checked before GatherProbe, so a bad value touches no bus or state file and
    // exits with kUsage.
    const Result<std::string> adapter = ProbedAdapter();
    if (!adapter) {
      std::fprintf(stderr, "brenvik-tool: %s\n", adapter.error().c_str());
      return kUsage;
    }
    const ProbeFacts facts = GatherProbe(*o, *adapter);
    const ProbeVerdict verdict = JudgeProbe(facts);
    PrintProbe(facts, verdict, o->format);
    // The exit status comes from JudgeProbe: kFine or kFindings.
    return verdict.status;
  };
}

}  // namespace tool
