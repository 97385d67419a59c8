// The dashboard: the floor of stations live in a browser, a page per station and per module,
// and a JSON API under /api/v1, read-only, over one data source (a station's journal, or the
// factory's registry). Qt-free.
//
// Layers: a Source answers questions about stations, runs and live state; the App turns a
// request (already parsed) into a reply (status, type, body) and never touches a socket; the
// server (Serve) speaks HTTP, streams the live state and guards the door (address, token,
// sizes, timeouts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace dashboard {

// A station and its slots ("" is the slot of a single station).
struct Station {
  std::string id;    // stable, URL-safe
  std::string name;  // as shown
  std::vector<std::string> slots;
};

// The state of one slot as its window shows it.
struct Tile {
  std::string station;  // Station::id
  std::string station_name;
  std::string slot;
  std::string status;  // READY, WORKING, or the last outcome (MODULE OK, RESET NOK, ...)
  std::string colour;  // the window's colour of that status: blue, red, green (grey: none)
  std::string stage;   // while WORKING: reset, identity, record, download
  int64_t blocks_acknowledged = 0;
  int64_t blocks_total = 0;  // 0: not known
  std::string serial;        // of the last or current run
  std::string at;            // when the status was last said
  int64_t run_id = 0;
};

// A run and the station it ran on.
struct Run : journal::RunRecord {
  std::string station;  // Station::id
};

// Which runs, as the API and the pages take them.
struct RunQuery {
  std::string station;  // empty: every station
  journal::RunFilter filter;
};

// Figures of the periods of a range, for one station (and slot) or all.
struct FiguresQuery {
  std::string station;
  journal::RunFilter slot;  // any_slot / slot
  std::string by = "hour";  // hour or day
  std::string since, until;
};

// Where the dashboard's data come from. Every call may run on any thread at once.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<Station> Stations(std::string* error) = 0;
  virtual std::vector<Run> Runs(const RunQuery& query, std::string* error) = 0;
  virtual std::vector<journal::PeriodFigures> Figures(const FiguresQuery& query,
                                                      std::string* error) = 0;
  virtual std::vector<Tile> Live(std::string* error) = 0;
  // A number that changes whenever the data may have changed (the live stream's cue).
  virtual int64_t ChangeMark() = 0;
};

// A station's journal, opened read-only (a few connections, one per concurrent request).
std::unique_ptr<Source> OpenJournalSource(const std::string& path, std::string* error);

// The factory registry through a libpq service name (a viewer's login: it only reads): every
// station of the registry, identified by the registry's station id. Its change mark follows
// LISTEN on the registry's live channel, on a connection of its own made again with back-off
// while the server is away. Nothing and why when the service cannot be reached or read.
std::unique_ptr<Source> OpenRegistrySource(const std::string& service, std::string* error);

// The status shown for a run, and its colour, as the window shows them.
Tile TileOf(const journal::RunRecord* latest);

// Text made safe for HTML (element content and quoted attributes).
std::string Escape(const std::string& text);
// Text made safe as one component of a URL or a query value.
std::string UrlEncode(const std::string& text);
// A CSV cell (quoted when it must be; a leading = + - @ is kept from spreadsheets' formulas).
std::string CsvCell(const std::string& text);

// A request as the App sees it: the path decoded once, the raw target as sent, the query's
// values decoded.
struct Request {
  std::string method = "GET";
  std::string path;
  std::string target;
  std::multimap<std::string, std::string> params;
};

struct Reply {
  int status = 200;
  std::string type = "text/html; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;
};

// The pages and the API. Static files come from `static_dir`.
class App {
 public:
  App(Source* source, std::string static_dir, std::function<int64_t()> now = {});
  Reply Handle(const Request& request) const;
  // The live state as the stream sends it (the floor's tiles and the shift's figures).
  std::string LiveJson(std::string* error) const;
  Source* source() const { return source_; }

 private:
  Reply Api(const Request& request) const;
  Reply Page(const Request& request) const;
  Reply Static(const Request& request) const;
  int64_t Now() const;
  Source* source_;
  std::string static_dir_;
  std::function<int64_t()> now_;
};

// A JSON error reply: {"status": N, "message": "..."}.
Reply JsonError(int status, const std::string& message);

struct ServeOptions {
  std::string journal = journal::kJournalFile;
  std::string registry;  // a libpq service name: the registry instead of the journal
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string token_file;
  // How long a sign-in's cookie is honoured (its session lives in the server's memory only).
  std::chrono::seconds session_lifetime = std::chrono::hours(12);
  std::string static_dir;  // empty: beside the program (../share/brenvik/dashboard)
  int max_live = 64;       // live streams held at once; more are refused with 503
  // Told the port once it is bound (tests); the first line on standard output says it too.
  std::function<void(int port)> on_listening;
};

// Whether an address is this machine's loopback (served without a token).
bool IsLoopback(const std::string& address);

// The token of a token file: its first line, trimmed; nothing and why when the file is not a
// regular file, is empty, or too short to guard anything.
std::optional<std::string> ReadToken(const std::string& path, std::string* error);

// Runs the server until `stop` turns true (checked a few times a second) or it fails. Prints
// "listening on http://ADDR:PORT/" as its first line once the port is bound. The exit status.
int Serve(const ServeOptions& options, Source* source, const std::atomic<bool>* stop = nullptr);

}  // namespace dashboard
