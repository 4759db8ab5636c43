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
#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {

// Columns a text takes on a terminal: one per character (an invalid byte counts as one), two
// for characters of the wide CJK, Hangul, compatibility and full-width ranges.
std::size_t DisplayWidth(std::string_view s);

// The whole table, every line ended by a newline. A row with fewer cells than there are
// columns is padded with empty cells; cells beyond the last column are dropped.
std::string BoxTable(const std::vector<std::string>& columns,
                     const std::vector<std::vector<std::string>>& rows);

}  // namespace tarn::text
