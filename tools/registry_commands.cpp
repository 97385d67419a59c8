// registry: create the factory registry, read it, and ship a station's journal into it.
#include "registry_commands.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "journal.h"
#include "registry.h"
#include "station_link.h"
#include "tool.h"

namespace tool {

namespace {

// Connects to the registry through the given service; on failure it prints the status message and
// returns null, and each caller then returns kFindings.
std::unique_ptr<registry::Registry> Open(const RegistryOptions& o) {
  registry::Status s;
  auto r = registry::Registry::Connect(o.service, &s);
  if (!r) std::fprintf(stderr, "brenvik-tool: %s\n", s.message.c_str());
  return r;
}

// Prints the status message and returns kFindings, so one line both reports a failed registry call
// and ends the command.
int Failed(const registry::Status& s) {
  std::fprintf(stderr, "brenvik-tool: %s\n", s.message.c_str());
  return kFindings;
}

// A serial as the station writes it: printable, no wider than an identity record holds.
bool PlausibleSerial(const std::string& s) {
  // Accepts 1 to 64 bytes, each between 0x21 and 0x7E, so spaces and control characters are
  // refused before the registry is contacted.
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// changed tells whether Init created or migrated the schema, or found it already up to date.
int Init(const RegistryOptions& o) {
  auto r = Open(o);
  if (!r) return kFindings;
  bool changed = false;
  const registry::Status s = r->Init(&changed);
  if (!s.ok()) return Failed(s);
  std::printf("registry: schema %s version %d, %s\n", registry::kSchema, registry::kSchemaVersion,
              changed ? "created or migrated" : "already up to date");
  return kFine;
}

// The numeric flags make id, site, pc, runs_today and incidents numbers in JSON; the other columns
// stay strings.
int Status(const RegistryOptions& o) {
  auto r = Open(o);
  if (!r) return kFindings;
  registry::Status s;
  const auto stations = r->Stations(&s);
  if (!s.ok()) return Failed(s);
  Table t{{"id", "site", "pc", "host", "folder", "role", "first_seen", "last_seen", "runs_today",
           "incidents"},
          {true, true, true, false, false, false, false, false, true, true},
          {}};
  for (const auto& st : stations) {
    t.rows.push_back({std::to_string(st.id), std::to_string(st.site), std::to_string(st.pc),
                      st.host, st.folder, st.role, st.first_seen, st.last_seen,
                      std::to_string(st.runs_today), std::to_string(st.incidents)});
  }
  Print(t, o.format);
  return kFine;
}

// The journal is read completely before the registry is contacted, so a journal that cannot be
// read never leads to a claim or to any shipped rows.
int Ship(const RegistryOptions& o) {
  if (o.site < 0 || o.pc < 0) {
    std::fprintf(stderr, "brenvik-tool: registry ship needs --site and --pc\n");
    return kUsage;
  }
  std::string error;
  auto j = journal::Journal::OpenForReading(o.journal, &error);
  if (!j) {
    std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
    return kUsage;
  }
  const auto runs = j->Runs("", "", "", &error);
  // Start-ups are read only when reading the runs left error empty, because both calls write their
  // message into the same string.
  const auto startups = error.empty() ? j->Startups(&error) : std::vector<journal::StartupRecord>{};
  if (!error.empty()) {
    std::fprintf(stderr, "brenvik-tool: %s\n", error.c_str());
    return kUsage;
  }
  std::string host = o.host;
  if (host.empty()) {
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // NUL-terminated even if it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) == 0) host = name;
  }
  std::string folder = o.folder;
  if (folder.empty()) {
    std::error_code ec;
    // The error_code form does not throw; if absolute fails, the path is empty and so is the
    // folder.
    folder = std::filesystem::absolute(o.journal, ec).parent_path().string();
  }
  auto r = Open(o);
  if (!r) return kFindings;
  // The claimed station id is then used for every run row and start-up shipped below.
  const registry::ClaimResult claim = r->ClaimStation(o.site, o.pc, host, folder);
  if (!claim.status.ok()) return Failed(claim.status);
  std::vector<registry::RunRow> rows;
  rows.reserve(runs.size());
  for (const auto& run : runs) rows.push_back(registry::link::RowOf(run));
  size_t shipped = 0;
  const registry::Status shipping = r->ShipRuns(claim.station, rows, &shipped);
  // Counts the runs left unshipped; for example 10 rows with 7 shipped gives 3, and failed
  // start-ups are added below. A failed ShipRuns does not stop the start-ups from being shipped.
  int failed = static_cast<int>(rows.size() - shipped);
  if (!shipping.ok()) std::fprintf(stderr, "brenvik-tool: %s\n", shipping.message.c_str());
  // The journal numbers its start-ups from 1 and never deletes one: the position is the row.
  int startups_shipped = 0;
  for (size_t i = 0; i < startups.size(); ++i) {
    const auto& st = startups[i];
    const registry::Status s = r->ShipStartup(
        claim.station, {static_cast<int64_t>(i + 1), st.at, st.settings_path, st.image_path,
                        st.image_bytes, st.checksum_expected, st.checksum_found, st.outcome});
    if (s.ok()) {
      ++startups_shipped;
    } else {
      ++failed;
      std::fprintf(stderr, "brenvik-tool: start-up %zu: %s\n", i + 1, s.message.c_str());
    }
  }
  std::printf(
      "registry: station %lld (site %lld, PC %lld, %s:%s): %d runs and %d start-ups "
      "shipped, %d failed\n",
      static_cast<long long>(claim.station), static_cast<long long>(o.site),
      static_cast<long long>(o.pc), host.c_str(), folder.c_str(), static_cast<int>(shipped),
      startups_shipped, failed);
  // Any unshipped run or start-up makes the result kFindings, even though the rest were shipped.
  return failed == 0 ? kFine : kFindings;
}

// With no records the empty table is printed first, then the message on stderr, and the result is
// kFindings.
int Lookup(const RegistryOptions& o) {
  if (!PlausibleSerial(o.serial)) {
    std::fprintf(stderr, "brenvik-tool: not a serial: up to 64 printable characters\n");
    return kUsage;
  }
  auto r = Open(o);
  if (!r) return kFindings;
  registry::Status s;
  const auto records = r->Lookup(o.serial, &s);
  if (!s.ok()) return Failed(s);
  Table t{
      {"record", "station", "host", "folder", "slot", "at", "outcome", "stored", "image_sha256"},
      {false, true, false, false, false, false, false, true, false},
      {}};
  for (const auto& rec : records) {
    t.rows.push_back({rec.record, std::to_string(rec.station), rec.host, rec.folder, rec.slot,
                      rec.at, rec.outcome, rec.identity_written ? "1" : "0", rec.image_sha256});
  }
  Print(t, o.format);
  if (records.empty()) {
    std::fprintf(stderr, "brenvik-tool: serial %s is not in the registry\n", o.serial.c_str());
    return kFindings;
  }
  return kFine;
}

// Each finding returned by the registry becomes one row, and any finding at all makes the result
// kFindings.
int Audit(const RegistryOptions& o) {
  auto r = Open(o);
  if (!r) return kFindings;
  registry::Status s;
  const auto findings = r->Audit(&s);
  if (!s.ok()) return Failed(s);
  Table t{{"finding", "subject", "detail"}, {}, {}};
  for (const auto& f : findings) t.rows.push_back({f.kind, f.subject, f.detail});
  Print(t, o.format);
  return findings.empty() ? kFine : kFindings;
}

}  // namespace

// Every subcommand binds its options to fields of options_, so parsing fills one shared
// RegistryOptions that Run later hands to the chosen command.
RegistryCommand::RegistryCommand(CLI::App& app) {
  auto* reg = app.add_subcommand("registry", "the factory registry shared by every station");
  reg->require_subcommand(1);
  reg->fallthrough();  // --service before or after the subcommand
  // Required for every registry subcommand, since each of them connects through it.
  reg->add_option("--service", options_.service,
                  "the libpq service (pg_service.conf) of the registry")
      ->required();
  const std::vector<std::string> formats{"table", "csv", "json"};
  auto format = [&](CLI::App* c) {
    c->add_option("--format", options_.format, "table, csv or json")->check(CLI::IsMember(formats));
  };
  init_ = reg->add_subcommand("init", "create or migrate the schema, its functions and roles");
  status_ = reg->add_subcommand("status", "stations, last seen, runs today, incidents");
  format(status_);
  ship_ = reg->add_subcommand("ship", "ship a station's journal rows (idempotent)");
  ship_->add_option("--journal", options_.journal, "the station's journal")->required();
  // --site and --pc are required here, so the check for -1 in Ship only rejects a negative value
  // given explicitly.
  ship_->add_option("--site", options_.site, "the station's ProdSite")->required();
  ship_->add_option("--pc", options_.pc, "the station's PCnumber")->required();
  ship_->add_option("--host", options_.host, "the station's host (default: this machine)");
  ship_->add_option("--folder", options_.folder,
                    "the station's working folder (default: the journal's folder)");
  lookup_ = reg->add_subcommand("lookup", "every record of a serial across the factory");
  lookup_->add_option("SERIAL", options_.serial, "the serial")->required();
  format(lookup_);
  audit_ = reg->add_subcommand("audit", "serials stored twice, pairs claimed twice, incidents");
  format(audit_);
}

// Tests the subcommands in a fixed order and runs the first one that was parsed; it returns
// nullopt when the registry command was not the one given.
std::optional<int> RegistryCommand::Run() const {
  if (init_->parsed()) return Init(options_);
  if (status_->parsed()) return Status(options_);
  if (ship_->parsed()) return Ship(options_);
  if (lookup_->parsed()) return Lookup(options_);
  if (audit_->parsed()) return Audit(options_);
  return std::nullopt;
}

}  // namespace tool
