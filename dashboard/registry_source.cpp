// The dashboard over the factory registry: every station of the registry with its slots, read
// through a viewer's login, and the live state followed through LISTEN on its own connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dashboard/dashboard.h"
#include "registry/registry.h"

namespace dashboard {

namespace {

// Connections kept for the next requests; more are opened while many requests run at once.
constexpr size_t kKeptConnections = 8;
// How long the listener waits for a word before it looks whether it should stop.
constexpr int kListenSliceMs = 200;
// The listener's back-off while the server is away: from the first to the last, doubling.
constexpr auto kFirstBackOff = std::chrono::milliseconds(100);
constexpr auto kLastBackOff = std::chrono::seconds(5);

std::string StationId(int64_t id) { return std::to_string(id); }

// The registry's id of a Station::id; 0 when it is not one.
int64_t RegistryId(const std::string& id) {
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoll(id);
}

std::string NameOf(const registry::StationView& s) { return s.host + ":" + s.folder; }

// A slot's tile: what the station last said of it, else its latest run.
Tile TileOfLive(const registry::LiveView& v) {
  const journal::RunRecord* latest = v.latest ? &*v.latest : nullptr;
  if (!v.reported) return TileOf(latest);
  if (v.live.state == "working") {
    // The run under way has not reached the registry yet: no serial, no run id.
    journal::RunRecord working;
    working.outcome = "running";
    working.stage = v.live.stage;
    working.blocks_acknowledged = v.live.blocks;
    working.live_at = v.updated_at;
    Tile t = TileOf(&working);
    t.run_id = 0;
    return t;
  }
  if (v.live.last_outcome.empty()) {
    Tile t = TileOf(nullptr);
    t.at = v.updated_at;
    return t;
  }
  journal::RunRecord done;
  done.outcome = v.live.last_outcome;
  done.finished_at = v.updated_at;
  done.blocks_acknowledged = v.live.blocks;
  if (latest != nullptr) {
    done.id = latest->id;
    done.serial = latest->serial;
  }
  return TileOf(&done);
}

class RegistrySource : public Source {
 public:
  RegistrySource(std::string service, std::unique_ptr<registry::Registry> first,
                 std::unique_ptr<registry::Listener> listener)
      : service_(std::move(service)) {
    pool_.push_back(std::move(first));
    listener_ = std::thread([this, l = std::move(listener)]() mutable { Listen(std::move(l)); });
  }
  ~RegistrySource() override {
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    listener_.join();
  }

  std::vector<Station> Stations(std::string* error) override {
    std::vector<Station> out;
    for (registry::StationView& s : Read(error, [](registry::Registry&r, registry::Status*st) {
           return r.StationsAndSlots(st);
         })) {
      out.push_back(Station{StationId(s.id), NameOf(s), std::move(s.slots)});
    }
    return out;
  }

  std::vector<Run> Runs(const RunQuery& query, std::string* error) override {
    int64_t station = 0;
    if (!query.station.empty()) {
      station = RegistryId(query.station);
      if (station == 0) return {};
    }
    std::vector<Run> out;
    for (registry::RunView& v : Read(error, [&](registry::Registry&r, registry::Status*st) {
           return r.FindRuns(station, query.filter, st);
         })) {
      out.push_back(Run{std::move(v.run), StationId(v.station)});
    }
    return out;
  }

  std::vector<journal::PeriodFigures> Figures(const FiguresQuery& query,
                                              std::string* error) override {
    int64_t station = 0;
    if (!query.station.empty()) {
      station = RegistryId(query.station);
      if (station == 0) return {};
    }
    return Read(error, [&](registry::Registry& r, registry::Status* st) {
      return r.Figures(station, query.by, query.since, query.until, query.slot, st);
    });
  }

