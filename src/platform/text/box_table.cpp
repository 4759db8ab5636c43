#include "platform/text/box_table.h"

#include <algorithm>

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

std::string_view Cell(const std::vector<std::string>& row, std::size_t column) {
  return column < row.size() ? std::string_view(row[column]) : std::string_view();
}

void AppendBorder(std::string& out, const std::vector<std::size_t>& widths) {
  out += '+';
  for (std::size_t w : widths) {
    out.append(w + 2, '-');
    out += '+';
  }
  out += '\n';
}

void AppendLine(std::string& out, const std::vector<std::string>& cells,
                const std::vector<std::size_t>& widths) {
  out += '|';
  for (std::size_t c = 0; c < widths.size(); ++c) {
    const std::string_view text = Cell(cells, c);
    const std::size_t shown = DisplayWidth(text);
    out += ' ';
    out += text;
    // Byte widths keep this positive; the guard keeps a future change from underflowing.
    out.append(shown <= widths[c] ? widths[c] - shown + 1 : 0, ' ');
    out += '|';
  }
  out += '\n';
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

std::string BoxTable(const std::vector<std::string>& columns,
                     const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    widths[c] = columns[c].size();
    for (const auto& row : rows) widths[c] = std::max(widths[c], Cell(row, c).size());
  }
  std::string out;
  AppendBorder(out, widths);
  AppendLine(out, columns, widths);
  AppendBorder(out, widths);
  for (const auto& row : rows) AppendLine(out, row, widths);
  AppendBorder(out, widths);
  return out;
}

}  // namespace tarn::text
