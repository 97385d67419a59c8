// audit: the report files and journals under the folders given, judged across stations.
// Report files are read in bounded chunks and never held whole; a station's memory while
// gathering is 8 bytes a record of its own serials.
#include "tools/cmd_audit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>

#include "journal/journal.h"
#include "production/production.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

int Givings(bool has_journal, int in_journal, int module_runs, int in_report) {
  const int from_report =
      has_journal ? std::max(0, in_report - module_runs) : std::min(in_report, 1);
  return std::max(in_journal, from_report);
}

namespace {

void JudgeDamage(const AuditFacts& f, std::vector<AuditFinding>* findings) {
  for (const AuditStation& s : f.stations) {
    for (const AuditFileDamage& d : s.damage) {
      for (const AuditDamage& listed : d.listed) {
        findings->push_back({"damaged record", listed.what,
                             listed.file + " byte " + std::to_string(listed.offset)});
      }
      if (d.total > d.listed.size()) {
        findings->push_back({"damaged record",
                             std::to_string(d.total - d.listed.size()) + " more damaged records",
                             d.path});
      }
    }
  }
}

void JudgeSerials(const AuditFacts& f, std::vector<AuditFinding>* findings) {
  std::map<std::string, int> total;
  std::map<std::string, std::vector<std::string>> where;
  for (const AuditStation& s : f.stations) {
    for (const auto& [serial, p] : s.serials) {
      const int g = Givings(s.has_journal, static_cast<int>(p.runs.size()), p.module_runs,
                            static_cast<int>(p.records.size()));
      if (g == 0) continue;
      total[serial] += g;
      auto& w = where[serial];
      for (const int64_t id : p.runs) {
        w.push_back(s.dir + "/" + journal::kJournalFile + " run " + std::to_string(id));
      }
      for (const auto& [file, number] : p.records) {
        w.push_back(file + " record " + std::to_string(number));
      }
    }
  }
  for (const auto& [serial, n] : total) {
    if (n < 2) continue;
    std::string text;
    for (const std::string& p : where[serial]) text += (text.empty() ? "" : "; ") + p;
    findings->push_back({"serial given more than once", serial, text});
  }
}

// Stations whose site and PC numbers write the same digits.
void JudgeKeys(const AuditFacts& f, std::vector<AuditFinding>* findings) {
  std::map<std::string, std::vector<const AuditStation*>> by_key;
  for (const AuditStation& s : f.stations) {
    for (const std::string& key : s.keys) by_key[key].push_back(&s);
  }
  for (const auto& [key, list] : by_key) {
    if (list.size() < 2) continue;
    std::string text;
    for (const AuditStation* s : list) {
      std::string pair;
      for (const auto& [site, pc] : s->pairs) {
        if (production::StationDigits(site, pc) == key) {
          pair = " (site " + std::to_string(site) + ", PC " + std::to_string(pc) + ")";
        }
      }
      text += (text.empty() ? "" : "; ") + s->dir + pair;
    }
    findings->push_back(
        {"stations write the same serials", production::SerialPrefix(key) + "...", text});
  }
}

}  // namespace

AuditVerdict JudgeAudit(const AuditFacts& f) {
  AuditVerdict v;
  // What could not be read comes first: the findings below it are those of what could.
  for (const auto& [place, why] : f.unreadable) v.findings.push_back({"unreadable", place, why});
  v.unreadable = f.unreadable.size();
  // A folder given with no report file and no journal under it was to be judged and gave
  // nothing: as incomplete as one that cannot be read, never a clean verdict.
  for (const std::string& folder : f.empty) {
    v.findings.push_back({kNothingToAudit, folder,
                          "no report file (RepOsm*.txt) and no journal (" +
                              std::string(journal::kJournalFile) + ") under it"});
  }
  v.empty = f.empty.size();
  JudgeDamage(f, &v.findings);
  JudgeSerials(f, &v.findings);
  JudgeKeys(f, &v.findings);
  v.status = v.unreadable > 0 || v.empty > 0 ? kIncomplete : v.findings.empty() ? kFine : kFindings;
  return v;
}

