#include "platform/text/column_aligner.h"

#include <algorithm>
#include <cstring>

#include "platform/text/unicode.h"

namespace tarn::text {
namespace {

// Output goes out in blocks of this size rather than cell by cell.
constexpr std::size_t kOutBlock = 64 * 1024;
// Text is kept in pieces that double from the first size up to the last.
constexpr std::size_t kFirstPiece = 4 * 1024;
constexpr std::size_t kLastPiece = 1024 * 1024;
// Sizes and widths are kept in 32 bits: a cell's text stops here, and so does the padding,
// so that a width plus the padding never wraps.
constexpr std::size_t kMaxCell = std::size_t{1} << 30;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t Load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether any of the eight bytes is a tab or a newline.
bool HasCellEnd(std::uint64_t w) {
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  return has_zero(w ^ (kOnes * '\t')) | has_zero(w ^ (kOnes * '\n'));
}

// Whether the text holds no tab and no newline; its bytes or-ed together go to high. Cells
// are mostly shorter than a word: the last word overlaps the one before it.
bool IsOneCell(std::string_view text, std::uint64_t& high) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t bytes = 0;
  bool end = false;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      const std::uint64_t w = Load8(p + i);
      bytes |= w;
      end |= HasCellEnd(w);
    }
    const std::uint64_t w = Load8(p + n - 8);
    bytes |= w;
    end |= HasCellEnd(w);
  } else if (n >= 4) {
    const std::uint64_t w = Load4(p) | std::uint64_t{Load4(p + n - 4)} << 32;
    bytes = w;
    end = HasCellEnd(w);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      bytes |= c;
      end |= c == '\t' || c == '\n';
    }
  }
  high |= bytes;
  return !end;
}

