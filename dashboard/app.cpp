// The App: requests to replies. Every parameter is checked before it reaches the source; a bad
// one is a 400 with a JSON body under /api and a plain page elsewhere.
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "dashboard/dashboard.h"
#include "dashboard/pages.h"
#include "files/files.h"

namespace dashboard {

using nlohmann::json;

namespace {

// Page size for a runs query that gives no limit.
constexpr int kDefaultLimit = 50;
// Upper bound for the limit parameter, and the fixed size of a serial lookup, which has no paging.
constexpr int kLargestLimit = 500;
// Size cap passed to the file reader for anything served under /static/.
constexpr size_t kLargestStaticFile = 256 * 1024;
// Length cap, in bytes rather than characters, for every parameter value and for a serial taken
// from the path.
constexpr size_t kLongestValue = 64;

// The only outcome values a runs filter accepts. The error text in RunQueryOf spells the same list
// out by hand, so the two must change together.
const char* const kOutcomes[] = {"MODULE OK",  "RESET NOK",   "WRITE NOK",
                                 "UPDATE NOK", "interrupted", "running"};

// A parameter that cannot be used: its status and why.
struct BadParameter {
  // 400 for a malformed value, 404 for a station the source does not list, 503 when the source
  // could not list its stations.
  int status;
  std::string message;
};

// Compact output. Bytes that are not valid UTF-8 are replaced with U+FFFD instead of making dump
// throw, so a stray byte in a journal field cannot fail a reply.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The one value of a parameter (nothing when absent); a parameter given twice or too long is
// refused.
std::optional<std::string> Value(const Request& r, const std::string& name) {
  // equal_range collects every entry under this name, so a repeated parameter shows up as a second
  // element and is refused instead of one copy silently winning.
  const auto range = r.params.equal_range(name);
  if (range.first == range.second) return std::nullopt;
  if (std::next(range.first) != range.second) throw BadParameter{400, name + " given twice"};
  const std::string& v = range.first->second;
  if (v.size() > kLongestValue) throw BadParameter{400, name + " is too long"};
  // Only bytes below 0x20 and DEL are refused. Bytes of 0x80 and above pass, so UTF-8 text gets
  // through.
  for (const unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) throw BadParameter{400, name + " holds a control character"};
  }
  return v;
}

// Any parameter outside the list is a 400, so a misspelt name fails loudly instead of being
// ignored. An empty list means the endpoint takes no parameters at all.
void OnlyKnown(const Request& r, std::initializer_list<const char*> known) {
  for (const auto& [name, value] : r.params) {
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) throw BadParameter{400, "unknown parameter " + name};
  }
}

int64_t Number(const std::string& name, const std::string& text, int64_t low, int64_t high) {
  // Digits only, at most 18 of them: the value always fits in int64_t, so stoll can throw neither
  // invalid_argument nor out_of_range. No sign or spaces are allowed, and "0012" reads as 12.
  if (text.empty() || text.size() > 18) throw BadParameter{400, name + " must be a number"};
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      throw BadParameter{400, name + " must be a number"};
    }
  }
  const int64_t n = std::stoll(text);
  // Both bounds are inclusive: a limit of 500 passes, 501 is refused.
  if (n < low || n > high) {
    throw BadParameter{
        400, name + " must lie between " + std::to_string(low) + " and " + std::to_string(high)};
  }
  return n;
}

// A date or a time of day as the journal writes its start times: YYYY-MM-DD[THH[:MM[:SS]]].
std::string When(const std::string& name, const std::string& text) {
  // The pattern checks the layout only, and the text is returned unchanged for the filter. The
  // function is static so the regex is compiled once.
  static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}(T\d{2}(:\d{2}(:\d{2})?)?)?)");
  if (!std::regex_match(text, pattern)) {
    throw BadParameter{400, name + " must be YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS"};
  }
  return text;
}

