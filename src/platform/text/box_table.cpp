/*
 * Collects table rows as one packed byte stream and draws them once the column widths are settled.
 * Each added cell goes through Add, which appends a record and may widen its column; Write then
 * decodes the records in the same order, row by row and column by column. Nothing in the stream
 * marks where a row or column starts, so the two loops must stay in step, as must the number
 * coding they share.
 */
#include "platform/text/box_table.h"

#include <algorithm>
#include <sstream>

#include "platform/text/unicode.h"

namespace tarn::text {
namespace {

struct WideRange {
  char32_t lo, hi;
};

constexpr WideRange kWide[] = {
    {0x2E80, 0x9FD0}, {0xAC00, 0xD7A3}, {0xF900, 0xFACE},
    {0xFE00, 0xFE6C}, {0xFF00, 0xFF60}, {0x20000, 0x2FA1D},
};

bool IsWide(char32_t cp) {
  return std::any_of(std::begin(kWide), std::end(kWide),
                     [cp](const WideRange& r) { return cp >= r.lo && cp <= r.hi; });
}

void AppendBorder(std::string& out, const std::vector<std::size_t>& widths) {
  out += '+';
  for (std::size_t w : widths) {
    // The two extra hyphens match the blanks AppendCell puts around a text: "abc" at width 5 takes
    // 1 + 3 + 3 = 7 places, and so does the border.
    out.append(w + 2, '-');
    out += '+';
  }
  out += '\n';
}

void AppendCell(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t shown = DisplayWidth(text);
  out += ' ';
  out += text;
  // Byte widths keep this positive; the guard keeps a future change from underflowing.
  out.append(shown <= width ? width - shown + 1 : 0, ' ');
  out += '|';
}

// A cell's record: 0 for "as the cell above", else its size + 1 in seven-bit groups, low
// group first, the high bit of a byte saying another group follows.
void PutSize(std::deque<char>& out, std::size_t value) {
  // Testing after the push gives even a value of 0 its byte. A 299-byte text is stored as 300,
  // which becomes 0xAC, 0x02.
  do {
    const auto low = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    out.push_back(static_cast<char>(value ? low | 0x80 : low));
  } while (value);
}

// Moves the caller's iterator past the number, leaving it on the cell's first text byte.
std::size_t GetSize(std::deque<char>::const_iterator& at) {
  std::size_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*at++);
    value |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
}

}  // namespace

std::size_t DisplayWidth(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    width += (r.valid && IsWide(r.cp)) ? 2 : 1;
    i += r.len;
  }
  return width;
}

BoxTableBuilder::BoxTableBuilder(std::vector<std::string> columns)
    : columns_(std::move(columns)), above_(columns_.size()) {
  widths_.reserve(columns_.size());
  for (const auto& c : columns_) widths_.push_back(c.size());
}

void BoxTableBuilder::Row(std::initializer_list<std::string_view> cells) {
  Add(cells.begin(), cells.size(), [](const std::string_view* c) { return *c; });
}

void BoxTableBuilder::Row(const std::vector<std::string>& cells) {
  Add(cells.data(), cells.size(), [](const std::string* c) { return std::string_view(*c); });
}

template <class Cell, class View>
void BoxTableBuilder::Add(const Cell* cells, std::size_t count, View view) {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::string_view text = c < count ? view(cells + c) : std::string_view();
    if (rows_ > 0 && text == above_[c]) {
      // Cannot be mistaken for an empty text, whose stored size is 1.
      cells_.push_back(0);
      continue;
    }
    PutSize(cells_, text.size() + 1);
    cells_.insert(cells_.end(), text.begin(), text.end());
    above_[c].assign(text);
    // Repeated cells skip this, since the equal text above them has already been counted.
    widths_[c] = std::max(widths_[c], text.size());
  }
  ++rows_;
}

void BoxTableBuilder::Write(std::ostream& out) const {
  std::string line;
  AppendBorder(line, widths_);
  line += '|';
  for (std::size_t c = 0; c < columns_.size(); ++c) AppendCell(line, columns_[c], widths_[c]);
  line += '\n';
  AppendBorder(line, widths_);
  out << line;
  std::vector<std::string> above(columns_.size());
  auto at = cells_.begin();
  for (std::size_t r = 0; r < rows_; ++r) {
    line.clear();
    line += '|';
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // On 0 the column's text from the row before is still in above[c] and is drawn again.
      if (const std::size_t size = GetSize(at); size > 0) {
        above[c].assign(at, at + static_cast<std::ptrdiff_t>(size - 1));
        at += static_cast<std::ptrdiff_t>(size - 1);
      }
      AppendCell(line, above[c], widths_[c]);
    }
    line += '\n';
    out << line;
  }
  line.clear();
  AppendBorder(line, widths_);
  out << line;
}

}  // namespace tarn::text
