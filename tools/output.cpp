/*
 * Prints rows as an aligned text table, as CSV or as a JSON array, writing each row as soon as it
 * is given. A RowPrinter is used in a fixed order: construction writes the header (for table and
 * CSV), each Row call writes one row, and Finish closes the JSON array and flushes. Print serves a
 * Table that is already complete: it measures every cell first, so the table columns line up, and
 * then streams the rows through a RowPrinter. Any format other than "json" and "csv" is printed as
 * a table.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/tool.h"

namespace tool {

namespace {

// A field is quoted only when it holds a comma, a quote, CR or LF, and each quote inside it is
// doubled: a"b,c becomes "a""b,c".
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

// Starts from the caller's widths, pads them with zeros up to the column count, and widens each
// one so that the header always fits. JSON prints nothing here; its opening bracket comes with the
// first row.
RowPrinter::RowPrinter(std::vector<std::string> columns, std::vector<bool> numeric,
                       std::string format, std::vector<size_t> widths)
    : columns_(std::move(columns)),
      numeric_(std::move(numeric)),
      format_(std::move(format)),
      widths_(std::move(widths)) {
  widths_.resize(columns_.size(), 0);
  for (size_t i = 0; i < columns_.size(); ++i)
    widths_[i] = std::max(widths_[i], columns_[i].size());
  if (format_ == "csv") {
    for (size_t i = 0; i < columns_.size(); ++i) std::cout << (i ? "," : "") << columns_[i];
    std::cout << "\n";
  } else if (format_ != "json") {
    Line(columns_);
  }
}

void RowPrinter::Line(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string cell = cells[i];
    // The last cell is never padded, and a cell wider than its column is kept whole, which pushes
    // the cells after it to the right.
    if (i + 1 < cells.size() && cell.size() < widths_[i]) cell.resize(widths_[i], ' ');
    out += (i ? "  " : "") + cell;
  }
  // An empty last cell leaves no padding behind.
  out.erase(out.find_last_not_of(' ') + 1);
  std::cout << out << "\n";
}

void RowPrinter::Row(const std::vector<std::string>& row) {
  if (format_ == "json") {
    // ordered_json keeps the keys in column order instead of sorting them.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (size_t i = 0; i < columns_.size(); ++i) {
      const std::string& v = row[i];
      // numeric may be shorter than columns; a column with no flag is treated as text.
      const bool number = i < numeric_.size() && numeric_[i];
      if (v.empty()) {
        object[columns_[i]] = nullptr;  // none: NULL in the journal, no value here
      } else if (number) {
        // A numeric cell is parsed as JSON, so "42" becomes the number 42; parse throws on a cell
        // that is not valid JSON.
        object[columns_[i]] = nlohmann::ordered_json::parse(v);
      } else {
        object[columns_[i]] = v;
      }
    }
    // As one element of an array printed with an indent of 2; bytes that are no UTF-8 (a file
    // name, a record's text) are replaced, so that the output stays valid JSON.
    std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string indented = "  ";
    for (char c : text) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    // The first row opens the array and each later row is preceded by a comma, so the array never
    // ends with a trailing comma.
    std::cout << (rows_ == 0 ? "[\n" : ",\n") << indented;
  } else if (format_ == "csv") {
    for (size_t i = 0; i < row.size(); ++i) std::cout << (i ? "," : "") << CsvField(row[i]);
    std::cout << "\n";
  } else {
    Line(row);
  }
  ++rows_;
}

void RowPrinter::Finish() {
  // With no rows the output is "[]"; otherwise this closes the array after the last element. The
  // flush puts stdout ahead of any later message on stderr.
  if (format_ == "json") std::cout << (rows_ == 0 ? "[]\n" : "\n]\n");
  std::cout.flush();
}

// Widths come from every row, but only up to the header's column count, so extra cells in a row do
// not add columns.
void Print(const Table& t, const std::string& format) {
  std::vector<size_t> widths(t.columns.size(), 0);
  for (const auto& row : t.rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  RowPrinter printer(t.columns, t.numeric, format, widths);
  for (const auto& row : t.rows) printer.Row(row);
  printer.Finish();
}

}  // namespace tool
