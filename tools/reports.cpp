// report and audit: the records of report files, and what only a look across stations sees.
// Report files are read in bounded chunks and never held whole: memory does not grow with a
// file's size.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "journal.h"
#include "report_reader.h"
#include "tool.h"

namespace tool {

int Report(const ReportOptions& o) {
  const std::vector<std::string> columns{"file", "record", "offset", "serial", "date"};
  std::vector<size_t> widths(columns.size(), 0);
  if (o.format == "table") {
    // A first pass finds the columns' widths, so that the second prints as it reads.
    for (const std::string& file : o.files) {
      std::string ignored;
      journal::ScanReport(
          file,
          [&](const journal::ReportRecord& r) {
            widths[0] = std::max(widths[0], r.file.size());
            widths[1] = std::max(widths[1], std::to_string(r.number).size());
            widths[2] = std::max(widths[2], std::to_string(r.offset).size());
            widths[3] = std::max(widths[3], r.serial.size());
            widths[4] = std::max(widths[4], r.iso_date.size());
            return true;
          },
          [](const journal::ReportDamage&) {}, &ignored);
    }
  }
  RowPrinter records(columns, {false, true, true, false, false}, o.format, widths);
  bool damaged = false;
  bool unreadable = false;
  for (const std::string& file : o.files) {
    std::string error;
    const bool read = journal::ScanReport(
        file,
        [&](const journal::ReportRecord& r) {
          records.Row(
              {r.file, std::to_string(r.number), std::to_string(r.offset), r.serial, r.iso_date});
          return true;
        },
        [&](const journal::ReportDamage& d) {
          // Damage goes to standard error, so a pipe keeps only whole records.
          std::cout.flush();
          std::fprintf(stderr, "brenvik-tool: %s: damaged record at byte %zu: %s\n", d.file.c_str(),
                       d.offset, d.what.c_str());
          damaged = true;
        },
        &error);
    if (!read) {
      std::cout.flush();
      std::fprintf(stderr, "brenvik-tool: %s: cannot be read: %s\n", file.c_str(), error.c_str());
      unreadable = true;
    }
  }
  records.Finish();
  return damaged || unreadable ? kFindings : kFine;
}

namespace {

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

// Damaged records listed per report file; more are counted in one line.
constexpr size_t kDamageListedPerFile = 20;

struct Station {
  std::string dir;
  std::vector<std::string> reports;  // paths of its report files
  bool journal_file = false;
  bool has_journal = false;                           // its journal could be read
  std::set<std::string> keys;                         // site and PC written together
  std::set<std::pair<long long, long long>> pairs;    // exact (site, PC) where known
  std::map<std::string, std::vector<int64_t>> given;  // serial: the runs that gave it
  std::map<std::string, int> module_logged;           // serial: runs that logged it again

  bool Own(const std::string& serial) const {
    for (const std::string& key : keys) {
      if (serial.rfind("DV" + key, 0) == 0) return true;
    }
    return false;
  }
  // How many times the station gave a serial: its journal's count, or its report's records
  // less those of a module run again when that is more (a run the journal lost, or one it
  // never learnt the serial of). Without a journal the same serial twice in the station's own
  // report may be one module run again and counts once.
  int Givings(int in_journal, int module_runs, int in_report) const {
    const int from_report =
        has_journal ? std::max(0, in_report - module_runs) : std::min(in_report, 1);
    return std::max(in_journal, from_report);
  }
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

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Walks the tree under root without following links and holding one folder open at a time
// (the folders still to visit are kept as names), however deep it is. Every file is handed to
// on_file with its type; every folder that cannot be opened or read to its end to unreadable.
void Walk(const std::string& root,
          const std::function<void(const std::string& dir, const std::string& name, bool regular)>&
              on_file,
          const std::function<void(const std::string& place, const std::string& why)>& unreadable) {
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

}  // namespace

int Audit(const AuditOptions& o) {
  std::map<std::string, Station> stations;
  Table findings{{"finding", "subject", "where"}, {}, {}};
  Table unreadable{{"finding", "subject", "where"}, {}, {}};
  auto cannot_read = [&](const std::string& place, const std::string& why) {
    unreadable.rows.push_back({"unreadable", place, why});
  };

  for (const std::string& root : o.paths) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      cannot_read(root, ::stat(root.c_str(), &st) != 0 ? std::strerror(errno) : "not a folder");
      continue;
    }
    Walk(
        root,
        [&](const std::string& dir, const std::string& name, bool regular) {
          const bool report = IsReportName(name);
          if (!report && name != journal::kJournalFile) return;
          if (!regular) {
            cannot_read(dir + "/" + name, "not a regular file (a link is not followed)");
            return;
          }
          Station& s = stations[dir];
          s.dir = dir;
          if (report) {
            s.reports.push_back(dir + "/" + name);
          } else {
            s.journal_file = true;
          }
        },
        cannot_read);
  }

