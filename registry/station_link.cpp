#include "registry/station_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "files/files.h"
#include "production/production.h"

namespace registry::link {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The worker's back-off after a failure: doubled up to the longest.
constexpr milliseconds kFirstBackoff{250};
constexpr milliseconds kLongestBackoff{30000};
// How often an idle worker looks at the outbox (rows written late, after a full disk, say).
constexpr milliseconds kIdlePoll{5000};
// Progress of a download is sent at most this often.
constexpr milliseconds kProgressEvery{500};
// Live states waiting for the worker, at most.
constexpr size_t kLiveQueued = 64;
// Rows read from the outbox per pass.
constexpr size_t kOutboxBatch = 500;
// Serials given back after a reservation, remembered for the next run asking again.
constexpr size_t kGivenBackKept = 1000;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A libpq service name: what a [name] line of pg_service.conf can hold without surprises.
bool PlausibleService(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

std::string WorkingFolder() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

// A queued reservation is tried again until the registry answers it: a row never goes on
// without its reservation (an error the engineer must mend stalls the outbox, said each time).
bool Retry(Code code) { return code != Code::kOk && code != Code::kRefused; }

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

// The registry's word for the identity's state a run left.
const char* SettledState(const std::string& identity_state) {
  if (identity_state == "stored") return kStored;
  if (identity_state == "not stored") return kNotStored;
  return kUnknown;  // unknown, or pending in a run cut short
}

// The process-wide link: the window's connection (claim, reservations) and the worker's
// (everything else).
class Link {
 public:
  Link(Settings settings, int64_t site, int64_t pc)
      : settings_(std::move(settings)),
        site_(site),
        pc_(pc),
        host_(HostName()),
        folder_(WorkingFolder()),
        journal_path_(folder_ + "/" + journal::kJournalFile) {}

  ~Link() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // The claim at start-up, on the window's connection.
  std::optional<StartupRefusal> Claim() {
    const auto start = Clock::now();
    Status s;
    window_ = Registry::Connect(settings_.service, &s);
    std::optional<StartupRefusal> refusal;
    if (window_) {
      const ClaimResult claim = window_->ClaimStation(site_, pc_, host_, folder_);
      s = claim.status;
      if (claim.status.ok()) {
        std::lock_guard<std::mutex> hold(mutex_);
        station_ = claim.station;
        claimed_site_ = site_;
        claimed_pc_ = pc_;
      } else if (claim.status.code == Code::kRefused) {
        refusal = StartupRefusal{
            HeldBox(site_, pc_, claim.holder_host, claim.holder_folder),
            "registry: pair held by " + claim.holder_host + ":" + claim.holder_folder};
      }
    }
    NoteWindowWait(start);
    if (!s.ok() && !refusal) {
      std::fprintf(stderr, "brenvik: %s; claimed when it answers\n", s.message.c_str());
      std::lock_guard<std::mutex> hold(mutex_);
      registry_down_ = true;
    }
    if (!refusal) worker_ = std::thread([this] { Work(); });
    return refusal;
  }

  void RunBegun(const std::string& slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    run_state_ = RunState::kNone;
    run_serial_.clear();
    slot_ = slot;
    last_progress_ = {};
    SetLive("working", "reset", 0, "");
  }

  std::optional<Refusal> Reserve(const std::string& serial, int64_t run, int64_t site, int64_t pc) {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    SetLive("working", "identity", 0, "");
    run_serial_ = serial;
    // The same serial given back after an earlier reservation is asked for under that run.
    const auto back = given_back_.find(serial);
    // A run the journal could not number yet is named by the time instead: the registry grants
    // a reservation again only to the same run, and "0" would be every such run.
    if (run <= 0) {
      run = -std::chrono::duration_cast<milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    }
    const int64_t asked_run = back != given_back_.end() ? back->second : run;
    if (!held_by_.empty()) {
      // The worker's claim was refused: another station holds this pair.
      const std::string box = HeldBox(site, pc, held_by_host_, held_by_folder_);
      ++figures_.refused;
      return Refusal{"registry", "registry: pair held by " + held_by_, box, false};
    }
    // Offline=continue while the registry is known to be away: queued without a wait.
    if (!settings_.stop_when_offline && registry_down_) {
      run_state_ = RunState::kQueued;
      asked_run_ = asked_run;
      ++figures_.queued;
      return std::nullopt;
    }
    int64_t station = station_;
    const bool same_pair = claimed_site_ == site && claimed_pc_ == pc;
    lock.unlock();

    Status status;
    ReserveResult result;
    // A connection the server ended while idle fails at once: one more try on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto tried = Clock::now();
      if (!window_) window_ = Registry::Connect(settings_.service, &status);
      if (window_ && (station == 0 || !same_pair)) {
        const ClaimResult claim = window_->ClaimStation(site, pc, host_, folder_);
        status = claim.status;
        if (claim.status.code == Code::kRefused) {
          NoteWindowWait(start);
          std::lock_guard<std::mutex> hold(mutex_);
          ++figures_.refused;
          return Refusal{"registry", claim.status.message,
                         HeldBox(site, pc, claim.holder_host, claim.holder_folder), false};
        }
        if (claim.status.ok()) {
          station = claim.station;
          std::lock_guard<std::mutex> hold(mutex_);
          station_ = station;
          claimed_site_ = site;
          claimed_pc_ = pc;
        }
      }
      if (window_ && station != 0) {
        result = window_->ReserveSerial(station, serial, slot_, asked_run);
        status = result.status;
      }
      if (!(status.code == Code::kUnreachable && MsSince(tried) < 200)) break;
    }
    NoteWindowWait(start);

    lock.lock();
    if (status.ok()) {
      run_state_ = RunState::kReserved;
      asked_run_ = asked_run;
      registry_down_ = false;
      ++figures_.reserved;
      return std::nullopt;
    }
    if (status.code == Code::kRefused) {
      ++figures_.refused;
      const Given& g = result.given;
      return Refusal{"registry", status.message,
                     "The serial " + serial + " was already given by the station " + g.host +
                         " in " + g.folder + (g.slot.empty() ? "" : " (slot " + g.slot + ")") +
                         " on " + g.at +
                         ", the factory registry says. Its number stays used up. Call the "
                         "engineer. The module was not touched.",
                     true};
    }
    // Away, too slow, or it could not be asked. A reservation that may have gone through
    // before its answer was lost is asked for again under the same run.
    registry_down_ = true;
    if (settings_.stop_when_offline) {
      RememberGivenBack(serial, asked_run);
      ++figures_.offline_refused;
      return Refusal{"registry", status.message,
                     "Registry unreachable (" +
                         status.message.substr(0, status.message.find('\n')) +
                         "). With Offline=stop no serial is written without the factory "
                         "registry: the number was given back. The module was not touched. "
                         "Call the engineer.",
                     false};
    }
    run_state_ = RunState::kQueued;
    asked_run_ = asked_run;
    ++figures_.queued;
    return std::nullopt;
  }

  std::string OutboxState() {
    std::lock_guard<std::mutex> hold(mutex_);
    return StateOfRun();
  }

  std::string RunFinished(const journal::RunRecord& row) {
    std::string state;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      state = StateOfRun();
      // The row's serial is cleared when it was given back: the link's own is used.
      if (run_state_ == RunState::kQueued) queued_runs_[run_serial_] = asked_run_;
      if (run_state_ != RunState::kNone && row.identity_state == "not stored") {
        RememberGivenBack(run_serial_, asked_run_);
        // The row no longer names the serial it gave back: settled from here, before the
        // outbox (a later run of the same serial settles after it).
        if (run_state_ == RunState::kReserved) given_back_settles_.push_back(run_serial_);
      }
      run_state_ = RunState::kNone;
      SetLive("idle", "", row.blocks_acknowledged, row.outcome);
      kick_ = true;
    }
    wake_.notify_all();
    return state;
  }