namespace {

struct AuditOptions {
  std::vector<std::string> paths;
  std::string format = "table";
};

// The one place that says which journal rows count as a serial given to a module: a new
// identity known to be stored in it.
bool GaveSerial(const journal::RunRecord& r) {
  // A journal of version 1 knows only identity_written; version 2 says pending and unknown too.
  const bool given =
      r.identity_state.empty() ? r.identity_written : journal::SerialGiven(r.identity_state);
  return given && !r.serial.empty();
}

// A run that logged the module's own serial again (a module customized a second time): its
// report record is no serial given.
bool LoggedModulesOwnSerial(const journal::RunRecord& r) {
  return r.serial_source == "module" && r.report_written && !r.serial.empty();
}

// A station while it is gathered.
struct Station {
  AuditStation facts;
  std::vector<std::string> reports;  // paths of its report files
  bool journal_file = false;
  std::map<std::string, std::vector<int64_t>> given;  // serial: the runs that gave it
  std::map<std::string, int> module_logged;           // serial: runs that logged it again

  bool Own(const std::string& serial) const {
    for (const std::string& key : facts.keys) {
      if (serial.rfind(production::SerialPrefix(key), 0) == 0) return true;
    }
    return false;
  }
  int Givings(int in_journal, int module_runs, int in_report) const {
    return tool::Givings(facts.has_journal, in_journal, module_runs, in_report);
  }
};

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

using Unreadable = std::function<void(const std::string& place, const std::string& why)>;

// Walks the tree under root without following links and holding one folder open at a time
// (the folders still to visit are kept as names), however deep it is. Every file is handed to
// on_file with its type; every folder that cannot be opened or read to its end to unreadable.
void Walk(const std::string& root,
          const std::function<void(const std::string& dir, const std::string& name, bool regular)>&
              on_file,
          const Unreadable& unreadable) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      unreadable(dir, std::strerror(errno));
      continue;
    }
    std::vector<std::string> folders;
    for (;;) {
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) unreadable(dir, std::string("read to its end: ") + std::strerror(errno));
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          unreadable(path, std::strerror(errno));
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        folders.push_back(path);
      } else {
        on_file(dir, name, type == DT_REG);
      }
    }
    closedir(d);
    // Visited in name order.
    std::sort(folders.rbegin(), folders.rend());
    pending.insert(pending.end(), folders.begin(), folders.end());
  }
}

// The stations under the folders given: each folder holding report files or a journal. A
// folder given under which nothing could be a station's file (and nothing could not be read)
// goes to *empty.
std::map<std::string, Station> FindStations(const std::vector<std::string>& roots,
                                            const Unreadable& cannot_read,
                                            std::vector<std::string>* empty) {
  std::map<std::string, Station> stations;
  for (const std::string& root : roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      cannot_read(root, ::stat(root.c_str(), &st) != 0 ? std::strerror(errno) : "not a folder");
      continue;
    }
    bool found = false;
    const Unreadable note = [&](const std::string& place, const std::string& why) {
      found = true;
      cannot_read(place, why);
    };
    Walk(
        root,
        [&](const std::string& dir, const std::string& name, bool regular) {
          const bool report = production::IsReportFileName(name);
          if (!report && name != journal::kJournalFile) return;
          found = true;
          if (!regular) {
            cannot_read(dir + "/" + name, "not a regular file (a link is not followed)");
            return;
          }
          Station& s = stations[dir];
          s.facts.dir = dir;
          if (report) {
            s.reports.push_back(dir + "/" + name);
          } else {
            s.journal_file = true;
          }
        },
        note);
    if (!found) empty->push_back(root);
  }
  return stations;
}