  // Each station: its journal, and the keys its report files' names give.
  for (auto& [dir, s] : stations) {
    std::sort(s.reports.begin(), s.reports.end());
    if (s.journal_file) {
      const std::string path = dir + "/" + journal::kJournalFile;
      std::string error;
      auto j = OpenJournalFile(path, &error);
      std::vector<journal::RunRecord> runs;
      if (j) runs = j->Runs("", "", "", &error);
      if (!j || !error.empty()) {
        cannot_read(path, error);
      } else {
        s.has_journal = true;
      }
      for (const auto& r : runs) {
        if (r.site && r.pc) {
          s.pairs.insert({*r.site, *r.pc});
          s.keys.insert(std::to_string(*r.site) + std::to_string(*r.pc));
        }
        if (GaveSerial(r)) s.given[r.serial].push_back(r.id);
        if (LoggedModulesOwnSerial(r)) ++s.module_logged[r.serial];
      }
    }
    for (const std::string& path : s.reports) {
      std::string ignored;
      journal::ScanReport(
          path,
          [&](const journal::ReportRecord& r) {
            const std::string key = KeyFromReportName(FileName(path), r);
            if (!key.empty()) s.keys.insert(key);
            return false;  // the first record tells the month
          },
          [](const journal::ReportDamage&) {}, &ignored);
    }
  }

