// A whole box table as a string, for tests that compare a printed table with the one expected.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/text/box_table.h"

namespace tarn::testing {

// Every line ended by a newline. A row with fewer cells than there are columns is padded with
// empty cells; cells beyond the last column are dropped.
inline std::string BoxTable(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::string>>& rows) {
  text::BoxTableBuilder table(columns);
  for (const auto& row : rows) table.Row(row);
  std::ostringstream out;
  table.Write(out);
  return out.str();
}

}  // namespace tarn::testing