// A station's journal, and the keys its report files' names give.
void ReadStation(const std::string& dir, Station& s, const Unreadable& cannot_read) {
  std::sort(s.reports.begin(), s.reports.end());
  if (s.journal_file) {
    const std::string path = dir + "/" + journal::kJournalFile;
    auto j = OpenJournalFile(path);
    std::string error = j ? "" : j.error();
    std::vector<journal::RunRecord> runs;
    if (j) runs = (*j)->Runs("", "", "", &error);
    if (!j || !error.empty()) {
      cannot_read(path, error);
    } else {
      s.facts.has_journal = true;
    }
    for (const auto& r : runs) {
      if (r.site && r.pc) {
        s.facts.pairs.insert({*r.site, *r.pc});
        s.facts.keys.insert(production::StationDigits(*r.site, *r.pc));
      }
      if (GaveSerial(r)) s.given[r.serial].push_back(r.id);
      if (LoggedModulesOwnSerial(r)) ++s.module_logged[r.serial];
    }
  }
  for (const std::string& path : s.reports) {
    std::string ignored;
    production::ScanReport(
        path,
        [&](const production::ReportRecord& r) {
          const std::string key = production::ReportNameKey(FileName(path), r.iso_date);
          if (!key.empty()) s.facts.keys.insert(key);
          return false;  // the first record tells the month
        },
        [](const production::ReportDamage&) {}, &ignored);
  }
}

uint64_t Bucket(size_t h) { return static_cast<uint64_t>(h) & ~uint64_t{0xF}; }

// First pass over one station's records: a 64-bit hash per record of its own serial, so that
// a station's memory is 8 bytes a record. A hash's low four bits carry how many times the
// station gave it (at most 15); each hash the station gave goes to `all`. Notes the damage and
// the files that cannot be read on the way.
void HashGivings(Station& s, std::vector<uint64_t>* all, const Unreadable& cannot_read) {
  const std::hash<std::string> hash;
  std::vector<uint64_t> records;
  for (const std::string& path : s.reports) {
    AuditFileDamage damage{path, {}, 0};
    std::string error;
    const bool read = production::ScanReport(
        path,
        [&](const production::ReportRecord& r) {
          if (s.Own(r.serial)) records.push_back(Bucket(hash(r.serial)));
          return true;
        },
        [&](const production::ReportDamage& d) {
          if (++damage.total <= kDamageListedPerFile) {
            damage.listed.push_back({d.file, d.offset, d.what});
          }
        },
        &error);
    if (!read) cannot_read(path, error);
    if (damage.total > 0) s.facts.damage.push_back(std::move(damage));
  }
  std::map<uint64_t, std::pair<int, int>> journal_counts;  // bucket: given, logged again
  for (const auto& [serial, runs] : s.given) {
    journal_counts[Bucket(hash(serial))].first += static_cast<int>(runs.size());
  }
  for (const auto& [serial, n] : s.module_logged) {
    journal_counts[Bucket(hash(serial))].second += n;
  }
  std::sort(records.begin(), records.end());
  auto add = [&](uint64_t b, int in_report) {
    const auto counts = journal_counts.count(b) ? journal_counts[b] : std::pair<int, int>{0, 0};
    const int g = s.Givings(counts.first, counts.second, in_report);
    if (g > 0) all->push_back(b | static_cast<uint64_t>(std::min(g, 15)));
  };
  for (size_t i = 0; i < records.size();) {
    size_t j = i;
    while (j < records.size() && records[j] == records[i]) ++j;
    add(records[i], static_cast<int>(j - i));
    i = j;
  }
  for (const auto& [b, counts] : journal_counts) {
    if (!std::binary_search(records.begin(), records.end(), b)) add(b, 0);
  }
}

// The hashes that stand more than once over every station.
std::unordered_set<uint64_t> Candidates(std::map<std::string, Station>& stations,
                                        const Unreadable& cannot_read) {
  std::vector<uint64_t> all;
  for (auto& [dir, s] : stations) HashGivings(s, &all, cannot_read);
  std::sort(all.begin(), all.end());
  std::unordered_set<uint64_t> candidates;
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    int total = 0;
    while (j < all.size() && Bucket(all[j]) == Bucket(all[i])) total += all[j++] & 0xF;
    if (total >= 2) candidates.insert(Bucket(all[i]));
    i = j;
  }
  return candidates;
}