  void Progress(int64_t blocks) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const auto now = Clock::now();
      if (live_.stage == "download" && now - last_progress_ < kProgressEvery) return;
      last_progress_ = now;
      SetLive("working", "download", blocks, "");
    }
    wake_.notify_all();
  }

  bool Drain(milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t asked = ++drain_asked_;
    kick_ = true;
    backoff_ = kFirstBackoff;
    wake_.notify_all();
    return drained_.wait_for(lock, within, [&] { return drain_done_ >= asked || stop_; }) && !stop_;
  }

  Figures CurrentFigures() {
    std::lock_guard<std::mutex> hold(mutex_);
    return figures_;
  }

 private:
  enum class RunState { kNone, kReserved, kQueued };

  std::string StateOfRun() const {
    switch (run_state_) {
      case RunState::kReserved:
        return "settle";
      case RunState::kQueued:
        return "reserve";
      case RunState::kNone:
        break;
    }
    return "ship";
  }

  static std::string HeldBox(int64_t site, int64_t pc, const std::string& host,
                             const std::string& folder) {
    return "The factory registry says that ProdSite " + std::to_string(site) + " with PCnumber " +
           std::to_string(pc) + " belongs to the station " + host + " in " + folder +
           ". Two stations must not give the same serials: call the engineer.";
  }

  void NoteWindowWait(Clock::time_point start) {
    const int64_t waited = MsSince(start);
    std::lock_guard<std::mutex> hold(mutex_);
    figures_.longest_window_ms = std::max(figures_.longest_window_ms, waited);
  }

  void RememberGivenBack(const std::string& serial, int64_t run) {
    if (serial.empty()) return;
    if (given_back_.size() >= kGivenBackKept) given_back_.clear();
    given_back_[serial] = run;
  }

  // Under mutex_.
  void SetLive(const std::string& state, const std::string& stage, int64_t blocks,
               const std::string& outcome) {
    live_.slot = slot_;
    live_.state = state;
    live_.stage = stage;
    live_.blocks = blocks;
    if (!outcome.empty()) live_.last_outcome = outcome;
    // Every stage change is sent in order; a worker that cannot keep up drops the oldest.
    if (live_queue_.size() >= kLiveQueued) live_queue_.pop_front();
    live_queue_.push_back(live_);
    live_pending_ = true;
    wake_.notify_all();
  }

  // ---- the worker ----

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      const uint64_t drain_asked = drain_asked_;
      kick_ = false;
      lock.unlock();
      const bool clean = Pass();
      lock.lock();
      if (clean) {
        registry_down_ = false;
        backoff_ = kFirstBackoff;
        if (drain_done_ < drain_asked) drain_done_ = drain_asked;
        drained_.notify_all();
      }
      const auto deadline = Clock::now() + (clean ? kIdlePoll : backoff_);
      if (!clean) backoff_ = std::min(backoff_ * 2, kLongestBackoff);
      // A new live state is sent at once; the outbox waits for its turn.
      while (wake_.wait_until(lock, deadline, [&] { return stop_ || kick_ || live_pending_; })) {
        if (stop_ || kick_) break;
        lock.unlock();
        SendLive();
        lock.lock();
      }
    }
  }

  // One pass: the claim, the live state, the outbox. True when nothing is left and nothing
  // failed.
  bool Pass() {
    if (!worker_registry_) {
      Status s;
      worker_registry_ = Registry::Connect(settings_.service, &s);
      if (!worker_registry_) return false;
    }
    if (!ClaimForWorker()) return false;
    SendLive();
    return SettleGivenBack() && ShipOutbox();
  }

  // Serials given back after a write the module did not take: "not stored".
  bool SettleGivenBack() {
    for (;;) {
      std::string serial;
      int64_t station;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (given_back_settles_.empty()) return true;
        serial = given_back_settles_.front();
        station = worker_station_;
      }
      const Status s = worker_registry_->SettleSerial(station, serial, kNotStored);
      if (!s.ok() && s.code != Code::kDenied) return false;
      std::lock_guard<std::mutex> hold(mutex_);
      given_back_settles_.pop_front();
      if (s.ok()) ++figures_.settled;
    }
  }

  // The registry answered the worker: the window asks it again.
  void Reached() {
    std::lock_guard<std::mutex> hold(mutex_);
    registry_down_ = false;
  }

  bool ClaimForWorker() {
    int64_t site, pc;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (worker_station_ != 0 && worker_site_ == claimed_site_ && worker_pc_ == claimed_pc_) {
        return true;
      }
      site = station_ != 0 ? claimed_site_ : site_;
      pc = station_ != 0 ? claimed_pc_ : pc_;
    }
    const ClaimResult claim = worker_registry_->ClaimStation(site, pc, host_, folder_);
    std::lock_guard<std::mutex> hold(mutex_);
    if (claim.status.code == Code::kRefused) {
      held_by_ = claim.holder_host + ":" + claim.holder_folder;
      held_by_host_ = claim.holder_host;
      held_by_folder_ = claim.holder_folder;
      return false;
    }
    if (!claim.status.ok()) return false;
    worker_station_ = claim.station;
    worker_site_ = site;
    worker_pc_ = pc;
    if (station_ == 0) {
      station_ = claim.station;
      claimed_site_ = site;
      claimed_pc_ = pc;
    }
    return true;
  }

  void SendLive() {
    std::deque<LiveState> queue;
    int64_t station;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      live_pending_ = false;
      // Not claimed yet: kept for the pass that claims.
      if (!worker_registry_ || worker_station_ == 0) return;
      queue.swap(live_queue_);
      station = worker_station_;
    }
    // A live state that does not arrive is not sent again: the next one replaces it.
    for (const LiveState& live : queue) {
      if (!worker_registry_->ReportLive(station, live).ok()) return;
      std::lock_guard<std::mutex> hold(mutex_);
      ++figures_.live_sent;
    }
  }

  journal::Journal* OutboxJournal() {
    struct stat st {};
    if (::lstat(journal_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      journal_.reset();
      return nullptr;
    }
    if (journal_ && st.st_ino == journal_inode_ && st.st_dev == journal_device_) {
      return journal_.get();
    }
    std::string error;
    journal_ = journal::Journal::Open(journal_path_, &error);
    if (!journal_) {
      std::fprintf(stderr, "brenvik: registry outbox: %s\n", error.c_str());
      return nullptr;
    }
    journal_inode_ = st.st_ino;
    journal_device_ = st.st_dev;
    return journal_.get();
  }

  bool Move(journal::Journal* j, const journal::RunRecord& row, const char* to) {
    std::string error;
    if (!j->SetRegistryState(row.id, row.registry, to, &error) && !error.empty()) {
      std::fprintf(stderr, "brenvik: registry outbox: %s\n", error.c_str());
      return false;
    }
    return true;
  }

  bool ShipOutbox() {
    journal::Journal* j = OutboxJournal();
    if (j == nullptr) return false;
    int64_t station;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      station = worker_station_;
    }
    for (;;) {
      std::string error;
      std::vector<journal::RunRecord> rows = j->RegistryOutbox(kOutboxBatch, &error);
      if (!error.empty()) {
        std::fprintf(stderr, "brenvik: registry outbox: %s\n", error.c_str());
        return false;
      }
      if (rows.empty()) return true;
      // Reservations and settlements one by one, in the runs' order.
      std::vector<journal::RunRecord> to_ship;
      for (journal::RunRecord& row : rows) {
        if (row.registry == "reserve") {
          if (!ReserveQueued(j, station, row)) return false;
        }
        if (row.registry == "settle") {
          if (!Settle(j, station, row)) return false;
        }
        if (row.registry == "ship") to_ship.push_back(row);
      }
      if (!ShipRows(j, station, to_ship)) return false;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (stop_) return false;
      }
      if (rows.size() < kOutboxBatch) return true;
    }
  }

  bool ReserveQueued(journal::Journal* j, int64_t station, journal::RunRecord& row) {
    if (row.serial.empty() || row.serial_source != "new") {
      // Nothing was written under the queued reservation (the run ended before).
      if (!Move(j, row, "ship")) return false;
      row.registry = "ship";
      return true;
    }
    int64_t asked_run = row.id;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const auto queued = queued_runs_.find(row.serial);
      if (queued != queued_runs_.end()) asked_run = queued->second;
    }
    const ReserveResult r =
        worker_registry_->ReserveSerial(station, row.serial, row.slot, asked_run, true);
    if (Retry(r.status.code)) {
      std::fprintf(stderr, "brenvik: registry outbox: run %lld: %s\n",
                   static_cast<long long>(row.id), r.status.message.c_str());
      return false;
    }
    Reached();
    const char* next = r.status.ok() ? "settle" : "ship";
    if (!Move(j, row, next)) return false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queued_runs_.erase(row.serial);
      if (r.status.ok()) ++figures_.queued_reserved;
      if (r.status.code == Code::kRefused) ++figures_.queued_refused;
    }
    if (r.status.code == Code::kRefused) {
      // The registry recorded it as an incident: `registry status` and `audit` name it.
      std::fprintf(stderr, "brenvik: %s (reserved after the run)\n", r.status.message.c_str());
    }
    row.registry = next;
    return true;
  }

  bool Settle(journal::Journal* j, int64_t station, journal::RunRecord& row) {
    if (!row.serial.empty() && !row.identity_state.empty()) {
      const Status s =
          worker_registry_->SettleSerial(station, row.serial, SettledState(row.identity_state));
      // Denied: the serial is not this station's reservation (nothing to settle).
      if (!s.ok() && s.code != Code::kDenied) {
        std::fprintf(stderr, "brenvik: registry outbox: run %lld: %s\n",
                     static_cast<long long>(row.id), s.message.c_str());
        return false;
      }
      if (s.ok()) {
        Reached();
        std::lock_guard<std::mutex> hold(mutex_);
        ++figures_.settled;
      }
    }
    if (!Move(j, row, "ship")) return false;
    row.registry = "ship";
    return true;
  }

  bool ShipRows(journal::Journal* j, int64_t station, const std::vector<journal::RunRecord>& rows) {
    if (rows.empty()) return true;
    std::vector<RunRow> shipped_rows;
    shipped_rows.reserve(rows.size());
    for (const auto& r : rows) shipped_rows.push_back(RowOf(r));
    size_t shipped = 0;
    const Status s = worker_registry_->ShipRuns(station, shipped_rows, &shipped);
    if (shipped > 0) Reached();
    std::string error;
    bool batch = j->BeginBatch(&error);
    for (size_t i = 0; i < shipped; ++i) Move(j, rows[i], "shipped");
    if (batch) batch = j->CommitBatch(&error);
    if (!batch) std::fprintf(stderr, "brenvik: registry outbox: %s\n", error.c_str());
    {
      std::lock_guard<std::mutex> hold(mutex_);
      figures_.shipped += static_cast<int64_t>(shipped);
    }
    return s.ok() && batch;
  }

  const Settings settings_;
  const int64_t site_, pc_;
  const std::string host_, folder_, journal_path_;

  // The window's connection: used by the window's thread only.
  std::unique_ptr<Registry> window_;
  // The worker's connection and journal: used by the worker only.
  std::unique_ptr<Registry> worker_registry_;
  std::unique_ptr<journal::Journal> journal_;
  ino_t journal_inode_ = 0;
  dev_t journal_device_ = 0;

  // Everything below under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  bool stop_ = false, kick_ = false;
  int64_t station_ = 0, claimed_site_ = -1, claimed_pc_ = -1;
  int64_t worker_station_ = 0, worker_site_ = -1, worker_pc_ = -1;
  std::string held_by_, held_by_host_, held_by_folder_;
  bool registry_down_ = false;
  RunState run_state_ = RunState::kNone;
  int64_t asked_run_ = 0;  // the run the current run's serial was reserved or queued under
  std::string run_serial_;
  std::string slot_;
  std::map<std::string, int64_t> given_back_;   // serial -> the run it was reserved under
  std::map<std::string, int64_t> queued_runs_;  // serial -> the run its queued reservation names
  std::deque<std::string> given_back_settles_;
  LiveState live_;  // the latest
  std::deque<LiveState> live_queue_;
  bool live_pending_ = false;
  Clock::time_point last_progress_{};
  milliseconds backoff_ = kFirstBackoff;
  uint64_t drain_asked_ = 0, drain_done_ = 0;
  Figures figures_;

  std::thread worker_;  // last: started once everything above is built
};

