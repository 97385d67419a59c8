// registry: create the factory registry, read it, and ship a station's journal into it.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "journal/journal.h"
#include "registry/registry.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

// Options shared by every registry subcommand; each subcommand reads only its own fields. site and
// pc start at -1 so that Ship can tell when no value was bound and refuse it.
struct RegistryOptions {
  std::string service;  // a libpq service name
  std::string format = "table";
  std::string journal;  // ship: the journal whose rows go to the registry
  int64_t site = -1, pc = -1;
  std::string host, folder;  // ship: the station's, by default this machine and the journal's
  std::string serial;        // lookup
};

using Connection = Result<std::unique_ptr<registry::Registry>>;

// Connect returns null on failure and fills s. Its message becomes the Result's error, so callers
// test with !r and reach the registry through (*r)->.
Connection Open(const RegistryOptions& o) {
  registry::Status s;
  auto r = registry::Registry::Connect(o.service, &s);
  if (!r) return Connection::Failure(s.message);
  return Connection(std::move(r));
}

// Any registry failure after parsing is reported on standard error and exits with kFindings, not
// kUsage.
int Failed(const std::string& why) {
  std::fprintf(stderr, "brenvik-tool: %s\n", why.c_str());
  return kFindings;
}

int Failed(const registry::Status& s) { return Failed(s.message); }

// A serial as the station writes it: printable, no wider than an identity record holds.
bool PlausibleSerial(const std::string& s) {
  // The check runs before any connection. Empty or longer than 64 fails, and so does any byte
  // outside 0x21..0x7e, which excludes space and control bytes. So "AB12" passes and "AB 12" fails
  // on the space.
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

int Init(const RegistryOptions& o) {
  auto r = Open(o);
  if (!r) return Failed(r.error());
  bool changed = false;
  // The registry sets changed only when it created or migrated something, and that choice picks
  // the wording printed below.
  const registry::Status s = (*r)->Init(&changed);
  if (!s.ok()) return Failed(s);
  std::printf("registry: schema %s version %d, %s\n", registry::kSchema, registry::kSchemaVersion,
              changed ? "created or migrated" : "already up to date");
  return kFine;
}

int ShowStatus(const RegistryOptions& o) {
  auto r = Open(o);
  if (!r) return Failed(r.error());
  registry::Status s;
  const auto stations = (*r)->Stations(&s);
  if (!s.ok()) return Failed(s);
  // A Table is its headers, one numeric flag per header by position (11 and 11 here: id, site, pc
  // and the three counts are numeric), and rows, which start empty.
  Table t{{"id", "site", "pc", "host", "folder", "role", "first_seen", "last_seen", "runs_today",
           "not_shipped", "incidents"},
          {true, true, true, false, false, false, false, false, true, true, true},
          {}};
  for (const auto& st : stations) {
    t.rows.push_back({std::to_string(st.id), std::to_string(st.site), std::to_string(st.pc),
                      st.host, st.folder, st.role, st.first_seen, st.last_seen,
                      std::to_string(st.runs_today), std::to_string(st.not_shipped),
                      std::to_string(st.incidents)});
  }
  Print(t, o.format);
  return kFine;
}

// What a station's journal holds for the registry.
struct JournalRows {
  std::vector<journal::RunRecord> runs;
  std::vector<journal::StartupRecord> startups;
};

// All runs are read with empty filters, then the start-ups, but only if the runs were read without
// error. Either error fails the whole read, so Ship never works from half a journal.
Result<JournalRows> ReadJournalRows(const std::string& path) {
  std::string error;
  auto j = journal::Journal::OpenForReading(path, &error);
  if (!j) return Result<JournalRows>::Failure(error);
  JournalRows rows;
  rows.runs = j->Runs("", "", "", &error);
  if (error.empty()) rows.startups = j->Startups(&error);
  if (!error.empty()) return Result<JournalRows>::Failure(error);
  return rows;
}

// The station's host and working folder: as given, else this machine and the journal's folder.
std::pair<std::string, std::string> StationPlace(const RegistryOptions& o) {
  std::string host = o.host;
  if (host.empty()) {
    // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
    // stays NUL even on truncation. If the call fails, host stays empty.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) == 0) host = name;
  }
  std::string folder = o.folder;
  if (folder.empty()) {
    std::error_code ec;
    // With the error_code overload a failure yields an empty path and so an empty folder. A
    // relative "j.db" read from /srv/a gives /srv/a.
    folder = std::filesystem::absolute(o.journal, ec).parent_path().string();
  }
  return {host, folder};
}

// The order matters: options first, then the journal, which is read before any connection so that
// an unreadable journal is a usage error and nothing is claimed. Then the station is claimed and
// its runs and start-ups are shipped.
int Ship(const RegistryOptions& o) {
  if (o.site < 0 || o.pc < 0) {
    std::fprintf(stderr, "brenvik-tool: registry ship needs --site and --pc\n");
    return kUsage;
  }
  const Result<JournalRows> journal = ReadJournalRows(o.journal);
  if (!journal) {
    std::fprintf(stderr, "brenvik-tool: %s\n", journal.error().c_str());
    return kUsage;
  }
  const auto& [runs, startups] = *journal;
  const auto [host, folder] = StationPlace(o);
  auto r = Open(o);
  if (!r) return Failed(r.error());
  // Claiming (site, pc, host, folder) yields the station id that every shipped row is filed under.
  // A failed claim stops before anything is shipped.
  const registry::ClaimResult claim = (*r)->ClaimStation(o.site, o.pc, host, folder);
  if (!claim.status.ok()) return Failed(claim.status);
  std::vector<registry::RunRow> rows;
  rows.reserve(runs.size());
  for (const auto& run : runs) rows.push_back(registry::link::RowOf(run));
  size_t shipped = 0;
  // ShipRuns reports how many rows went in even when it fails, so the rest count as failed. For
  // example, 10 rows with 7 shipped gives 3 failed.
  const registry::Status shipping = (*r)->ShipRuns(claim.station, rows, &shipped);
  int failed = static_cast<int>(rows.size() - shipped);
  // A failure shipping runs does not stop the start-ups below; it only shows in the count and the
  // exit status.
  if (!shipping.ok()) std::fprintf(stderr, "brenvik-tool: %s\n", shipping.message.c_str());
  // The journal numbers its start-ups from 1 and never deletes one: the position is the row.
  int startups_shipped = 0;
  for (size_t i = 0; i < startups.size(); ++i) {
    const auto& st = startups[i];
    const registry::Status s = (*r)->ShipStartup(
        claim.station, {static_cast<int64_t>(i + 1), st.at, st.settings_path, st.image_path,
                        st.image_bytes, st.checksum_expected, st.checksum_found, st.outcome});
    if (s.ok()) {
      ++startups_shipped;
    } else {
      ++failed;
      // Each failed start-up is named by the same 1-based number it was shipped under.
      std::fprintf(stderr, "brenvik-tool: start-up %zu: %s\n", i + 1, s.message.c_str());
    }
  }
  std::printf(
      "registry: station %lld (site %lld, PC %lld, %s:%s): %d runs and %d start-ups "
      "shipped, %d failed\n",
      static_cast<long long>(claim.station), static_cast<long long>(o.site),
      static_cast<long long>(o.pc), host.c_str(), folder.c_str(), static_cast<int>(shipped),
      startups_shipped, failed);
  // One failed run or start-up is enough to make the exit status kFindings, even though the
  // summary line was printed.
  return failed == 0 ? kFine : kFindings;
}

int Lookup(const RegistryOptions& o) {
  // The serial is checked before connecting, so a malformed one is a usage error with no registry
  // contact.
  if (!PlausibleSerial(o.serial)) {
    std::fprintf(stderr, "brenvik-tool: not a serial: up to 64 printable characters\n");
    return kUsage;
  }
  auto r = Open(o);
  if (!r) return Failed(r.error());
  registry::Status s;
  const auto records = (*r)->Lookup(o.serial, &s);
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
  // The table is printed before this, so an unknown serial still gives the header (or an empty
  // csv/json listing) and then exits with kFindings.
  if (records.empty()) {
    std::fprintf(stderr, "brenvik-tool: serial %s is not in the registry\n", o.serial.c_str());
    return kFindings;
  }
  return kFine;
}

int Audit(const RegistryOptions& o) {
  auto r = Open(o);
  if (!r) return Failed(r.error());
  registry::Status s;
  const auto findings = (*r)->Audit(&s);
  if (!s.ok()) return Failed(s);
  // The empty second vector gives no numeric flags. Any finding makes the exit status kFindings.
  Table t{{"finding", "subject", "detail"}, {}, {}};
  for (const auto& f : findings) t.rows.push_back({f.kind, f.subject, f.detail});
  Print(t, o.format);
  return findings.empty() ? kFine : kFindings;
}

}  // namespace

