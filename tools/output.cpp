#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tool.h"

namespace tool {

namespace {

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void Print(const Table& t, const std::string& format) {
  if (format == "json") {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : t.rows) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const std::string& v = row[i];
        const bool number = i < t.numeric.size() && t.numeric[i];
        if (v.empty()) {
          object[t.columns[i]] = nullptr;  // none: NULL in the journal, no value here
        } else if (number) {
          object[t.columns[i]] = nlohmann::ordered_json::parse(v);
        } else {
          object[t.columns[i]] = v;
        }
      }
      out.push_back(object);
    }
    std::cout << out.dump(2) << "\n";
    return;
  }
  if (format == "csv") {
    for (size_t i = 0; i < t.columns.size(); ++i) std::cout << (i ? "," : "") << t.columns[i];
    std::cout << "\n";
    for (const auto& row : t.rows) {
      for (size_t i = 0; i < row.size(); ++i) std::cout << (i ? "," : "") << CsvField(row[i]);
      std::cout << "\n";
    }
    return;
  }
  std::vector<size_t> width(t.columns.size());
  for (size_t i = 0; i < t.columns.size(); ++i) width[i] = t.columns[i].size();
  for (const auto& row : t.rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      std::string cell = cells[i];
      if (i + 1 < cells.size()) cell.resize(width[i], ' ');
      out += (i ? "  " : "") + cell;
    }
    std::cout << out << "\n";
  };
  line(t.columns);
  for (const auto& row : t.rows) line(row);
}

}  // namespace tool
