#include "platform/text/column_aligner.h"

#include <algorithm>

#include "platform/text/unicode.h"

namespace tarn::text {
namespace {

// Output goes out in blocks of this size rather than cell by cell.
constexpr std::size_t kOutBlock = 64 * 1024;

}  // namespace

ColumnAligner::ColumnAligner(std::ostream& out, std::size_t padding)
    : out_(out), padding_(static_cast<std::uint32_t>(padding)) {}

void ColumnAligner::Write(std::string_view text) {
  // One pass finds the cell ends and notes whether the open cell holds anything but ASCII,
  // so that most cells never need their characters counted.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t from = 0;
  unsigned char high = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = p[i];
    high |= c;
    if (c > '\n' || (c != '\t' && c != '\n')) continue;
    text_.append(text.data() + from, i - from);
    from = i + 1;
    cell_high_ |= high;
    high = 0;
    if (c == '\t') {
      EndCell();
    } else {
      EndLine();
    }
  }
  text_.append(text.data() + from, text.size() - from);
  cell_high_ |= high;
}

void ColumnAligner::Row(std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) EndCell();
    first = false;
    Write(cell);
  }
  EndLine();
}

void ColumnAligner::EndCell() {
  const std::string_view cell(text_.data() + cell_start_, text_.size() - cell_start_);
  const std::size_t width = (cell_high_ & 0x80) ? CountRunes(cell) : cell.size();
  cells_.push_back(
      Cell{static_cast<std::uint32_t>(cell.size()), static_cast<std::uint32_t>(width)});
  cell_start_ = text_.size();
  cell_high_ = 0;
}

void ColumnAligner::EndLine() {
  EndCell();
  lines_.push_back(line_start_);
  line_start_ = cells_.size();
}

// Turns each cell's width into the blanks that follow it. A column's block is a run of
// consecutive lines that have a cell (not their last) in that column; the runs of all columns
// are tracked in one pass, so a line of a million tabs costs no more than its cells.
void ColumnAligner::Format() {
  struct Open {
    std::size_t first_line;
    std::uint32_t widest;
  };
  std::vector<Open> open;
  auto close_from = [&](std::size_t column, std::size_t end_line) {
    while (open.size() > column) {
      const std::size_t j = open.size() - 1;
      const std::uint32_t width = open[j].widest + padding_;
      for (std::size_t l = open[j].first_line; l < end_line; ++l) {
        Cell& cell = cells_[lines_[l] + j];
        cell.width = width - cell.width;
      }
      open.pop_back();
    }
  };
  for (std::size_t l = 0; l < lines_.size(); ++l) {
    const std::size_t first = lines_[l];
    const std::size_t end = l + 1 < lines_.size() ? lines_[l + 1] : cells_.size();
    const std::size_t columns = end - first - 1;  // the last cell belongs to no column
    close_from(columns, l);
    for (std::size_t j = 0; j < open.size(); ++j) {
      open[j].widest = std::max(open[j].widest, cells_[first + j].width);
    }
    for (std::size_t j = open.size(); j < columns; ++j) {
      open.push_back(Open{l, cells_[first + j].width});
    }
    cells_[end - 1].width = 0;
  }
  close_from(0, lines_.size());
}

void ColumnAligner::Flush() {
  if (text_.size() > cell_start_) EndCell();
  // A last line without its newline: Go on as if it had one, but do not write it.
  const bool open_line = cells_.size() > line_start_;
  if (open_line) lines_.push_back(line_start_);
  Format();

  std::string block;
  block.reserve(kOutBlock + 256);
  std::size_t offset = 0;
  std::size_t cell = 0;
  for (std::size_t l = 0; l < lines_.size(); ++l) {
    const std::size_t end = l + 1 < lines_.size() ? lines_[l + 1] : cells_.size();
    for (; cell < end; ++cell) {
      block.append(text_, offset, cells_[cell].size);
      offset += cells_[cell].size;
      block.append(cells_[cell].width, ' ');
      if (block.size() >= kOutBlock) {
        out_.write(block.data(), static_cast<std::streamsize>(block.size()));
        block.clear();
      }
    }
    if (!open_line || l + 1 < lines_.size()) block += '\n';
  }
  out_.write(block.data(), static_cast<std::streamsize>(block.size()));
  out_.flush();

  text_ = std::string();
  cells_ = std::vector<Cell>();
  lines_ = std::vector<std::size_t>();
  cell_start_ = 0;
  line_start_ = 0;
  cell_high_ = 0;
}

}  // namespace tarn::text