// The filter of a runs query from its parameters.
RunQuery RunQueryOf(const Request& r, Source* source) {
  // Defaults: no station, any slot, and a page of kDefaultLimit runs.
  RunQuery q;
  q.filter.limit = kDefaultLimit;
  // An empty station counts as absent. A given one is looked up in the source's list, and the
  // source error is checked only after the loop.
  if (auto station = Value(r, "station"); station && !station->empty()) {
    std::string error;
    bool known = false;
    for (const Station& s : source->Stations(&error)) known = known || s.id == *station;
    if (!error.empty()) throw BadParameter{503, error};
    if (!known) throw BadParameter{404, "no station " + *station};
    q.station = *station;
  }
  // Presence alone turns off any_slot, so "slot=" with an empty value filters for an empty slot
  // rather than meaning every slot.
  if (auto slot = Value(r, "slot")) {
    q.filter.any_slot = false;
    q.filter.slot = *slot;
  }
  if (auto outcome = Value(r, "outcome"); outcome && !outcome->empty()) {
    bool known = false;
    for (const char* o : kOutcomes) known = known || *outcome == o;
    if (!known)
      throw BadParameter{400,
                         "outcome must be one of MODULE OK, RESET NOK, WRITE NOK, "
                         "UPDATE NOK, interrupted, running"};
    q.filter.outcome = *outcome;
  }
  if (auto serial = Value(r, "serial")) q.filter.serial = *serial;
  if (auto since = Value(r, "since"); since && !since->empty()) {
    q.filter.since = When("since", *since);
  }
  if (auto until = Value(r, "until"); until && !until->empty()) {
    q.filter.until = When("until", *until);
  }
  if (auto before = Value(r, "before"); before && !before->empty()) {
    // The paging cursor: clients send back the next_before id that Api returned.
    q.filter.before_id = Number("before", *before, 1, INT64_MAX / 2);
  }
  if (auto limit = Value(r, "limit"); limit && !limit->empty()) {
    q.filter.limit = static_cast<int>(Number("limit", *limit, 1, kLargestLimit));
  }
  return q;
}

std::string Format(const Request& r) {
  // An absent format means JSON. Only json and csv are accepted.
  const std::string f = Value(r, "format").value_or("json");
  if (f != "json" && f != "csv") throw BadParameter{400, "format must be json or csv"};
  return f;
}

// Absent numbers and empty strings both become JSON null, so clients never see "" for a missing
// text field.
json Optional(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }
json TextOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Shared by the JSON replies and, through RunsCsv, by the CSV export. A blocks_total of 0 is shown
// as null.
json RunJson(const Run& r) {
  return json{{"id", r.id},
              {"station", r.station},
              {"slot", r.slot},
              {"started_at", r.started_at},
              {"finished_at", TextOrNull(r.finished_at)},
              {"duration_ms", Optional(r.duration_ms)},
              {"outcome", r.outcome},
              {"failed_stage", TextOrNull(r.failed_stage)},
              {"driver_result", TextOrNull(r.driver_result)},
              {"site", Optional(r.site)},
              {"pc", Optional(r.pc)},
              {"serial", TextOrNull(r.serial)},
              {"serial_source", TextOrNull(r.serial_source)},
              {"identity_state", TextOrNull(r.identity_state)},
              {"report_written", r.report_written},
              {"image_path", TextOrNull(r.image_path)},
              {"image_bytes", Optional(r.image_bytes)},
              {"image_sha256", TextOrNull(r.image_sha256)},
              {"blocks_acknowledged", r.blocks_acknowledged},
              {"blocks_total", r.blocks_total > 0 ? json(r.blocks_total) : json(nullptr)},
              {"stage", TextOrNull(r.stage)},
              {"reset_ms", Optional(r.reset_ms)},
              {"identity_ms", Optional(r.identity_ms)},
              {"download_ms", Optional(r.download_ms)}};
}

// Each name must be a key that RunJson produces, because RunsCsv reads it with at(), which throws
// on a missing key. site, pc, report_written, image_sha256, blocks_total and stage are left out of
// the export.
const char* const kRunCsvColumns[] = {"id",         "station",       "slot",
                                      "started_at", "finished_at",   "duration_ms",
                                      "outcome",    "failed_stage",  "driver_result",
                                      "serial",     "serial_source", "identity_state",
                                      "image_path", "image_bytes",   "blocks_acknowledged",
                                      "reset_ms",   "identity_ms",   "download_ms"};