std::unique_ptr<Link> g_link;

}  // namespace

Settings ReadSettings(const char* settings_file) {
  Settings out;
  constexpr const char* kMissing = "\x01";
  char value[256];
  auto get = [&](const char* key, std::string* text) {
    files::GetPrivateProfileString(kSection, key, kMissing, value, sizeof value, settings_file);
    if (std::string(value) == kMissing) return false;
    *text = value;
    return true;
  };
  std::string service, offline, password;
  const bool has_service = get("Service", &service);
  const bool has_offline = get("Offline", &offline);
  const bool has_password = get("Password", &password);
  if (!has_service && !has_offline && !has_password) return out;
  out.configured = true;
  if (has_password || Lower(service).find("password") != std::string::npos) {
    out.refusal =
        "The settings file holds a password for the factory registry. Passwords belong in the "
        ".pgpass file of the station's user, never in the settings file: remove it from "
        "[REGISTRY]. Call the engineer.";
    return out;
  }
  if (!has_service || !PlausibleService(service)) {
    out.refusal =
        "The [REGISTRY] section of the settings file names no usable service: Service= takes "
        "the name of a section of pg_service.conf (letters, digits, '_', '-', '.'). Call the "
        "engineer.";
    return out;
  }
  out.service = service;
  const std::string mode = Lower(offline);
  if (has_offline && mode != "continue" && mode != "stop") {
    out.refusal = "The [REGISTRY] section of the settings file says Offline=" + offline +
                  ": it takes continue or stop. Call the engineer.";
    return out;
  }
  out.stop_when_offline = mode == "stop";
  return out;
}

