// audit: what only a look across stations sees (a serial given more than once, stations whose
// site and PC numbers write the same serials, damaged records) and the places that could not
// be read. Gathered into AuditFacts, judged by JudgeAudit (no files), printed from both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// Damaged records listed per report file; more are counted in one line.
inline constexpr size_t kDamageListedPerFile = 20;

struct AuditDamage {
  std::string file;
  size_t offset = 0;
  std::string what;
};

// The damage of one report file: the first kDamageListedPerFile records, and how many in all.
struct AuditFileDamage {
  std::string path;
  std::vector<AuditDamage> listed;
  size_t total = 0;
};

// Where one station shows a serial: the journal runs that gave it, the runs that logged it as a
// module's own serial again, and the report records that hold it.
struct AuditPlace {
  std::vector<int64_t> runs;
  int module_runs = 0;
  std::vector<std::pair<std::string, long long>> records;  // report file and record number
};

struct AuditStation {
  std::string dir;
  bool has_journal = false;                         // its journal could be read
  std::set<std::string> keys;                       // site and PC written together
  std::set<std::pair<long long, long long>> pairs;  // exact (site, PC) where known
  std::vector<AuditFileDamage> damage;              // per report file with damage
  // The serials that may stand more than once across the stations (the others are left out
  // while gathering) and where this station shows them.
  std::map<std::string, AuditPlace> serials;
};

struct AuditFacts {
  std::vector<std::pair<std::string, std::string>> unreadable;  // place and why
  std::vector<std::string> empty;      // folders given that hold no report file and no journal
  std::vector<AuditStation> stations;  // in folder order
};

struct AuditFinding {
  std::string finding, subject, where;
};

// A folder given that holds no report file and no journal: nothing to audit there.
inline constexpr const char* kNothingToAudit = "nothing to audit";

struct AuditVerdict {
  std::vector<AuditFinding> findings;  // what could not be read first, then what is empty
  size_t unreadable = 0;               // places that could not be read
  size_t empty = 0;                    // folders given with nothing to audit
  int status = 0;
};

// How many times a station gave a serial: its journal's count, or its report's records less
// those of a module run again when that is more (a run the journal lost, or one it never
// learnt the serial of). Without a journal the same serial twice in the station's own report
// may be one module run again and counts once.
int Givings(bool has_journal, int in_journal, int module_runs, int in_report);

AuditVerdict JudgeAudit(const AuditFacts& facts);

}  // namespace tool