// Copies without a call for the short texts that make up most cells.
void Copy(char* to, const char* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {
    const std::uint64_t a = Load8(from);
    const std::uint64_t b = Load8(from + 8);
    const std::uint64_t c = Load8(from + n - 16);
    const std::uint64_t d = Load8(from + n - 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + 8, &b, 8);
    std::memcpy(to + n - 16, &c, 8);
    std::memcpy(to + n - 8, &d, 8);
  } else if (n >= 8) {
    const std::uint64_t a = Load8(from);
    const std::uint64_t b = Load8(from + n - 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    const std::uint32_t a = Load4(from);
    const std::uint32_t b = Load4(from + n - 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace

ColumnAligner::ColumnAligner(std::ostream& out, std::size_t padding)
    : out_(out), padding_(static_cast<std::uint32_t>(std::min(padding, kMaxCell))) {}

void ColumnAligner::Write(std::string_view text) {
  // One pass finds the cell ends and notes whether the open cell holds anything but ASCII,
  // so that most cells never need their characters counted. Runs without a cell end are
  // stepped over eight bytes at a time.
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t from = 0;
  std::size_t i = 0;
  std::uint64_t high = 0;
  while (i < n) {
    if (n - i >= 8) {
      const std::uint64_t word = Load8(p + i);
      if (!HasCellEnd(word)) {
        high |= word;
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(p[i++]);
    high |= c;
    if (c != '\t' && c != '\n') continue;
    Append(p + from, i - 1 - from);
    from = i;
    cell_high_ |= high;
    high = 0;
    if (c == '\t') {
      EndCell();
    } else {
      EndLine();
    }
  }
  Append(p + from, n - from);
  cell_high_ |= high;
}

void ColumnAligner::Row(std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) EndCell();
    first = false;
    // A cell's own tabs and newlines still split it, as in any text written.
    std::uint64_t high = 0;
    if (IsOneCell(cell, high)) {
      Append(cell.data(), cell.size());
      cell_high_ |= high;
    } else {
      Write(cell);
    }
  }
  EndLine();
}

void ColumnAligner::Append(const char* data, std::size_t size) {
  if (size == 0) return;
  Piece* last = pieces_.empty() ? nullptr : &pieces_.back();
  const std::size_t open = last ? last->used - cell_start_ : 0;
  size = std::min(size, kMaxCell - open);
  if (!last || last->capacity - last->used < size) {
    // A cell never straddles two pieces: the open cell moves on with its new text.
    const std::size_t next = last ? std::min(last->capacity * 2, kLastPiece) : kFirstPiece;
    Piece piece{nullptr, std::max(next, open + size), open};
    piece.data = std::make_unique_for_overwrite<char[]>(piece.capacity);
    if (last) {
      std::memcpy(piece.data.get(), last->data.get() + cell_start_, open);
      last->used = cell_start_;
    }
    pieces_.push_back(std::move(piece));
    last = &pieces_.back();
    cell_start_ = 0;
  }
  Copy(last->data.get() + last->used, data, size);
  last->used += size;
}

void ColumnAligner::EndCell() {
  std::size_t size = 0;
  std::size_t width = 0;
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    size = last.used - cell_start_;
    const std::string_view cell(last.data.get() + cell_start_, size);
    width = (cell_high_ & kHighBits) ? CountRunes(cell) : size;
    cell_start_ = last.used;
  }
  cells_.push_back(Cell{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(width)});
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

void ColumnAligner::Output(bool open_line) {
  // Short runs of blanks are stored as whole words into the room kept past the block's end.
  constexpr std::size_t kWordBlanks = 32;
  auto block = std::make_unique_for_overwrite<char[]>(kOutBlock + kWordBlanks);
  std::size_t used = 0;
  auto send = [&] {
    out_.write(block.get(), static_cast<std::streamsize>(used));
    used = 0;
  };
  auto put = [&](const char* data, std::size_t size) {
    if (kOutBlock - used < size) {
      send();
      if (size > kOutBlock) {
        out_.write(data, static_cast<std::streamsize>(size));
        return;
      }
    }
    Copy(block.get() + used, data, size);
    used += size;
  };
  auto blanks = [&](std::size_t count) {
    if (count <= kWordBlanks && count <= kOutBlock - used) {
      const std::uint64_t spaces = kOnes * ' ';
      for (std::size_t i = 0; i < kWordBlanks; i += 8)
        std::memcpy(block.get() + used + i, &spaces, 8);
      used += count;
      return;
    }
    while (count > 0) {
      if (used == kOutBlock) send();
      const std::size_t run = std::min(count, kOutBlock - used);
      std::memset(block.get() + used, ' ', run);
      used += run;
      count -= run;
    }
  };

  std::size_t piece = 0;
  std::size_t offset = 0;
  std::size_t cell = 0;
  for (std::size_t l = 0; l < lines_.size(); ++l) {
    const std::size_t end = l + 1 < lines_.size() ? lines_[l + 1] : cells_.size();
    for (; cell < end; ++cell) {
      const std::size_t size = cells_[cell].size;
      if (size > 0) {
        // Cells lie back to back; one that did not fit where the last ended starts a piece.
        while (offset + size > pieces_[piece].used) {
          ++piece;
          offset = 0;
        }
        put(pieces_[piece].data.get() + offset, size);
        offset += size;
      }
      blanks(cells_[cell].width);
    }
    if (!open_line || l + 1 < lines_.size()) put("\n", 1);
  }
  send();
  out_.flush();
}

void ColumnAligner::Flush() {
  if (!pieces_.empty() && pieces_.back().used > cell_start_) EndCell();
  // A last line without its newline is formatted as if it had one, and written without.
  const bool open_line = cells_.size() > line_start_;
  if (open_line) lines_.push_back(line_start_);
  Format();
  Output(open_line);

  pieces_ = std::vector<Piece>();
  cells_.clear();
  lines_.clear();
  cell_start_ = 0;
  line_start_ = 0;
  cell_high_ = 0;
}

}  // namespace tarn::text