std::optional<StartupRefusal> StartUp(const char* settings_file) {
  g_link.reset();
  const Settings settings = ReadSettings(settings_file);
  if (!settings.configured) return std::nullopt;
  if (!settings.refusal.empty()) return StartupRefusal{settings.refusal, "registry settings"};
  const int32_t site =
      files::GetPrivateProfileInt(production::kInfoSection, production::kSiteKey, 0, settings_file);
  const int32_t pc =
      files::GetPrivateProfileInt(production::kInfoSection, production::kPcKey, 0, settings_file);
  auto link = std::make_unique<Link>(settings, site, pc);
  auto refusal = link->Claim();
  if (!refusal) g_link = std::move(link);
  return refusal;
}

bool Active() { return g_link != nullptr; }

void Shutdown() { g_link.reset(); }

void RunBegun(const std::string& slot) {
  if (g_link) g_link->RunBegun(slot);
}

std::optional<Refusal> Reserve(const std::string& serial, int64_t run, int64_t site, int64_t pc) {
  if (!g_link) return std::nullopt;
  return g_link->Reserve(serial, run, site, pc);
}

std::string OutboxState() { return g_link ? g_link->OutboxState() : ""; }

std::string RunFinished(const journal::RunRecord& row) {
  return g_link ? g_link->RunFinished(row) : "";
}

