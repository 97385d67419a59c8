// The pages. Nothing from the journal reaches the page unescaped; the one script is the static
// file, and the stylesheet too (the Content-Security-Policy allows nothing inline).
#include "dashboard/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace dashboard {

namespace {

// Every page starts with this head. Only the title comes from data, and it is escaped. The
// header's search form sends a GET to /module with `serial`, the same parameter `ModulePage`
// reads.
std::string Head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         Escape(title) +
         "</title><link rel=\"stylesheet\" href=\"/static/dashboard.css\"></head><body>"
         "<header><a class=\"home\" href=\"/\">Floor</a>"
         "<form class=\"search\" action=\"/module\" method=\"get\">"
         "<input name=\"serial\" placeholder=\"Serial (scan or type, Enter)\" "
         "autocomplete=\"off\" maxlength=\"64\" aria-label=\"serial\">"
         "<button type=\"submit\">Find</button></form></header><main>";
}

// Closes `main` and loads the single static script. No page writes any inline script.
std::string Tail() {
  return "</main><script src=\"/static/dashboard.js\"></script></body></html>\n";
}

// printf-style rounding to a fixed number of decimals: `Fixed(83.333, 1)` gives "83.3", and
// `Fixed(90, 0)` gives "90".
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Milliseconds as seconds with one decimal, so 12345 gives "12.3 s". An absent duration gives an
// empty table cell.
std::string Ms(const std::optional<int64_t>& ms) {
  return ms ? Fixed(static_cast<double>(*ms) / 1000.0, 1) + " s" : "";
}

// The CSS class of a status colour (the window's colours live in the stylesheet).
std::string ColourClass(const std::string& colour) { return "c-" + colour; }

// The empty slot is the single station's only slot, so it gets a name of its own instead of a bare
// "slot ".
std::string SlotName(const std::string& slot) {
  return slot.empty() ? "single station" : "slot " + slot;
}

// The stage, progress and blocks elements are always written, left empty or hidden when not
// WORKING, so every tile has the same elements. `max` is at least 1, so an unknown total of 0
// still gives a valid progress element.
std::string TileHtml(const Tile& t) {
  std::string h = "<section class=\"tile " + ColourClass(t.colour) + "\" data-station=\"" +
                  Escape(t.station) + "\" data-slot=\"" + Escape(t.slot) + "\">";
  h += "<h2 class=\"name\">" + Escape(t.station_name) + " &middot; " + Escape(SlotName(t.slot)) +
       "</h2>";
  h += "<p class=\"status\">" + Escape(t.status) + "</p>";
  const bool working = t.status == "WORKING";
  h += "<p class=\"stage\">" + Escape(working ? t.stage : "") + "</p>";
  h += "<progress max=\"" + std::to_string(std::max<int64_t>(t.blocks_total, 1)) + "\" value=\"" +
       std::to_string(working ? t.blocks_acknowledged : 0) + "\"" + (working ? "" : " hidden") +
       "></progress>";
  // A block count appears only in the download stage. 40 of 128 gives "40 / 128 blocks"; with the
  // total unknown (0) it reads "40 blocks".
  h += "<p class=\"blocks\">" +
       (working && t.stage == "download"
            ? std::to_string(t.blocks_acknowledged) +
                  (t.blocks_total > 0 ? " / " + std::to_string(t.blocks_total) : "") + " blocks"
            : std::string()) +
       "</p>";
  // Written even when the serial is empty, unlike `SerialLink`, which writes nothing for one.
  h += "<p class=\"serial\"><a href=\"/module?serial=" + UrlEncode(t.serial) + "\">" +
       Escape(t.serial) + "</a></p>";
  h += "<p class=\"at\">" + Escape(t.at) + "</p></section>";
  return h;
}

std::string Local(int64_t unix_seconds) { return journal::IsoLocalTime(unix_seconds); }

// Only the header texts are escaped here. Row cells are inserted as given, so every caller must
// pass cells that are already HTML-safe.
std::string Table(const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows_html) {
  std::string h = "<table><thead><tr>";
  for (const auto& c : head) h += "<th>" + Escape(c) + "</th>";
  h += "</tr></thead><tbody>";
  for (const auto& row : rows_html) {
    h += "<tr>";
    for (const auto& cell : row) h += "<td>" + cell + "</td>";
    h += "</tr>";
  }
  return h + "</tbody></table>";
}