  std::vector<Tile> Live(std::string* error) override {
    const std::vector<Station> stations = Stations(error);
    if (!error->empty()) return {};
    std::vector<Tile> tiles;
    for (const registry::LiveView& v :
         Read(error, [](registry::Registry&r, registry::Status*st) { return r.Live(st); })) {
      Tile t = TileOfLive(v);
      t.station = StationId(v.station);
      t.slot = v.slot;
      for (const Station& s : stations) {
        if (s.id == t.station) t.station_name = s.name;
      }
      tiles.push_back(std::move(t));
    }
    return tiles;
  }

  int64_t ChangeMark() override { return mark_.load(); }

 private:
  // One read on a pooled connection. A connection the server ended is made again and the read
  // asked once more, so that a request after the server came back is answered.
  template <typename Read_>
  auto Read(std::string* error, Read_ read)
      -> decltype(read(std::declval<registry::Registry&>(), std::declval<registry::Status*>())) {
    registry::Status status;
    auto r = Acquire(&status);
    if (!r) {
      *error = status.message;
      return {};
    }
    auto out = read(*r, &status);
    if (status.code == registry::Code::kUnreachable) out = read(*r, &status);
    Release(std::move(r));
    if (!status.ok()) {
      *error = status.message;
      return {};
    }
    return out;
  }

  std::unique_ptr<registry::Registry> Acquire(registry::Status* status) {
    {
      std::lock_guard<std::mutex> lock(pool_mutex_);
      if (!pool_.empty()) {
        auto r = std::move(pool_.back());
        pool_.pop_back();
        return r;
      }
    }
    return registry::Registry::Connect(service_, status);
  }
  void Release(std::unique_ptr<registry::Registry> r) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (pool_.size() < kKeptConnections) pool_.push_back(std::move(r));
  }

  // Waits for the stop or `how_long`; true when stopping.
  bool Pause(std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return stop_.wait_for(lock, how_long, [this] { return stopping_; });
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stopping_;
  }

  // The change mark moves on every word on the channel, and whenever the listener lost or
  // found the server again (what was said meanwhile is unknown).
  void Listen(std::unique_ptr<registry::Listener> listener) {
    std::chrono::milliseconds back_off = kFirstBackOff;
    while (!Stopping()) {
      if (!listener) {
        registry::Status status;
        listener = registry::Listener::Open(service_, &status);
        if (!listener) {
          if (Pause(back_off)) return;
          back_off = std::min<std::chrono::milliseconds>(back_off * 2, kLastBackOff);
          continue;
        }
        back_off = kFirstBackOff;
        ++mark_;
      }
      int notified = 0;
      const registry::Status status = listener->Wait(kListenSliceMs, &notified);
      if (notified > 0) mark_ += notified;
      if (!status.ok()) {
        listener.reset();
        ++mark_;
      }
    }
  }

  const std::string service_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<registry::Registry>> pool_;
  std::atomic<int64_t> mark_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread listener_;
};

}  // namespace

std::unique_ptr<Source> OpenRegistrySource(const std::string& service, std::string* error) {
  registry::Status status;
  auto first = registry::Registry::Connect(service, &status);
  if (!first) {
    *error = status.message;
    return nullptr;
  }
  // The schema and the login's right to read it, asked once before anything is served; a
  // login that may change the registry is not one to serve it through.
  first->StationsAndSlots(&status);
  if (status.ok() && !first->ReadsOnly(&status) && status.ok()) {
    status = {registry::Code::kDenied, "registry: service " + service +
                                           ": this login may change the registry; serve it "
                                           "through a login of " +
                                           registry::kViewerRole + " only"};
  }
  if (!status.ok()) {
    *error = status.message;
    return nullptr;
  }
  // Listening before the source is handed out: no word on the channel is missed after this.
  auto listener = registry::Listener::Open(service, &status);
  if (!listener) {
    *error = status.message;
    return nullptr;
  }
  return std::make_unique<RegistrySource>(service, std::move(first), std::move(listener));
}

}  // namespace dashboard