// One options object is shared by every subcommand and captured by the returned lambda, so the
// values CLI11 binds while parsing are the ones the run reads. Exactly one subcommand must be
// given.
Run SetUpRegistry(CLI::App& reg) {
  auto o = std::make_shared<RegistryOptions>();
  reg.require_subcommand(1);
  reg.fallthrough();  // --service before or after the subcommand
  reg.add_option("--service", o->service, "the libpq service (pg_service.conf) of the registry")
      ->required();
  auto* init = reg.add_subcommand("init", "create or migrate the schema, its functions and roles");
  auto* status = reg.add_subcommand("status", "stations, last seen, runs today, incidents");
  AddFormatOption(*status, &o->format);
  auto* ship = reg.add_subcommand("ship", "ship a station's journal rows (idempotent)");
  ship->add_option("--journal", o->journal, "the station's journal")->required();
  // Required, so without a default to show.
  ship->add_option("--site", o->site, "the station's ProdSite")->required()->default_str("");
  ship->add_option("--pc", o->pc, "the station's PCnumber")->required()->default_str("");
  ship->add_option("--host", o->host, "the station's host (default: this machine)");
  ship->add_option("--folder", o->folder,
                   "the station's working folder (default: the journal's folder)");
  auto* lookup = reg.add_subcommand("lookup", "every record of a serial across the factory");
  lookup->add_option("SERIAL", o->serial, "the serial")->required();
  AddFormatOption(*lookup, &o->format);
  auto* audit = reg.add_subcommand("audit", "serials stored twice, pairs claimed twice, incidents");
  AddFormatOption(*audit, &o->format);
  // The subcommands are tested in order, and only the one CLI11 parsed runs. kUsage is what
  // remains if none reports as parsed.
  return [o, init, status, ship, lookup, audit] {
    if (init->parsed()) return Init(*o);
    if (status->parsed()) return ShowStatus(*o);
    if (ship->parsed()) return Ship(*o);
    if (lookup->parsed()) return Lookup(*o);
    if (audit->parsed()) return Audit(*o);
    return kUsage;
  };
}

}  // namespace tool