std::string SerialLink(const std::string& serial) {
  if (serial.empty()) return "";
  return "<a href=\"/module?serial=" + UrlEncode(serial) + "\">" + Escape(serial) + "</a>";
}

// An outcome longer than four characters that ends in "NOK" is red, which covers RESET, WRITE and
// UPDATE NOK. Anything unrecognised is grey. Unlike `TileOf`, "running" here is blue.
std::string OutcomeCell(const std::string& outcome) {
  const char* colour = outcome == "MODULE OK"                                              ? "green"
                       : outcome == "running"                                              ? "blue"
                       : outcome == "interrupted"                                          ? "grey"
                       : outcome.size() > 4 && outcome.substr(outcome.size() - 3) == "NOK" ? "red"
                                                                                           : "grey";
  return "<span class=\"outcome c-" + std::string(colour) + "\">" + Escape(outcome) + "</span>";
}

// The query string of a request's parameters, one left out.
std::string QueryWithout(const Request& r, const std::string& left_out) {
  // The result joins encoded pairs with a bare "&", so callers `Escape` it before putting it into
  // an href. "station" is always dropped because the station is already in the page's path.
  std::string q;
  for (const auto& [name, value] : r.params) {
    // An empty value is the form's "any": left out, as the API reads it otherwise.
    if (name == left_out || name == "station" || value.empty()) continue;
    q += (q.empty() ? "" : "&") + UrlEncode(name) + "=" + UrlEncode(value);
  }
  return q;
}

// `name` is written unescaped; the callers here pass only fixed names. The option whose value
// equals `chosen` is marked selected, and the empty value is the "any" entry.
std::string Select(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& options,
                   const std::string& chosen) {
  std::string h = "<select name=\"" + name + "\">";
  for (const auto& [value, label] : options) {
    h += "<option value=\"" + Escape(value) + "\"" + (value == chosen ? " selected" : "") + ">" +
         Escape(label) + "</option>";
  }
  return h + "</select>";
}

// Yield in percent, `module_ok / finished`: 45 of 50 gives a bar of 90 labelled "90%". A period
// with no finished runs gets height 0 and no text rather than a division by zero. `label_from`
// drops the leading characters of the period text.
std::vector<Bar> YieldBars(const std::vector<journal::PeriodFigures>& figures, size_t label_from) {
  std::vector<Bar> bars;
  for (const auto& f : figures) {
    const double y =
        f.finished > 0 ? 100.0 * static_cast<double>(f.module_ok) / static_cast<double>(f.finished)
                       : 0;
    bars.push_back({f.period.substr(label_from), y, f.finished > 0 ? Fixed(y, 0) + "%" : ""});
  }
  return bars;
}

// Mean cycle time in seconds: 84200 ms gives 84.2, labelled "84.2". A period without a mean gets
// height 0 and no text.
std::vector<Bar> CycleBars(const std::vector<journal::PeriodFigures>& figures, size_t label_from) {
  std::vector<Bar> bars;
  for (const auto& f : figures) {
    const double s = f.mean_ms ? static_cast<double>(*f.mean_ms) / 1000.0 : 0;
    bars.push_back({f.period.substr(label_from), s, f.mean_ms ? Fixed(s, 1) : ""});
  }
  return bars;
}

}  // namespace

// For "hour", 23 hours back cut to the hour covers the current hour plus 23 before it, 24 in all.
// Any other `by` takes the day branch: 13 days back cut to the date covers 14 days.
std::string DefaultSince(const std::string& by, int64_t now) {
  // Whole hours of the last 24, or whole days of the last 14 (prefixes compare as text).
  return by == "hour" ? Local(now - 23 * 3600).substr(0, 13)
                      : Local(now - 13 * 86400).substr(0, 10);
}