// Header row first, then one row per run, with CRLF line ends. Null cells are empty, strings go in
// as they are, and numbers or booleans take their JSON form, such as 1520 or true. Every cell then
// passes through CsvCell.
std::string RunsCsv(const std::vector<Run>& runs) {
  std::string out;
  // out is empty only before the first name, so that name gets no leading comma.
  for (const char* c : kRunCsvColumns) out += std::string(out.empty() ? "" : ",") + c;
  out += "\r\n";
  for (const auto& r : runs) {
    const json j = RunJson(r);
    bool first = true;
    for (const char* c : kRunCsvColumns) {
      const json& v = j.at(c);
      const std::string cell = v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump();
      out += (first ? "" : ",") + CsvCell(cell);
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

json TileJson(const Tile& t) {
  return json{{"station", t.station},
              {"station_name", t.station_name},
              {"slot", t.slot},
              {"status", t.status},
              {"colour", t.colour},
              {"stage", TextOrNull(t.stage)},
              {"blocks_acknowledged", t.blocks_acknowledged},
              {"blocks_total", t.blocks_total > 0 ? json(t.blocks_total) : json(nullptr)},
              {"serial", TextOrNull(t.serial)},
              {"at", TextOrNull(t.at)},
              {"run_id", t.run_id}};
}

// Yield is module_ok over finished: 45 of 50 gives 0.9. With no finished runs it is null rather
// than a division by zero.
json FiguresJson(const journal::PeriodFigures& p) {
  return json{{"period", p.period},
              {"runs", p.runs},
              {"module_ok", p.module_ok},
              {"finished", p.finished},
              {"yield", p.finished > 0 ? json(static_cast<double>(p.module_ok) /
                                              static_cast<double>(p.finished))
                                       : json(nullptr)},
              {"mean_cycle_ms", Optional(p.mean_ms)},
              {"failed_reset", p.failed_reset},
              {"failed_identity", p.failed_identity},
              {"failed_report", p.failed_report},
              {"failed_download", p.failed_download}};
}

Reply JsonReply(const json& j) {
  Reply reply;
  reply.type = "application/json";
  reply.body = Dump(j);
  return reply;
}

// Callers pass a fixed file name, "runs.csv" or "module.csv", which is put inside the quoted
// header value as it is.
Reply CsvReply(const std::string& body, const std::string& name) {
  Reply reply;
  reply.type = "text/csv; charset=utf-8";
  reply.body = body;
  reply.headers["Content-Disposition"] = "attachment; filename=\"" + name + "\"";
  return reply;
}

}  // namespace

// The body repeats the status, for example {"status":404,"message":"no such file"}.
Reply JsonError(int status, const std::string& message) {
  Reply reply;
  reply.status = status;
  reply.type = "application/json";
  reply.body = Dump(json{{"status", status}, {"message", message}});
  return reply;
}

App::App(Source* source, std::string static_dir, std::function<int64_t()> now)
    : source_(source), static_dir_(std::move(static_dir)), now_(std::move(now)) {}

// When no clock was injected, the journal's current time is used.
int64_t App::Now() const { return now_ ? now_() : journal::NowUnixSeconds(); }

// Live and Shift report into the same error string, and the caller tests it only after the whole
// document has been built. Shift yield is null when nothing has finished.
std::string App::LiveJson(std::string* error) const {
  json tiles = json::array();
  for (const Tile& t : source_->Live(error)) tiles.push_back(TileJson(t));
  const ShiftFigures shift = Shift(source_, Now(), error);
  return Dump(json{{"tiles", tiles},
                   {"shift",
                    {{"since", shift.since},
                     {"module_ok", shift.module_ok},
                     {"finished", shift.finished},
                     {"yield", shift.finished > 0 ? json(shift.yield) : json(nullptr)},
                     {"modules_per_hour", shift.modules_per_hour}}}});
}

Reply App::Handle(const Request& r) const {
  // Checked before any routing, so every other method gets a JSON 405 with an Allow header, even
  // on page paths.
  if (r.method != "GET" && r.method != "HEAD") {
    Reply reply = JsonError(405, "only GET: the dashboard is read-only");
    reply.headers["Allow"] = "GET, HEAD";
    return reply;
  }
  try {
    // "/api/v1" must match exactly or be followed by "/", so "/api/v1x" falls through to Page and
    // its 404 page.
    if (r.path == "/api/v1" || r.path.rfind("/api/v1/", 0) == 0) return Api(r);
    if (r.path.rfind("/static/", 0) == 0) return Static(r);
    return Page(r);
  } catch (const BadParameter& bad) {
    // Only BadParameter is caught here. The "/api/" prefix decides between a JSON error and an
    // HTML error page.
    if (r.path.rfind("/api/", 0) == 0) return JsonError(bad.status, bad.message);
    Reply reply;
    reply.status = bad.status;
    reply.body = ErrorPage(bad.status, bad.message);
    return reply;
  }
}

Reply App::Api(const Request& r) const {
  std::string error;
  // A source failure becomes a 503 that carries the source's own message.
  auto failed = [&] { return JsonError(503, error); };
  const std::string& p = r.path;
  if (p == "/api/v1/stations") {
    OnlyKnown(r, {});
    json out = json::array();
    for (const Station& s : source_->Stations(&error)) {
      out.push_back({{"id", s.id}, {"name", s.name}, {"slots", s.slots}});
    }
    // If listing failed part-way, the partial list is thrown away.
    return error.empty() ? JsonReply(out) : failed();
  }
  if (p == "/api/v1/runs") {
    OnlyKnown(
        r, {"station", "slot", "outcome", "serial", "since", "until", "before", "limit", "format"});
    // Errors come in a fixed order: unknown names, then format, then the filter values. Only the
    // station check reaches the source.
    const std::string format = Format(r);
    const RunQuery q = RunQueryOf(r, source_);
    const auto runs = source_->Runs(q, &error);
    if (!error.empty()) return failed();
    if (format == "csv") return CsvReply(RunsCsv(runs), "runs.csv");
    json out = json::array();
    for (const auto& run : runs) out.push_back(RunJson(run));
    // A full page suggests more rows, so the last id becomes the cursor. With limit 50, 50 rows
    // give next_before set to the 50th id and 49 rows give null. When exactly 50 rows remain, the
    // following page comes back empty.
    const bool more = static_cast<int>(runs.size()) == q.filter.limit;
    return JsonReply(
        json{{"runs", out}, {"next_before", more ? json(runs.back().id) : json(nullptr)}});
  }
  if (p.rfind("/api/v1/serials/", 0) == 0) {
    OnlyKnown(r, {"format"});
    const std::string format = Format(r);
    // The serial is the rest of the path as received. No control-character check is applied,
    // unlike a query parameter.
    const std::string serial = p.substr(std::string("/api/v1/serials/").size());
    if (serial.empty() || serial.size() > kLongestValue) {
      throw BadParameter{400, "a serial of 1 to 64 characters"};
    }
    RunQuery q;
    q.filter.serial = serial;
    q.filter.limit = kLargestLimit;
    const auto runs = source_->Runs(q, &error);
    if (!error.empty()) return failed();
    if (format == "csv") return CsvReply(RunsCsv(runs), "module.csv");
    json out = json::array();
    for (const auto& run : runs) out.push_back(RunJson(run));
    return JsonReply(json{{"serial", serial}, {"records", out}});
  }
  if (p == "/api/v1/live") {
    OnlyKnown(r, {});
    const std::string live = LiveJson(&error);
    if (!error.empty()) return failed();
    Reply reply;
    reply.type = "application/json";
    reply.body = live;
    return reply;
  }
  if (p == "/api/v1/stats") {
    OnlyKnown(r, {"station", "slot", "by", "since", "until"});
    FiguresQuery q;
    // Reuses RunQueryOf to check station, slot, since and until the same way runs does. OnlyKnown
    // has already refused the other parameters RunQueryOf would read.
    const RunQuery station = RunQueryOf(r, source_);  // station and slot, checked alike
    q.station = station.station;
    q.slot = station.filter;
    q.by = Value(r, "by").value_or("hour");
    if (q.by != "hour" && q.by != "day") throw BadParameter{400, "by must be hour or day"};
    const int64_t now = Now();
    // Without since, DefaultSince picks a start from the period size and the current time. Without
    // until, the range stays open.
    q.since = station.filter.since.empty() ? DefaultSince(q.by, now) : station.filter.since;
    q.until = station.filter.until.empty() ? kOpenEnd : station.filter.until;
    json out = json::array();
    for (const auto& f : source_->Figures(q, &error)) out.push_back(FiguresJson(f));
    if (!error.empty()) return failed();
    return JsonReply(json{{"by", q.by}, {"since", q.since}, {"periods", out}});
  }
  // The echoed path is cut to 200 characters so the error body stays bounded.
  return JsonError(404, "no such resource: " + p.substr(0, 200));
}

Reply App::Page(const Request& r) const {
  std::string error;
  Reply reply;
  // Answered before OnlyKnown, so any query string is accepted here.
  if (r.path == "/favicon.ico") {
    reply.status = 204;  // no icon: said without an error in the browser's console
    reply.type = "image/x-icon";
    return reply;
  }
  if (r.path == "/") {
    OnlyKnown(r, {});
    reply.body = FloorPage(source_, Now(), &error);
  } else if (r.path.rfind("/station/", 0) == 0) {
    OnlyKnown(r, {"slot", "outcome", "serial", "since", "until", "before", "limit"});
    const std::string id = r.path.substr(std::string("/station/").size());
    // The id from the path is added as a station parameter so RunQueryOf checks it against the
    // source. OnlyKnown ran on the original request, so a ?station= in the query is refused as
    // unknown before it could become a duplicate.
    Request with_station = r;
    with_station.params.emplace("station", id);
    const RunQuery q = RunQueryOf(with_station, source_);
    reply.body = StationPage(source_, q, r, Now(), &error);
  } else if (r.path == "/module") {
    OnlyKnown(r, {"serial"});
    // A missing serial is passed on as an empty string.
    const std::string serial = Value(r, "serial").value_or("");
    reply.body = ModulePage(source_, serial, &error);
  } else {
    reply.status = 404;
    reply.body = ErrorPage(404, "no such page");
    return reply;
  }
  // A source error reported by any page builder replaces the built page with a 503 error page.
  if (!error.empty()) {
    reply.status = 503;
    reply.body = ErrorPage(503, error);
  }
  return reply;
}

Reply App::Static(const Request& r) const {
  // One plain file name under /static/, as sent: no folder, no dot in front, no encoding.
  const std::string name = r.path.substr(std::string("/static/").size());
  static const std::regex plain(R"([a-z0-9][a-z0-9_-]*\.(js|css|svg))");
  if (r.target.find('%') != std::string::npos || r.target.find("..") != std::string::npos ||
      r.target.find('\\') != std::string::npos || !std::regex_match(name, plain) ||
      static_dir_.empty()) {
    return JsonError(404, "no such file");
  }
  const files::FileContent content =
      files::ReadRegularFile(static_dir_ + "/" + name, kLargestStaticFile, files::Links::kRefuse);
  if (content.status != files::ReadStatus::kRead) return JsonError(404, "no such file");
  Reply reply;
  // The regex guarantees exactly one of the three extensions after the last dot.
  const std::string ext = name.substr(name.rfind('.') + 1);
  reply.type = ext == "js"    ? "text/javascript; charset=utf-8"
               : ext == "css" ? "text/css; charset=utf-8"
                              : "image/svg+xml";
  reply.body = content.bytes;
  return reply;
}

// Replaces the five characters that carry meaning in HTML text and in quoted attributes. All other
// bytes, non-ASCII included, are copied as they are, so "a<b" becomes "a&lt;b".
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// RFC 3986 unreserved characters are kept. Every other byte becomes %XX in uppercase hex, so a
// space turns into %20 and a two-byte UTF-8 letter into two escapes.
std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string CsvCell(const std::string& text) {
  std::string cell = text;
  // A spreadsheet would run a cell that starts like a formula.
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@')) {
    const bool number = cell.size() > 1 && cell[0] == '-' &&
                        cell.find_first_not_of("0123456789.", 1) == std::string::npos;
    if (!number) cell = "'" + cell;
  }
  // Quoting is added only when the cell holds a comma, a quote, CR or LF. Inner quotes are
  // doubled, so a"b becomes "a""b".
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (const char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace dashboard
