// Aligns tab-separated text into columns, the way listings are printed.
//
// Tabs end cells and newlines end lines. The text after a line's last tab is its last cell:
// it is never padded and does not widen any column. A column's width holds over a block of
// consecutive lines that all have a cell in that column: the widest such cell, counted in
// characters (code points; an invalid byte counts as one), plus the padding. Cells are padded
// with blanks and written as received.
//
// Nothing is written before Flush, which writes everything buffered at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

namespace tarn::text {

class ColumnAligner {
 public:
  explicit ColumnAligner(std::ostream& out, std::size_t padding = 2);

  void Write(std::string_view text);
  // Writes the cells joined by tabs and ends the line.
  void Row(std::initializer_list<std::string_view> cells);
  // Writes everything buffered, then starts afresh. A last line without its newline is
  // written without one.
  void Flush();

 private:
  // A listing can run to a hundred thousand lines, so what is kept per cell is small: a
  // record of a byte or two (its size, flags, and its width when that differs from the
  // size), and its text, unless the same text is among the recent ones of its column. Both go
  // into pieces that never move once written, so growing copies nothing.
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t capacity;
    std::size_t used;
  };
  // A text seen in a column, kept where it was stored.
  struct Seen {
    const char* data;
    std::uint32_t size;
    std::uint32_t width;
  };
  // Recent texts of one column, by a hash of their size and ends. A listing repeats a few
  // values per column (a name over its variants, a handful of chipsets), so most cells find
  // their text here and keep none of their own; the output finds them the same way.
  using SeenTable = std::array<Seen, 32>;
  // A run of consecutive lines with a cell in the same column: its widest cell so far.
  struct Block {
    std::size_t id;  // in order of opening: index in widths_
    std::uint32_t widest;
  };

  // Called for every cell: kept inline in the one file that uses them.
  [[gnu::always_inline]] inline void Append(const char* data, std::size_t size);
  [[gnu::always_inline]] inline void EndCell(bool ends_line, const std::string_view* whole,
                                             std::uint64_t high);
  [[gnu::always_inline]] inline void Confirm();
  void GrowText(std::size_t size);
  void GrowRecords();
  void CloseFrom(std::size_t column);
  void Output(bool open_line);

  std::ostream& out_;
  std::uint32_t padding_;
  std::vector<Piece> text_;     // cell texts, back to back
  std::vector<Piece> records_;  // one record per cell, line after line
  // Where the last pieces are written; their `used` is brought up to date on leaving them.
  char* text_at_ = nullptr;
  char* text_end_ = nullptr;
  char* cell_ = nullptr;  // the open cell's text, up to text_at_
  char* record_at_ = nullptr;
  char* record_end_ = nullptr;
  std::uint64_t cell_high_ = 0;  // bytes of the open cell or-ed together: bit 7 = not ASCII
  std::size_t column_ = 0;       // index of the open cell in its line
  std::vector<SeenTable> seen_;  // for the first columns
  // The last cell ended by a tab; it becomes a column cell once another cell follows it on
  // its line, and stays the last cell if the text ends right after it.
  bool pending_ = false;
  std::uint32_t pending_width_ = 0;
  char* pending_record_ = nullptr;
  std::vector<Block> open_;            // the open block of each column, left to right
  std::vector<std::uint32_t> widths_;  // each block's width with padding, once it is closed
};

}  // namespace tarn::text
