#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmorant::tools {

/// A file of numbers, one row per line, comma separated, every row as wide as the first.
struct CsvTable {
  size_t columns = 0;
  /// Row after row, `columns` values each.
  std::vector<double> values;
  /// The file's line number (from 1) of each row, for messages about it.
  std::vector<size_t> lines;
  /// The line left out as cut off (LastLine::kMayBeCut), 0 when none was.
  size_t cutLine = 0;

  size_t Rows() const { return lines.size(); }
  const double* Row(size_t row) const { return values.data() + row * columns; }
};

/// Where a reader found something wrong: "traj.csv:12:3: not a number: 'abc'". Column is the
/// cell's position in its row, from 1.
std::string CsvPosition(const std::string& path, size_t line, size_t column);

/// What a last line without its line break is.
enum class LastLine {
  /// A line like any other: hand-written files often end so.
  kWhole,
  /// Cut off by a writer that was killed mid-row: left out whatever it holds, since even a cell
  /// that reads as a number may have lost digits.
  kMayBeCut,
};

/// Reads `path`. A first line whose first cell is not a number is a header and skipped; blank
/// lines are skipped. `columns` 0 takes the width of the first row, anything else demands it;
/// `maxColumns` and `maxRows` (0 = any) bound the table. False with `error` naming the file, the
/// line and the column: a cell that is not a finite number, a row of another width, too many
/// rows or columns, no row at all, a file that cannot be read.
bool ReadCsv(const std::string& path, size_t columns, size_t maxColumns, size_t maxRows,
             CsvTable& table, std::string& error, LastLine lastLine = LastLine::kWhole);

}  // namespace velmorant::tools