  // First pass over the records: a 64-bit hash per record of a station's own serial, so that
  // a station's memory is 8 bytes a record. A hash's low four bits carry how many times the
  // station gave it (at most 15).
  const std::hash<std::string> hash;
  auto bucket = [](size_t h) { return static_cast<uint64_t>(h) & ~uint64_t{0xF}; };
  std::vector<uint64_t> all;
  for (auto& [dir, s] : stations) {
    std::vector<uint64_t> records;
    for (const std::string& path : s.reports) {
      size_t damage = 0;
      std::string error;
      const bool read = journal::ScanReport(
          path,
          [&](const journal::ReportRecord& r) {
            if (s.Own(r.serial)) records.push_back(bucket(hash(r.serial)));
            return true;
          },
          [&](const journal::ReportDamage& d) {
            if (++damage <= kDamageListedPerFile) {
              findings.rows.push_back(
                  {"damaged record", d.what, d.file + " byte " + std::to_string(d.offset)});
            }
          },
          &error);
      if (!read) cannot_read(path, error);
      if (damage > kDamageListedPerFile) {
        findings.rows.push_back(
            {"damaged record",
             std::to_string(damage - kDamageListedPerFile) + " more damaged records", path});
      }
    }
    std::map<uint64_t, std::pair<int, int>> journal_counts;  // bucket: given, logged again
    for (const auto& [serial, runs] : s.given) {
      journal_counts[bucket(hash(serial))].first += static_cast<int>(runs.size());
    }
    for (const auto& [serial, n] : s.module_logged) {
      journal_counts[bucket(hash(serial))].second += n;
    }
    std::sort(records.begin(), records.end());
    auto add = [&](uint64_t b, int in_report) {
      const auto counts = journal_counts.count(b) ? journal_counts[b] : std::pair<int, int>{0, 0};
      const int g = s.Givings(counts.first, counts.second, in_report);
      if (g > 0) all.push_back(b | static_cast<uint64_t>(std::min(g, 15)));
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
  std::sort(all.begin(), all.end());
  std::unordered_set<uint64_t> candidates;
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    int total = 0;
    while (j < all.size() && bucket(all[j]) == bucket(all[i])) total += all[j++] & 0xF;
    if (total >= 2) candidates.insert(bucket(all[i]));
    i = j;
  }
  std::vector<uint64_t>().swap(all);

  // Second pass, only for the serials a hash showed more than once: the serials themselves,
  // where each stands, and the count again without the hashes.
  struct Place {
    std::vector<std::string> journal, report;
    int in_report = 0;
  };
  std::map<std::string, int> total;
  std::map<std::string, std::vector<std::string>> where;
  if (!candidates.empty()) {
    for (const auto& [dir, s] : stations) {
      std::map<std::string, Place> places;
      for (const auto& [serial, runs] : s.given) {
        if (!candidates.count(bucket(hash(serial)))) continue;
        for (const int64_t id : runs) {
          places[serial].journal.push_back(dir + "/" + journal::kJournalFile + " run " +
                                           std::to_string(id));
        }
      }
      for (const std::string& path : s.reports) {
        std::string ignored;
        journal::ScanReport(
            path,
            [&](const journal::ReportRecord& r) {
              if (s.Own(r.serial) && candidates.count(bucket(hash(r.serial)))) {
                Place& p = places[r.serial];
                ++p.in_report;
                p.report.push_back(r.file + " record " + std::to_string(r.number));
              }
              return true;
            },
            [](const journal::ReportDamage&) {}, &ignored);
      }
      for (const auto& [serial, p] : places) {
        const auto logged = s.module_logged.find(serial);
        const int g = s.Givings(static_cast<int>(p.journal.size()),
                                logged != s.module_logged.end() ? logged->second : 0, p.in_report);
        if (g == 0) continue;
        total[serial] += g;
        auto& w = where[serial];
        w.insert(w.end(), p.journal.begin(), p.journal.end());
        w.insert(w.end(), p.report.begin(), p.report.end());
      }
    }
  }
  for (const auto& [serial, n] : total) {
    if (n < 2) continue;
    std::string text;
    for (const std::string& p : where[serial]) text += (text.empty() ? "" : "; ") + p;
    findings.rows.push_back({"serial given more than once", serial, text});
  }

  // Stations whose site and PC numbers write the same digits.
  std::map<std::string, std::vector<const Station*>> by_key;
  for (const auto& [dir, s] : stations) {
    for (const std::string& key : s.keys) by_key[key].push_back(&s);
  }
  for (const auto& [key, list] : by_key) {
    if (list.size() < 2) continue;
    std::string text;
    for (const Station* s : list) {
      std::string pair;
      for (const auto& [site, pc] : s->pairs) {
        if (std::to_string(site) + std::to_string(pc) == key) {
          pair = " (site " + std::to_string(site) + ", PC " + std::to_string(pc) + ")";
        }
      }
      text += (text.empty() ? "" : "; ") + s->dir + pair;
    }
    findings.rows.push_back({"stations write the same serials", "DV" + key + "...", text});
  }

  // What could not be read comes first: the findings below it are those of what could.
  findings.rows.insert(findings.rows.begin(), unreadable.rows.begin(), unreadable.rows.end());
  if (findings.rows.empty() && o.format == "table") {
    std::printf("%zu station%s, no finding\n", stations.size(), stations.size() == 1 ? "" : "s");
    return kFine;
  }
  Print(findings, o.format);
  if (!unreadable.rows.empty()) {
    std::fprintf(stderr, "brenvik-tool: %zu place%s could not be read: the audit is incomplete\n",
                 unreadable.rows.size(), unreadable.rows.size() == 1 ? "" : "s");
    return kIncomplete;
  }
  return findings.rows.empty() ? kFine : kFindings;
}

}  // namespace tool
