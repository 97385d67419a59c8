// The dashboard's pages, drawn on the server: HTML with every text escaped, charts as SVG.
#pragma once

#include <string>

#include "dashboard/dashboard.h"

namespace dashboard {

// The end of an open range of ISO start times.
inline constexpr const char* kOpenEnd = "9999";

// The figures of the shift under way (06-14, 14-22, 22-06 local time).
struct ShiftFigures {
  std::string since;
  int64_t module_ok = 0, finished = 0;
  double yield = 0;
  double modules_per_hour = 0;
};
ShiftFigures Shift(Source* source, int64_t now, std::string* error);

// The start of the default range of the figures: the last 24 hours, or the last 14 days.
std::string DefaultSince(const std::string& by, int64_t now);

std::string ErrorPage(int status, const std::string& message);
std::string FloorPage(Source* source, int64_t now, std::string* error);
std::string StationPage(Source* source, const RunQuery& query, const Request& request, int64_t now,
                        std::string* error);
std::string ModulePage(Source* source, const std::string& serial, std::string* error);

// A bar chart: one bar per label, heights relative to `top` (the largest value when 0).
struct Bar {
  std::string label;
  double value = 0;
  std::string text;  // the value as written above the bar
};
std::string BarChart(const std::string& title, const std::vector<Bar>& bars, double top);

}  // namespace dashboard