// Finds the shift's start from the local hour: 22 or later gives 22:00, 14 or later 14:00, 6 or
// later 06:00. Before 6, `tm_hour` is set to -2, which `mktime` normalises to 22:00 of the
// previous day; at 03:10 the shift began at 22:00 yesterday. `tm_isdst = -1` lets `mktime` work
// out daylight saving itself.
ShiftFigures Shift(Source* source, int64_t now, std::string* error) {
  ShiftFigures s;
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&t, &local);
  const int hour = local.tm_hour;
  local.tm_hour = hour >= 22 ? 22 : hour >= 14 ? 14 : hour >= 6 ? 6 : -2;  // -2: yesterday's 22
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  const int64_t start = static_cast<int64_t>(std::mktime(&local));
  s.since = Local(start).substr(0, 19);
  FiguresQuery q;
  q.by = "hour";
  q.since = s.since;
  q.until = kOpenEnd;
  // With `station` left empty the sums cover every station. `kOpenEnd` ("9999") sorts after any
  // ISO start time, so the range runs up to now.
  for (const auto& f : source->Figures(q, error)) {
    s.module_ok += f.module_ok;
    s.finished += f.finished;
  }
  s.yield = s.finished > 0 ? static_cast<double>(s.module_ok) / static_cast<double>(s.finished) : 0;
  // Elapsed hours are floored at one minute, so a page drawn right at the shift's start does not
  // divide by zero. 30 modules OK after 2.5 hours gives 12.0 per hour.
  const double hours = std::max(static_cast<double>(now - start) / 3600.0, 1.0 / 60.0);
  s.modules_per_hour = static_cast<double>(s.module_ok) / hours;
  return s;
}

std::string ErrorPage(int status, const std::string& message) {
  return Head("Error " + std::to_string(status)) + "<h1>Error " + std::to_string(status) +
         "</h1><p class=\"message\">" + Escape(message) + "</p>" + Tail();
}

// The page is complete as served: shift figures, one tile per slot from `Live`, and a link to each
// station. The same `error` is passed to all three source calls.
std::string FloorPage(Source* source, int64_t now, std::string* error) {
  std::string h = Head("Floor");
  const ShiftFigures shift = Shift(source, now, error);
  h += "<h1>Floor</h1><p class=\"shift\" id=\"shift\">Shift since <span class=\"since\">" +
       Escape(shift.since) + "</span>: <span class=\"ok\">" + std::to_string(shift.module_ok) +
       "</span> modules OK, <span class=\"rate\">" + Fixed(shift.modules_per_hour, 1) +
       "</span> per hour, yield <span class=\"yield\">" +
       (shift.finished > 0 ? Fixed(100 * shift.yield, 1) + "%" : "-") + "</span></p>";
  h += "<p class=\"live\" id=\"live\">connecting</p><div class=\"floor\" id=\"floor\">";
  for (const Tile& t : source->Live(error)) h += TileHtml(t);
  h += "</div><p>Stations: ";
  for (const Station& s : source->Stations(error)) {
    h += "<a href=\"/station/" + UrlEncode(s.id) + "\">" + Escape(s.name) + "</a> ";
  }
  h += "</p>";
  return h + Tail();
}

