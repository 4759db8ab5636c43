#include "platform/text/column_aligner.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/text/unicode.h"
#include "platform/text/word_load.h"

namespace tarn::text {
namespace {

// Output goes out in blocks of this size rather than cell by cell.
constexpr std::size_t kOutBlock = 64 * 1024;
// Pieces double from the first size up to the last.
constexpr std::size_t kFirstPiece = 4 * 1024;
constexpr std::size_t kLastPiece = 1024 * 1024;
// Sizes and widths are kept in 32 bits: a cell's text stops at 2 GiB and the padding at
// 1 GiB, so that a width plus the padding never wraps.
constexpr std::size_t kMaxCell = std::size_t{1} << 31;
constexpr std::size_t kMaxPadding = std::size_t{1} << 30;
// Columns that look their cells up among recent texts; beyond these, every text is kept.
constexpr std::size_t kSeenColumns = 16;

// A cell's record: a number holding the size and these flags, then the width when flagged.
constexpr std::uint64_t kLast = 1;   // the line's last cell
constexpr std::uint64_t kSeen = 2;   // a recent text of the column: its slot instead of the size
constexpr std::uint64_t kWidth = 4;  // a width other than the size follows
constexpr std::size_t kFlagBits = 3;
constexpr std::size_t kMaxRecord = 10;  // two numbers of at most five bytes

// Whether any of the eight bytes is a tab or a newline.
[[gnu::always_inline]] inline bool HasCellEnd(std::uint64_t w) {
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  return has_zero(w ^ (kOnes * '\t')) | has_zero(w ^ (kOnes * '\n'));
}

// Whether the text holds no tab and no newline; its bytes or-ed together go to high. Cells
// are mostly shorter than a word: the last word overlaps the one before it.
[[gnu::always_inline]] inline bool IsOneCell(std::string_view text, std::uint64_t& high) {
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
[[gnu::always_inline]] inline void Copy(char* to, const char* from, std::size_t n) {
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

[[gnu::always_inline]] inline bool Equal(const char* a, const char* b, std::size_t n) {
  if (n > 32) return std::memcmp(a, b, n) == 0;
  if (n > 16) {
    return Load8(a) == Load8(b) && Load8(a + 8) == Load8(b + 8) &&
           Load8(a + n - 16) == Load8(b + n - 16) && Load8(a + n - 8) == Load8(b + n - 8);
  }
  if (n >= 8) return Load8(a) == Load8(b) && Load8(a + n - 8) == Load8(b + n - 8);
  if (n >= 4) return Load4(a) == Load4(b) && Load4(a + n - 4) == Load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The slot of a text in its column's table of recent texts.
[[gnu::always_inline]] inline std::size_t SeenSlot(const char* p, std::size_t n) {
  std::uint64_t h = n;
  if (n >= 8) {
    h ^= Load8(p) ^ Load8(p + n - 8) * 0x100000001B3ull;
  } else if (n >= 4) {
    h ^= Load4(p) ^ std::uint64_t{Load4(p + n - 4)} << 29;
  } else {
    for (std::size_t i = 0; i < n; ++i) h = h << 8 ^ static_cast<unsigned char>(p[i]);
  }
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 59);  // 32 slots
}

[[gnu::always_inline]] inline char* PutNumber(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

[[gnu::always_inline]] inline std::uint64_t GetNumber(const char*& p) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

}  // namespace

ColumnAligner::ColumnAligner(std::ostream& out, std::size_t padding)
    : out_(out), padding_(static_cast<std::uint32_t>(std::min(padding, kMaxPadding))) {}

// A cell never straddles two pieces: the open cell moves on into the next with its new text.
void ColumnAligner::GrowText(std::size_t size) {
  const std::size_t open = static_cast<std::size_t>(text_at_ - cell_);
  const std::size_t next =
      text_.empty() ? kFirstPiece : std::min(text_.back().capacity * 2, kLastPiece);
  Piece piece{nullptr, std::max(next, open + size), open};
  piece.data = std::make_unique_for_overwrite<char[]>(piece.capacity);
  if (!text_.empty()) {
    std::memcpy(piece.data.get(), cell_, open);
    text_.back().used = static_cast<std::size_t>(cell_ - text_.back().data.get());
  }
  text_.push_back(std::move(piece));
  cell_ = text_.back().data.get();
  text_at_ = cell_ + open;
  text_end_ = cell_ + text_.back().capacity;
}

void ColumnAligner::GrowRecords() {
  if (!records_.empty()) {
    records_.back().used = static_cast<std::size_t>(record_at_ - records_.back().data.get());
  }
  const std::size_t next =
      records_.empty() ? kFirstPiece / 4 : std::min(records_.back().capacity * 2, kLastPiece);
  records_.push_back(Piece{std::make_unique_for_overwrite<char[]>(next), next, 0});
  record_at_ = records_.back().data.get();
  record_end_ = record_at_ + next;
}

inline void ColumnAligner::Append(const char* data, std::size_t size) {
  if (size == 0) return;
  size = std::min(size, kMaxCell - static_cast<std::size_t>(text_at_ - cell_));
  if (static_cast<std::size_t>(text_end_ - text_at_) < size) GrowText(size);
  Copy(text_at_, data, size);
  text_at_ += size;
}

// The cell before the open one is a column cell: it widens its column's block, or opens one.
// Columns are confirmed left to right, so a new block is always the next one to the right.
inline void ColumnAligner::Confirm() {
  if (!pending_) return;
  pending_ = false;
  const std::size_t column = column_ - 1;
  if (column < open_.size()) {
    open_[column].widest = std::max(open_[column].widest, pending_width_);
  } else {
    open_.push_back(Block{widths_.size(), pending_width_});
    widths_.push_back(0);
  }
}

// Ends a cell: the open one (whole == nullptr), or a whole cell given apart from it while the
// open cell is empty, whose text is copied only when it is not among its column's recent
// texts. high: the cell's bytes or-ed together.
inline void ColumnAligner::EndCell(bool ends_line, const std::string_view* whole,
                                   std::uint64_t high) {
  const char* data = whole ? whole->data() : cell_;
  std::size_t size = whole ? whole->size() : static_cast<std::size_t>(text_at_ - cell_);
  if (static_cast<std::size_t>(record_end_ - record_at_) < kMaxRecord) GrowRecords();
  char* const record = record_at_;
  const std::uint64_t last = ends_line ? kLast : 0;

  std::size_t width;
  Seen* seen = nullptr;
  std::size_t slot = 0;
  if (size > 0 && column_ < kSeenColumns) {
    if (column_ >= seen_.size()) seen_.resize(column_ + 1, SeenTable{});
    slot = SeenSlot(data, size);
    seen = &seen_[column_][slot];
  }
  if (seen && seen->size == size && Equal(seen->data, data, size)) {
    width = seen->width;
    text_at_ = cell_;  // the text seen before serves
    record_at_ = PutNumber(record, slot << kFlagBits | kSeen | last);
  } else {
    if (whole) {
      Append(data, size);
      size = static_cast<std::size_t>(text_at_ - cell_);
    }
    width = (high & kHighBits) == 0 ? size : CountRunes(std::string_view(cell_, size));
    if (seen) {
      *seen = Seen{cell_, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(width)};
    }
    // A last cell is never padded, but its text may come back in a column cell.
    const bool with_width = width != size;
    record_at_ = PutNumber(record, size << kFlagBits | last | (with_width ? kWidth : 0));
    if (with_width) record_at_ = PutNumber(record_at_, width);
  }
  cell_ = text_at_;
  cell_high_ = 0;

  Confirm();
  if (ends_line) {
    CloseFrom(column_);
    column_ = 0;
  } else {
    pending_ = true;
    pending_width_ = static_cast<std::uint32_t>(width);
    pending_record_ = record;
    ++column_;
  }
}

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
    EndCell(/*ends_line=*/c == '\n', nullptr, cell_high_);
  }
  Append(p + from, n - from);
  cell_high_ |= high;
}

void ColumnAligner::Row(std::initializer_list<std::string_view> cells) {
  std::size_t left = cells.size();
  for (const std::string_view& cell : cells) {
    const bool ends_line = --left == 0;
    // A cell's own tabs and newlines still split it, as in any text written.
    std::uint64_t high = 0;
    if (!IsOneCell(cell, high)) {
      Write(cell);
      EndCell(ends_line, nullptr, cell_high_);
    } else if (text_at_ == cell_) {
      EndCell(ends_line, &cell, high);
    } else {
      Append(cell.data(), cell.size());
      EndCell(ends_line, nullptr, cell_high_ | high);
    }
  }
  if (cells.size() == 0) EndCell(/*ends_line=*/true, nullptr, cell_high_);
}

// A line with cells in fewer columns ends the blocks of the columns it lacks.
void ColumnAligner::CloseFrom(std::size_t column) {
  while (open_.size() > column) {
    widths_[open_.back().id] = open_.back().widest + padding_;
    open_.pop_back();
  }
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
      for (std::size_t i = 0; i < kWordBlanks; i += 8) {
        std::memcpy(block.get() + used + i, &spaces, 8);
      }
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

  // The blocks are opened and closed again in the order they were while the text came in,
  // so each column cell finds its block's width by its place.
  std::vector<std::uint32_t> open;  // the width of each column's block, left to right
  std::size_t next_block = 0;
  std::vector<SeenTable> seen(seen_.size());
  std::size_t piece = 0;
  const char* piece_data = text_.empty() ? nullptr : text_[0].data.get();
  std::size_t piece_used = text_.empty() ? 0 : text_[0].used;
  std::size_t offset = 0;
  std::size_t column = 0;
  for (const Piece& records : records_) {
    const char* p = records.data.get();
    const char* const end = p + records.used;
    while (p < end) {
      const std::uint64_t head = GetNumber(p);
      std::size_t size = head >> kFlagBits;
      std::size_t width = (head & kWidth) ? GetNumber(p) : size;
      const char* text = nullptr;
      if (head & kSeen) {
        const Seen& known = seen[column][size];
        text = known.data;
        size = known.size;
        width = known.width;
      } else {
        if (size > 0) {
          // Texts lie back to back; one that did not fit where the last ended starts a piece.
          while (offset + size > piece_used) {
            ++piece;
            piece_data = text_[piece].data.get();
            piece_used = text_[piece].used;
            offset = 0;
          }
          text = piece_data + offset;
          offset += size;
        }
        if (size > 0 && column < seen.size()) {
          seen[column][SeenSlot(text, size)] =
              Seen{text, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(width)};
        }
      }
      put(text, size);
      if (head & kLast) {
        if (open.size() > column) open.resize(column);
        put("\n", 1);
        column = 0;
      } else {
        if (column == open.size()) open.push_back(widths_[next_block++]);
        blanks(open[column] - width);
        ++column;
      }
    }
  }
  // A last line that came without its newline goes out without one.
  if (open_line && used > 0) --used;
  send();
  out_.flush();
}

void ColumnAligner::Flush() {
  bool open_line = false;
  if (text_at_ != cell_) {
    EndCell(/*ends_line=*/true, nullptr, cell_high_);
    open_line = true;
  } else if (pending_) {
    // The text ended right after a tab: the cell before it is the line's last.
    *pending_record_ = static_cast<char>(*pending_record_ | kLast);
    pending_ = false;
    CloseFrom(column_ - 1);
    open_line = true;
  }
  CloseFrom(0);
  if (!text_.empty()) {
    text_.back().used = static_cast<std::size_t>(text_at_ - text_.back().data.get());
  }
  if (!records_.empty()) {
    records_.back().used = static_cast<std::size_t>(record_at_ - records_.back().data.get());
  }
  Output(open_line);

  text_ = std::vector<Piece>();
  records_ = std::vector<Piece>();
  seen_ = std::vector<SeenTable>();
  widths_ = std::vector<std::uint32_t>();
  open_ = std::vector<Block>();
  text_at_ = text_end_ = cell_ = nullptr;
  record_at_ = record_end_ = nullptr;
  cell_high_ = 0;
  column_ = 0;
  pending_record_ = nullptr;
}

}  // namespace tarn::text