// Second pass, only for the serials a hash showed more than once: the serials themselves and
// where each stands.
void PlaceCandidates(Station& s, const std::unordered_set<uint64_t>& candidates) {
  const std::hash<std::string> hash;
  auto& places = s.facts.serials;
  for (const auto& [serial, runs] : s.given) {
    if (candidates.count(Bucket(hash(serial)))) places[serial].runs = runs;
  }
  for (const std::string& path : s.reports) {
    std::string ignored;
    production::ScanReport(
        path,
        [&](const production::ReportRecord& r) {
          if (s.Own(r.serial) && candidates.count(Bucket(hash(r.serial)))) {
            places[r.serial].records.emplace_back(r.file, static_cast<long long>(r.number));
          }
          return true;
        },
        [](const production::ReportDamage&) {}, &ignored);
  }
  for (auto& [serial, p] : places) {
    const auto logged = s.module_logged.find(serial);
    p.module_runs = logged != s.module_logged.end() ? logged->second : 0;
  }
}

AuditFacts GatherAudit(const AuditOptions& o) {
  AuditFacts f;
  const Unreadable cannot_read = [&](const std::string& place, const std::string& why) {
    f.unreadable.emplace_back(place, why);
  };
  std::map<std::string, Station> stations = FindStations(o.paths, cannot_read, &f.empty);
  for (auto& [dir, s] : stations) ReadStation(dir, s, cannot_read);
  const std::unordered_set<uint64_t> candidates = Candidates(stations, cannot_read);
  for (auto& [dir, s] : stations) {
    if (!candidates.empty()) PlaceCandidates(s, candidates);
    f.stations.push_back(std::move(s.facts));
  }
  return f;
}

void PrintAudit(const AuditFacts& f, const AuditVerdict& v, const std::string& format) {
  if (f.stations.empty() && v.unreadable == 0) {
    // Nothing was found to audit at all: said on standard error only, nothing on standard
    // output (exit status 2).
    for (const std::string& folder : f.empty) {
      std::fprintf(stderr,
                   "brenvik-tool: nothing to audit in %s: no report file (RepOsm*.txt) and no "
                   "journal (%s) under it\n",
                   folder.c_str(), journal::kJournalFile);
    }
    return;
  }
  if (v.findings.empty() && format == "table") {
    std::printf("%zu station%s, no finding\n", f.stations.size(),
                f.stations.size() == 1 ? "" : "s");
    return;
  }
  Table t{{"finding", "subject", "where"}, {}, {}};
  for (const AuditFinding& finding : v.findings) {
    t.rows.push_back({finding.finding, finding.subject, finding.where});
  }
  Print(t, format);
  if (v.unreadable > 0) {
    std::fprintf(stderr, "brenvik-tool: %zu place%s could not be read: the audit is incomplete\n",
                 v.unreadable, v.unreadable == 1 ? "" : "s");
  }
  if (v.empty > 0) {
    std::fprintf(stderr,
                 "brenvik-tool: %zu folder%s given hold%s nothing to audit: the audit is "
                 "incomplete\n",
                 v.empty, v.empty == 1 ? "" : "s", v.empty == 1 ? "s" : "");
  }
}

}  // namespace

Run SetUpAudit(CLI::App& command) {
  auto o = std::make_shared<AuditOptions>();
  command.add_option("PATH", o->paths, "folders of stations (report files and journals)")
      ->required();
  AddFormatOption(command, &o->format);
  return [o] {
    const AuditFacts facts = GatherAudit(*o);
    const AuditVerdict verdict = JudgeAudit(facts);
    PrintAudit(facts, verdict, o->format);
    return verdict.status;
  };
}

}  // namespace tool
