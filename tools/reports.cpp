// report and audit: the records of report files, and what only a look across stations sees.
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "journal.h"
#include "report_reader.h"
#include "tool.h"

namespace tool {

namespace fs = std::filesystem;

int Report(const ReportOptions& o) {
  Table records{
      {"file", "record", "offset", "serial", "date"}, {false, true, true, false, false}, {}};
  Table damaged{{"file", "offset", "damage"}, {false, true, false}, {}};
  bool unreadable = false;
  for (const std::string& file : o.files) {
    const journal::ReportContent content = journal::ReadReport(file);
    if (!content.readable) {
      std::fprintf(stderr, "brenvik-tool: %s: cannot be read: %s\n", file.c_str(),
                   content.error.c_str());
      unreadable = true;
      continue;
    }
    for (const auto& r : content.records) {
      records.rows.push_back(
          {r.file, std::to_string(r.number), std::to_string(r.offset), r.serial, r.iso_date});
    }
    for (const auto& d : content.damage) {
      damaged.rows.push_back({d.file, std::to_string(d.offset), d.what});
    }
  }
  Print(records, o.format);
  if (!damaged.rows.empty()) {
    // Damage goes to standard error in the same form, so a pipe keeps only whole records.
    std::fflush(stdout);
    for (const auto& row : damaged.rows) {
      std::fprintf(stderr, "brenvik-tool: %s: damaged record at byte %s: %s\n", row[0].c_str(),
                   row[1].c_str(), row[2].c_str());
    }
    return kFindings;
  }
  return unreadable ? kFindings : kFine;
}

namespace {

struct Station {
  std::string dir;
  std::set<std::string> keys;                       // site and PC written together
  std::set<std::pair<long long, long long>> pairs;  // exact (site, PC) where known
  std::vector<journal::ReportRecord> records;
  std::vector<journal::RunRecord> runs;
  bool has_journal = false;
};

// The site-and-PC digits of a report file's name: the name's digits without the year and month
// that its records' dates give.
std::string KeyFromReportName(const std::string& name, const journal::ReportRecord& record) {
  const std::string digits = name.substr(6, name.size() - 6 - 4);
  const int year = std::stoi(record.iso_date.substr(0, 4)) - 1900;
  const int month = std::stoi(record.iso_date.substr(5, 2)) - 1;
  const std::string tail = std::to_string(year) + std::to_string(month);
  if (digits.size() <= tail.size() ||
      digits.compare(digits.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  return digits.substr(0, digits.size() - tail.size());
}

bool IsReportName(const std::string& name) {
  if (name.size() <= 10 || name.rfind("RepOsm", 0) != 0) return false;
  if (name.compare(name.size() - 4, 4, ".txt") != 0) return false;
  for (size_t i = 6; i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

int Audit(const AuditOptions& o) {
  std::map<std::string, Station> stations;
  Table findings{{"finding", "subject", "where"}, {}, {}};
  size_t entries = 0;
  for (const std::string& root : o.paths) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
        end;
    if (ec) {
      findings.rows.push_back({"unreadable", root, ec.message()});
      continue;
    }
    for (; it != end && ++entries < 500000; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string name = it->path().filename().string();
      const std::string dir = it->path().parent_path().string();
      if (IsReportName(name)) {
        Station& s = stations[dir];
        s.dir = dir;
        const auto content = journal::ReadReport(it->path().string());
        for (const auto& d : content.damage) {
          findings.rows.push_back(
              {"damaged record", d.what, d.file + " byte " + std::to_string(d.offset)});
        }
        if (!content.records.empty()) {
          const std::string key = KeyFromReportName(name, content.records.front());
          if (!key.empty()) s.keys.insert(key);
        }
        s.records.insert(s.records.end(), content.records.begin(), content.records.end());
      } else if (name == journal::kJournalFile) {
        Station& s = stations[dir];
        s.dir = dir;
        std::string error;
        auto j = journal::Journal::OpenForReading(it->path().string(), &error);
        if (!j) {
          findings.rows.push_back({"unreadable journal", it->path().string(), error});
          continue;
        }
        s.has_journal = true;
        s.runs = j->Runs("", "", "", &error);
        for (const auto& r : s.runs) {
          if (r.site && r.pc) {
            s.pairs.insert({*r.site, *r.pc});
            s.keys.insert(std::to_string(*r.site) + std::to_string(*r.pc));
          }
        }
      }
    }
  }

  // Every record of a new identity, by serial.
  struct Place {
    std::string station, where;
  };
  std::map<std::string, std::vector<Place>> given;
  for (const auto& [dir, s] : stations) {
    if (s.has_journal) {
      // The journal knows which serials the station gave.
      for (const auto& r : s.runs) {
        if (r.identity_written) {
          given[r.serial].push_back(
              {dir, dir + "/" + journal::kJournalFile + " run " + std::to_string(r.id)});
        }
      }
      continue;
    }
    // Without a journal, a record of this station's own serial prefix is one it gave; the same
    // serial twice in one station may be one module run again, and is not counted twice.
    std::set<std::string> seen;
    for (const auto& r : s.records) {
      bool own = false;
      for (const std::string& key : s.keys) own = own || r.serial.rfind("DV" + key, 0) == 0;
      if (own && seen.insert(r.serial).second) {
        given[r.serial].push_back({dir, r.file + " record " + std::to_string(r.number)});
      }
    }
  }
  for (const auto& [serial, places] : given) {
    if (places.size() < 2) continue;
    std::string where;
    for (const Place& p : places) where += (where.empty() ? "" : "; ") + p.where;
    findings.rows.push_back({"serial given more than once", serial, where});
  }

  // Stations whose site and PC numbers write the same digits.
  std::map<std::string, std::vector<const Station*>> by_key;
  for (const auto& [dir, s] : stations) {
    for (const std::string& key : s.keys) by_key[key].push_back(&s);
  }
  for (const auto& [key, list] : by_key) {
    if (list.size() < 2) continue;
    std::string where;
    for (const Station* s : list) {
      std::string pair;
      for (const auto& [site, pc] : s->pairs) {
        if (std::to_string(site) + std::to_string(pc) == key) {
          pair = " (site " + std::to_string(site) + ", PC " + std::to_string(pc) + ")";
        }
      }
      where += (where.empty() ? "" : "; ") + s->dir + pair;
    }
    findings.rows.push_back({"stations write the same serials", "DV" + key + "...", where});
  }

  if (findings.rows.empty()) {
    if (o.format == "table") {
      std::printf("%zu stations, no finding\n", stations.size());
    } else {
      Print(findings, o.format);
    }
    return kFine;
  }
  Print(findings, o.format);
  return kFindings;
}

}  // namespace tool