// An id that matches no station leaves `station` default: an empty name and no slot options. The
// page is still drawn, with whatever the source returns for that id.
std::string StationPage(Source* source, const RunQuery& query, const Request& request, int64_t now,
                        std::string* error) {
  Station station;
  for (const Station& s : source->Stations(error)) {
    if (s.id == query.station) station = s;
  }
  std::string h = Head("Station " + station.name);
  h += "<h1>Station " + Escape(station.name) + "</h1>";
  // The filters, as a plain form (GET): the page is its own query.
  std::vector<std::pair<std::string, std::string>> slots{{"", "all slots"}};
  for (const auto& s : station.slots) {
    if (!s.empty()) slots.push_back({s, "slot " + s});
  }
  std::vector<std::pair<std::string, std::string>> outcomes{{"", "any outcome"}};
  for (const char* o :
       {"MODULE OK", "RESET NOK", "WRITE NOK", "UPDATE NOK", "interrupted", "running"}) {
    outcomes.push_back({o, o});
  }
  h += "<form class=\"filters\" method=\"get\" action=\"/station/" + UrlEncode(station.id) + "\">" +
       Select("slot", slots, query.filter.any_slot ? "" : query.filter.slot) +
       Select("outcome", outcomes, query.filter.outcome) +
       "<label>since <input name=\"since\" placeholder=\"YYYY-MM-DD\" maxlength=\"19\" value=\"" +
       Escape(query.filter.since) +
       "\"></label><label>until <input name=\"until\" placeholder=\"YYYY-MM-DD\" "
       "maxlength=\"19\" value=\"" +
       Escape(query.filter.until) + "\"></label><button type=\"submit\">Show</button></form>";

  // A slot chosen as "all slots" comes as an empty value: every slot.
  RunQuery q = query;
  // The form sends "all slots" as an empty slot value. Without setting `any_slot`, the runs and
  // the figures below would be restricted to the empty slot only.
  if (!q.filter.any_slot && q.filter.slot.empty()) {
    q.filter.any_slot = true;
  }
  const auto runs = source->Runs(q, error);
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : runs) {
    rows.push_back({std::to_string(r.id), Escape(r.slot), Escape(r.started_at), Ms(r.duration_ms),
                    OutcomeCell(r.outcome), Escape(r.failed_stage), SerialLink(r.serial),
                    std::to_string(r.blocks_acknowledged), Escape(r.driver_result)});
  }
  const std::string others = QueryWithout(request, "before");
  // The CSV link carries the same filters as this page and its `before` cursor when there is one,
  // so it exports the rows shown. `others` is escaped because it holds raw "&" separators.
  h += "<h2>Runs</h2><p><a class=\"csv\" href=\"/api/v1/runs?station=" + UrlEncode(station.id) +
       (others.empty() ? "" : "&amp;" + Escape(others)) +
       (query.filter.before_id > 0 ? "&amp;before=" + std::to_string(query.filter.before_id) : "") +
       "&amp;format=csv\">CSV of these runs</a></p>";
  h += Table(
      {"run", "slot", "started", "cycle", "outcome", "failed stage", "serial", "blocks", "driver"},
      rows);
  // A page filled up to `limit` may have more behind it. The next page asks for runs before the
  // last row's id, with the other filters kept.
  if (static_cast<int>(runs.size()) == q.filter.limit) {
    h += "<p><a class=\"older\" href=\"/station/" + UrlEncode(station.id) + "?" +
         (others.empty() ? "" : Escape(others) + "&amp;") +
         "before=" + std::to_string(runs.back().id) + "\">Older runs</a></p>";
  }

  // Figures of the slot shown (all slots unless one is chosen).
  FiguresQuery f;
  f.station = station.id;
  // `q.filter` has already been normalised for the empty slot, so the charts cover the same slot
  // or slots as the table.
  f.slot = q.filter;
  f.until = kOpenEnd;
  f.by = "hour";
  f.since = DefaultSince("hour", now);
  const auto hours = source->Figures(f, error);
  f.by = "day";
  f.since = DefaultSince("day", now);
  const auto days = source->Figures(f, error);
  h += "<h2>Yield and cycle time</h2><div class=\"charts\">";
  // Hour labels keep the period text from index 11 and day labels from index 5. The yield charts
  // are scaled to a fixed 100; the cycle charts are scaled to their largest bar.
  h += BarChart("Yield per hour, last 24 hours (%)", YieldBars(hours, 11), 100);
  h += BarChart("Mean cycle time per hour (s)", CycleBars(hours, 11), 0);
  h += BarChart("Yield per day, last 14 days (%)", YieldBars(days, 5), 100);
  h += BarChart("Mean cycle time per day (s)", CycleBars(days, 5), 0);
  // Failures by stage are summed over the daily figures, so they cover the same 14 days as the day
  // charts.
  journal::PeriodFigures total;
  for (const auto& d : days) {
    total.failed_reset += d.failed_reset;
    total.failed_identity += d.failed_identity;
    total.failed_report += d.failed_report;
    total.failed_download += d.failed_download;
  }
  auto count = [](int64_t n) { return static_cast<double>(n); };
  h += BarChart("Failures by stage, last 14 days",
                {{"reset", count(total.failed_reset), std::to_string(total.failed_reset)},
                 {"identity", count(total.failed_identity), std::to_string(total.failed_identity)},
                 {"report", count(total.failed_report), std::to_string(total.failed_report)},
                 {"download", count(total.failed_download), std::to_string(total.failed_download)}},
                0);
  h += "</div>";
  return h + Tail();
}

