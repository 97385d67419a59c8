// The dashboard over one station's journal: one station, its slots, read-only connections.
#include <filesystem>
#include <mutex>

#include "dashboard/dashboard.h"

namespace dashboard {

namespace {

// Connections kept for the next requests; more are opened while many requests run at once.
constexpr size_t kKeptConnections = 8;

// Presents the journal as one station whose id is always "local". Each request borrows a read-only
// connection from `pool_` and hands it back. `ChangeMark` uses only the separate `mark_`
// connection, guarded by its own mutex, so it never waits on the pool.
class JournalSource : public Source {
 public:
  // `first` is the connection that `OpenJournalSource` opened to check the path. It becomes the
  // change-mark connection and is never lent to a request.
  JournalSource(std::string path, std::string name, std::unique_ptr<journal::Journal> first)
      : path_(std::move(path)), name_(std::move(name)), mark_(std::move(first)) {}

  std::vector<Station> Stations(std::string* error) override {
    auto j = Acquire(error);
    if (!j) return {};
    Station s{"local", name_, j->Slots(error)};
    Release(std::move(j));
    return {s};
  }

  std::vector<Run> Runs(const RunQuery& query, std::string* error) override {
    // An empty station means every station. Any id other than "local" gets no runs and leaves
    // `error` untouched.
    if (!query.station.empty() && query.station != "local") return {};
    auto j = Acquire(error);
    if (!j) return {};
    std::vector<Run> runs;
    // Each journal record is moved into a `Run` tagged "local", the same id that `Stations` and
    // `Live` give.
    for (journal::RunRecord& r : j->FindRuns(query.filter, error)) {
      runs.push_back(Run{std::move(r), "local"});
    }
    Release(std::move(j));
    return runs;
  }

  std::vector<journal::PeriodFigures> Figures(const FiguresQuery& query,
                                              std::string* error) override {
    if (!query.station.empty() && query.station != "local") return {};
    auto j = Acquire(error);
    if (!j) return {};
    auto figures = j->Figures(query.by, query.since, query.until, query.slot, error);
    Release(std::move(j));
    return figures;
  }

  std::vector<Tile> Live(std::string* error) override {
    auto j = Acquire(error);
    if (!j) return {};
    std::vector<Tile> tiles;
    // One tile per slot of the journal, built from that slot's latest run. A slot with no run yet
    // becomes `TileOf(nullptr)`, that is READY in blue.
    for (const std::string& slot : j->Slots(error)) {
      const auto latest = j->LatestRun(slot, error);
      Tile t = TileOf(latest ? &*latest : nullptr);
      t.station = "local";
      t.station_name = name_;
      t.slot = slot;
      tiles.push_back(t);
    }
    Release(std::move(j));
    return tiles;
  }

  // The lock is needed because `mark_` is one connection shared by every thread that asks.
  int64_t ChangeMark() override {
    std::lock_guard<std::mutex> lock(mark_mutex_);
    return mark_->DataVersion();
  }

 private:
  // The most recently returned connection is reused first. Only when the pool is empty is a new
  // read-only connection opened; a failed open returns null, and callers then answer empty.
  std::unique_ptr<journal::Journal> Acquire(std::string* error) {
    {
      std::lock_guard<std::mutex> lock(pool_mutex_);
      if (!pool_.empty()) {
        auto j = std::move(pool_.back());
        pool_.pop_back();
        return j;
      }
    }
    return journal::Journal::OpenForReading(path_, error);
  }
  // At most `kKeptConnections` are kept; a connection returned beyond that is destroyed here.
  void Release(std::unique_ptr<journal::Journal> j) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (pool_.size() < kKeptConnections) pool_.push_back(std::move(j));
  }

  const std::string path_;
  const std::string name_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<journal::Journal>> pool_;
  std::mutex mark_mutex_;
  std::unique_ptr<journal::Journal> mark_;
};

}  // namespace

// The journal is opened once up front, so a bad path fails before anything is served. The
// station's name is the journal's directory: "/srv/line3/journal.db" gives "line3". "station" is
// used when `absolute` fails or the parent has no name, as for "/journal.db".
std::unique_ptr<Source> OpenJournalSource(const std::string& path, std::string* error) {
  auto first = journal::Journal::OpenForReading(path, error);
  if (!first) return nullptr;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string name = absolute.parent_path().filename().string();
  if (ec || name.empty()) name = "station";
  return std::make_unique<JournalSource>(path, name, std::move(first));
}

// With no run the tile is READY in blue, with no serial, run id or time. "running" becomes WORKING
// with its stage and block counts. Any other outcome is shown as its own text: green for MODULE
// OK, red for the three NOK outcomes, grey for anything else. The time falls back to `started_at`
// when the later stamp is empty.
Tile TileOf(const journal::RunRecord* r) {
  Tile t;
  if (r == nullptr) {
    t.status = "READY";
    t.colour = "blue";
    return t;
  }
  t.run_id = r->id;
  t.serial = r->serial;
  if (r->outcome == "running") {
    t.status = "WORKING";
    t.colour = "blue";
    t.stage = r->stage;
    t.blocks_acknowledged = r->blocks_acknowledged;
    t.blocks_total = r->blocks_total;
    t.at = r->live_at.empty() ? r->started_at : r->live_at;
    return t;
  }
  t.status = r->outcome;
  t.at = r->finished_at.empty() ? r->started_at : r->finished_at;
  t.blocks_acknowledged = r->blocks_acknowledged;
  t.blocks_total = r->blocks_total;
  if (r->outcome == "MODULE OK") {
    t.colour = "green";
  } else if (r->outcome == "RESET NOK" || r->outcome == "WRITE NOK" || r->outcome == "UPDATE NOK") {
    t.colour = "red";
  } else {
    t.colour = "grey";  // interrupted: the window showed nothing more
  }
  return t;
}

}  // namespace dashboard
