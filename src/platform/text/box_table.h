// A table drawn with plus signs, hyphens and vertical bars, for lists of records.
//
//   +---------------+---------+--------+
//   | endpoint      | connect | enable |
//   +---------------+---------+--------+
//   | 10.0.0.5:8800 | true    | true   |
//   +---------------+---------+--------+
//
// A column is as wide as its longest text counted in UTF-8 bytes; the padding after a text
// counts East Asian wide characters as two columns. The byte count over-estimates most
// non-ASCII text, which only widens the column; it never cuts a cell short.
#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {

// Columns a text takes on a terminal: one per character (an invalid byte counts as one), two
// for characters of the wide CJK, Hangul, compatibility and full-width ranges.
std::size_t DisplayWidth(std::string_view s);

// Gathers the rows of a table that can only be drawn once every row is known (the widths
// depend on all of them), holding little more than their text: each cell is its bytes after a
// one- or two-byte length, and a cell equal to the one above it costs a single byte. A list
// of a million rows then costs about what its printed text does.
class BoxTableBuilder {
 public:
  explicit BoxTableBuilder(std::vector<std::string> columns);

  // A row with fewer cells than there are columns is padded with empty cells; cells beyond
  // the last column are dropped.
  void Row(std::initializer_list<std::string_view> cells);
  void Row(const std::vector<std::string>& cells);
  // The whole table, every line ended by a newline, written line by line.
  void Write(std::ostream& out) const;
  std::size_t rows() const { return rows_; }

 private:
  template <class Cell, class View>
  void Add(const Cell* cells, std::size_t count, View view);

  std::vector<std::string> columns_;
  std::vector<std::size_t> widths_;
  std::vector<std::string> above_;  // each column's cell in the last row
  std::deque<char> cells_;
  std::size_t rows_ = 0;
};

}  // namespace tarn::text
