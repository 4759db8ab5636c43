// Where a live display (the download's progress lines) is drawn, and how wide it may draw.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

namespace tarn::term {

struct Display {
  std::function<void(std::string_view)> write;
  // Columns of the terminal the output goes to; 0 when it is not a terminal.
  std::function<int()> width;

  // Standard output as the process has it: each piece written whole on descriptor 1, after
  // whatever std::cout still holds; the width of the terminal there.
  static Display Stdout();
  // Everything into `out` (flushed after each piece), never a terminal.
  static Display Into(std::ostream& out);
};

}  // namespace tarn::term
