// probe: read-only, it never writes a module nor takes a serial.
#include "tools/cmd_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "driver/Talvane.h"
#include "driver/driver.h"
#include "library/backends.h"
#include "production/production.h"
#include "station/Testprod.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

bool AllOnes(const ProbeReading& r) {
  return r.size_ls == 0xFF && r.size_ms == 0xFF && r.status == 0xFF;
}

}  // namespace

unsigned AcceptedBase(const std::vector<ProbeReading>& bases) {
  for (const ProbeReading& r : bases) {
    if (!AllOnes(r) && (r.size_ms & talvane::kProbeMask) == 0) return r.base;
  }
  return 0;
}

ProbeVerdict JudgeProbe(const ProbeFacts& f) {
  ProbeVerdict v;
  v.accepted = AcceptedBase(f.bases);
  bool anything = false;
  for (const ProbeReading& r : f.bases) {
    BaseVerdict b = BaseVerdict::kRefused;
    if (AllOnes(r)) {
      b = BaseVerdict::kNothing;
    } else if ((r.size_ms & talvane::kProbeMask) == 0) {
      b = r.base == v.accepted ? BaseVerdict::kAccepted : BaseVerdict::kShadowed;
    }
    anything = anything || b != BaseVerdict::kNothing;
    v.bases.push_back(b);
  }
  v.summary = !anything         ? ProbeSummary::kEmptyBus
              : v.accepted == 0 ? ProbeSummary::kNoBaseAccepted
                                : ProbeSummary::kAccepted;
  v.status = v.accepted != 0 ? kFine : kFindings;
  if (v.accepted == 0 || !f.reset) return v;
  const ResetFacts& r = *f.reset;
  if (r.init_result != 0) {
    v.reset_failed = true;
    v.status = kFindings;
    return v;
  }
  // The station customizes only a module that takes a full block frame.
  v.below_minimum = r.agreed < production::kLargestBuffer;
  if (r.identity_read == testprod::kIdentityReadFailed) {
    v.identity = IdentityVerdict::kNoAnswer;
    v.status = kFindings;
  } else if (r.identity_read == 0) {
    v.identity = IdentityVerdict::kBlank;
  } else {
    v.identity = IdentityVerdict::kStored;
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

std::string Hex(unsigned v) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%02X", v);
  return s;
}

std::string BaseName(unsigned base) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%03X", base);
  return name;
}

ProbeFacts GatherProbe(const ProbeOptions& o) {
  ProbeFacts f;
  const char* adapter = std::getenv("TALVANE_ADAPTER");
  f.adapter = adapter != nullptr && adapter[0] != '\0' ? adapter : "hardware";
  talvane::SelectAdapterFromEnvironment();
  talvane::Bus& bus = talvane::AttachedBus();
  for (const unsigned base : talvane::kCandidateBases) {
    ProbeReading r;
    r.base = base;
    r.size_ls = bus.Read(static_cast<uint16_t>(base + 2));
    r.size_ms = bus.Read(static_cast<uint16_t>(base + 3));
    r.status = bus.Read(static_cast<uint16_t>(base + 1));
    f.bases.push_back(r);
  }
  if (!o.reset || AcceptedBase(f.bases) == 0) return f;
  ResetFacts reset;
  reset.init_result = Init_Module(production::kLargestBuffer, &reset.agreed);
  if (reset.init_result == 0) {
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
  return "not accepted (size MS has bits 0-2 set)";
}

std::string SummaryText(const ProbeFacts& f, const ProbeVerdict& v) {
  switch (v.summary) {
    case ProbeSummary::kEmptyBus:
      return f.adapter == "hardware"
                 ? "empty bus: no card answers (or no port right: see the line above)"
                 : "empty bus: the emulated adapter is absent (see the line above)";
    case ProbeSummary::kNoBaseAccepted:
      return "no base accepted";
    case ProbeSummary::kAccepted:
      break;
  }
  char s[64];
  std::snprintf(s, sizeof s, "card accepted at 0x%03X", v.accepted);
  return s;
}

std::string ResetText(const ProbeFacts& f, const ProbeVerdict& v) {
  if (!f.reset) return "";
  const ResetFacts& r = *f.reset;
  if (v.reset_failed) {
    return "Init_Module 128: result " + std::to_string(r.init_result) +
           " (no module, a module that never answers its reset, or the adapter in use)";
  }
  std::string text = "Init_Module 128: agreed size " + std::to_string(r.agreed);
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

void PrintProbeJson(const ProbeFacts& f, const ProbeVerdict& v, const Table& t) {
  nlohmann::ordered_json json;
  json["adapter"] = f.adapter;
  json["accepted_base"] = v.accepted != 0 ? nlohmann::ordered_json(v.accepted) : nullptr;
  if (f.reset) {
    json["init_module"] = f.reset->init_result;
    if (!v.reset_failed) {
      json["agreed_size"] = f.reset->agreed;
      switch (v.identity) {
        case IdentityVerdict::kNoAnswer:
          json["identity"] = "no answer";
          break;
        case IdentityVerdict::kBlank:
          json["identity"] = nullptr;
          break;
        case IdentityVerdict::kStored:
          json["identity"] = v.identity_text;
          break;
      }
    }
  }
  json["bases"] = nlohmann::ordered_json::array();
  for (const auto& row : t.rows) {
    json["bases"].push_back({{"base", row[0]},
                             {"size_ls", row[1]},
                             {"size_ms", row[2]},
                             {"status", row[3]},
                             {"verdict", row[4]}});
  }
  json["summary"] = SummaryText(f, v);
  std::printf("%s\n", json.dump(2).c_str());
}

void PrintProbe(const ProbeFacts& f, const ProbeVerdict& v, const std::string& format) {
  Table t{{"base", "size_ls", "size_ms", "status", "verdict"}, {}, {}};
  for (size_t i = 0; i < f.bases.size(); ++i) {
    const ProbeReading& r = f.bases[i];
    t.rows.push_back(
        {BaseName(r.base), Hex(r.size_ls), Hex(r.size_ms), Hex(r.status), VerdictText(v.bases[i])});
  }
  if (format == "json") {
    PrintProbeJson(f, v, t);
  } else if (format == "csv") {
    Print(t, "csv");
  } else {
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
  auto o = std::make_shared<ProbeOptions>();
  command.add_flag("--reset", o->reset,
                   "also reset the module, agree the size and read its identity (never writes it)");
  AddFormatOption(command, &o->format);
  return [o] {
    const ProbeFacts facts = GatherProbe(*o);
    const ProbeVerdict verdict = JudgeProbe(facts);
    PrintProbe(facts, verdict, o->format);
    return verdict.status;
  };
}

}  // namespace tool
