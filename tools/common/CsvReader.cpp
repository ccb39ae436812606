#include "tools/common/CsvReader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

namespace velmorant::tools {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// from_chars, not strtod: the same file must read the same under every locale.
bool ParseCell(std::string_view cell, double& value) {
  if (!cell.empty() && cell.front() == '+') cell.remove_prefix(1);
  if (cell.empty()) return false;
  const char* end = cell.data() + cell.size();
  const auto [stop, status] = std::from_chars(cell.data(), end, value);
  return status == std::errc() && stop == end && std::isfinite(value);
}

void SplitCells(std::string_view line, std::vector<std::string_view>& cells) {
  cells.clear();
  for (;;) {
    const size_t comma = line.find(',');
    cells.push_back(Trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string CsvPosition(const std::string& path, size_t line, size_t column) {
  return path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

bool ReadCsv(const std::string& path, size_t columns, size_t maxColumns, size_t maxRows,
             CsvTable& table, std::string& error, LastLine lastLine) {
  table = CsvTable();
  std::ifstream file(path);
  if (!file) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::string text;
  std::vector<std::string_view> cells;
  size_t line = 0;
  bool first = true;
  while (std::getline(file, text)) {
    ++line;
    std::string_view view = text;
    // Spreadsheets like to start their exports with a byte order mark.
    if (line == 1 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    if (Trim(view).empty()) continue;
    // getline stops at the end of the file before a line break only on a line without one.
    if (lastLine == LastLine::kMayBeCut && file.eof()) {
      table.cutLine = line;
      break;
    }
    SplitCells(view, cells);
    double value = 0;
    if (first) {
      first = false;
      if (!ParseCell(cells[0], value)) continue;
    }
    const auto at = [&](size_t column) { return CsvPosition(path, line, column) + ": "; };
    if (maxColumns != 0 && cells.size() > maxColumns) {
      error = at(maxColumns + 1) + "more than " + std::to_string(maxColumns) + " columns";
      return false;
    }
    if (columns == 0) columns = cells.size();
    if (cells.size() != columns) {
      error = at(std::min(cells.size(), columns) + 1) + "expected " + std::to_string(columns) +
              " columns, found " + std::to_string(cells.size());
      return false;
    }
    if (maxRows != 0 && table.Rows() == maxRows) {
      error = at(1) + "more than " + std::to_string(maxRows) + " rows";
      return false;
    }
    for (size_t c = 0; c < cells.size(); ++c) {
      if (!ParseCell(cells[c], value)) {
        error = at(c + 1) + "not a number: '" + std::string(cells[c]) + "'";
        return false;
      }
      table.values.push_back(value);
    }
    table.lines.push_back(line);
  }
  if (file.bad()) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (table.Rows() == 0) {
    error = CsvPosition(path, line + 1, 1) + ": no rows of numbers";
    return false;
  }
  table.columns = columns;
  return true;
}

}  // namespace velmorant::tools