// With no serial only the search form is shown. Otherwise the search covers every station
// (`station` left empty) and returns at most 500 runs.
std::string ModulePage(Source* source, const std::string& serial, std::string* error) {
  std::string h = Head(serial.empty() ? "Module" : "Module " + serial);
  h += "<h1>Module</h1><form class=\"find\" action=\"/module\" method=\"get\">"
       "<input id=\"serial\" name=\"serial\" autofocus autocomplete=\"off\" maxlength=\"64\" "
       "placeholder=\"Serial (scan or type, Enter)\" value=\"" +
       Escape(serial) + "\"><button type=\"submit\">Find</button></form>";
  if (serial.empty()) return h + Tail();
  RunQuery q;
  q.filter.serial = serial;
  q.filter.limit = 500;
  const auto runs = source->Runs(q, error);
  h += "<h2 class=\"serial\">" + Escape(serial) + "</h2>";
  if (runs.empty()) {
    h += "<p class=\"none\">No record of this serial.</p>";
    return h + Tail();
  }
  h += "<p><span class=\"count\">" + std::to_string(runs.size()) +
       "</span> records. <a class=\"csv\" href=\"/api/v1/serials/" + UrlEncode(serial) +
       "?format=csv\">CSV of these records</a></p>";
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : runs) {
    rows.push_back({std::to_string(r.id), Escape(r.slot), Escape(r.started_at),
                    OutcomeCell(r.outcome), Escape(r.serial_source), Escape(r.identity_state),
                    Escape(r.image_path), r.image_bytes ? std::to_string(*r.image_bytes) : "",
                    Escape(r.image_sha256), Ms(r.reset_ms), Ms(r.identity_ms), Ms(r.download_ms),
                    Ms(r.duration_ms), Escape(r.driver_result)});
  }
  h += Table({"run", "slot", "started", "outcome", "serial from", "identity", "image",
              "image bytes", "image SHA-256", "reset", "identity", "download", "cycle", "driver"},
             rows);
  return h + Tail();
}

// The plot is 114 px tall (180 − 30 − 36). With `top` ≤ 0 the largest value sets the scale, and if
// that is still ≤ 0 it becomes 1, so the division below never fails. Heights are clamped to
// 0..`top`, so a negative value draws nothing and a yield of 100 of 100 fills the plot.
std::string BarChart(const std::string& title, const std::vector<Bar>& bars, double top) {
  const int width = 480, height = 180, left = 30, bottom = 30, top_margin = 36;
  if (top <= 0) {
    for (const Bar& b : bars) top = std::max(top, b.value);
  }
  if (top <= 0) top = 1;
  std::string s = "<figure class=\"chart\"><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                  std::to_string(width) + "\" height=\"" + std::to_string(height) +
                  "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                  "\" role=\"img\" aria-label=\"" + Escape(title) + "\">";
  s += "<text x=\"4\" y=\"16\" font-size=\"13\">" + Escape(title) + "</text>";
  const int plot_h = height - bottom - top_margin;
  s += "<line x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(height - bottom) +
       "\" x2=\"" + std::to_string(width - 4) + "\" y2=\"" + std::to_string(height - bottom) +
       "\" stroke=\"#444\"/>";
  // With no bars, only the axis and "no runs" are drawn, and `slot_w` stays 0.
  if (bars.empty()) {
    s += "<text x=\"" + std::to_string(left + 10) + "\" y=\"" + std::to_string(height / 2) +
         "\" font-size=\"12\">no runs</text>";
  }
  // Each bar gets an equal share of 442 px: 24 bars get 18.4 px, 14 bars get about 31.6 px. A bar
  // is 70 % of its share, inset by 15 %.
  const double slot_w =
      bars.empty() ? 0 : static_cast<double>(width - left - 8) / static_cast<double>(bars.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    const double bh = std::clamp(b.value / top, 0.0, 1.0) * plot_h;
    const double x = left + slot_w * static_cast<double>(i) + slot_w * 0.15;
    const double y = height - bottom - bh;
    s += "<rect x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\" width=\"" +
         Fixed(slot_w * 0.7, 1) + "\" height=\"" + Fixed(bh, 1) + "\" fill=\"#0000FF\"><title>" +
         Escape(b.label + ": " + b.text) + "</title></rect>";
    // Value text needs a share of at least 18 px, so 24 bars still show it but 25 (17.7 px) would
    // not. The tooltip title always carries the text.
    if (!b.text.empty() && slot_w >= 18) {
      s += "<text x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y - 3, 1) + "\" font-size=\"9\">" +
           Escape(b.text) + "</text>";
    }
    s += "<text x=\"" + Fixed(x, 1) + "\" y=\"" + std::to_string(height - bottom + 12) +
         "\" font-size=\"9\">" + Escape(b.label) + "</text>";
  }
  return s + "</svg></figure>";
}

}  // namespace dashboard
