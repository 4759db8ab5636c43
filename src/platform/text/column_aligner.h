// Aligns tab-separated text into columns, the way listings are printed.
//
// Tabs end cells and newlines end lines. The text after a line's last tab is its last cell:
// it is never padded and does not widen any column. A column's width holds over a block of
// consecutive lines that all have a cell in that column: the widest such cell, counted in
// characters (code points; an invalid byte counts as one), plus the padding. Cells are padded
// with blanks and written as received.
//
// Nothing is written before Flush, which formats everything buffered at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::text {

namespace detail {

// A growing array kept in blocks of fixed size: growing never moves what is there, so a
// long listing is neither copied nor faulted in twice.
template <class T>
class BlockArray {
 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return blocks_[i >> kShift][i & kMask]; }
  const T& operator[](std::size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  T& back() { return (*this)[size_ - 1]; }
  void push_back(const T& value) {
    if ((size_ >> kShift) == blocks_.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    }
    (*this)[size_++] = value;
  }
  void clear() {
    blocks_ = std::vector<std::unique_ptr<T[]>>();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kShift = 14;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;
  static constexpr std::size_t kMask = kBlock - 1;
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace detail

class ColumnAligner {
 public:
  explicit ColumnAligner(std::ostream& out, std::size_t padding = 2);

  void Write(std::string_view text);
  // Writes the cells joined by tabs and ends the line.
  void Row(std::initializer_list<std::string_view> cells);
  // Formats and writes everything buffered, then starts afresh. A last line without its
  // newline is written without one.
  void Flush();

 private:
  struct Cell {
    std::uint32_t size;   // bytes of text
    std::uint32_t width;  // characters; after formatting, the blanks that follow it
  };
  // Cell texts, back to back, without tabs and newlines. A table can hold a hundred
  // thousand lines: pieces that are never moved once full cost no copying as it grows.
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t capacity;
    std::size_t used;
  };

  void Append(const char* data, std::size_t size);
  void EndCell();
  void EndLine();
  void Format();
  void Output(bool open_line);

  std::ostream& out_;
  std::uint32_t padding_;
  std::vector<Piece> pieces_;
  detail::BlockArray<Cell> cells_;         // every ended cell, line after line
  detail::BlockArray<std::size_t> lines_;  // index in cells_ of each ended line's first cell
  std::size_t cell_start_ = 0;             // offset in the last piece of the open cell
  std::size_t line_start_ = 0;             // index in cells_ of the open line's first cell
  std::uint64_t cell_high_ = 0;  // bytes of the open cell or-ed together: bit 7 = not ASCII
};

}  // namespace tarn::text