void Progress(int64_t blocks) {
  if (g_link) g_link->Progress(blocks);
}

bool Drain(std::chrono::milliseconds within) { return g_link && g_link->Drain(within); }

Figures CurrentFigures() { return g_link ? g_link->CurrentFigures() : Figures{}; }

RunRow RowOf(const journal::RunRecord& r) {
  RunRow row;
  row.journal_id = r.id;
  row.started_at = r.started_at;
  row.finished_at = r.finished_at;
  row.duration_ms = r.duration_ms;
  row.outcome = r.outcome;
  row.failed_stage = r.failed_stage;
  row.driver_result = r.driver_result;
  row.site = r.site;
  row.pc = r.pc;
  row.serial = r.serial;
  row.serial_source = r.serial_source;
  row.counter_before = r.counter_before;
  row.counter_after = r.counter_after;
  row.report_written = r.report_written;
  row.identity_written = r.identity_written;
  row.image_path = r.image_path;
  row.image_bytes = r.image_bytes;
  row.image_sha256 = r.image_sha256;
  row.blocks_acknowledged = r.blocks_acknowledged;
  row.reset_ms = r.reset_ms;
  row.identity_ms = r.identity_ms;
  row.download_ms = r.download_ms;
  row.slot = r.slot;
  row.pid = r.pid;
  return row;
}

}  // namespace registry::link
