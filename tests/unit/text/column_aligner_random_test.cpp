// Random listings against a plain reference: the aligner keeps repeated texts once, splits
// its storage into pieces and tracks widths as lines arrive, and none of that may show in
// what it prints, however the text is cut into writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/column_aligner.h"
#include "platform/text/unicode.h"

namespace tarn::text {
namespace {

using Table = std::vector<std::vector<std::string>>;

// Every line has the same number of cells, as in a listing: one block, one width per column.
std::string Reference(const Table& table) {
  std::vector<std::size_t> widths;
  for (const auto& line : table) {
    widths.resize(std::max(widths.size(), line.size() - 1));
    for (std::size_t c = 0; c + 1 < line.size(); ++c)
      widths[c] = std::max(widths[c], CountRunes(line[c]) + 2);
  }
  std::string out;
  for (const auto& line : table) {
    for (std::size_t c = 0; c + 1 < line.size(); ++c) {
      out += line[c];
      out.append(widths[c] - CountRunes(line[c]), ' ');
    }
    out += line.back();
    out += '\n';
  }
  return out;
}

class Texts {
 public:
  explicit Texts(std::mt19937& rng) : rng_(rng) {
    // A few values that repeat down a column, as names and chipsets do in a listing.
    for (int i = 0; i < 40; ++i) pool_.push_back(Fresh(24));
  }
  std::string Next() {
    switch (Pick(10)) {
      case 0:
        return Fresh(Pick(4) == 0 ? 5000 : 40);  // unique, sometimes long
      case 1:
        return "";
      default:
        return pool_[Pick(pool_.size())];
    }
  }
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  std::string Fresh(std::size_t max) {
    static const char* const kPieces[] = {"a", "Z",  "7", " ",    "-",    ".",
                                          "é", "模", "😀", "\xFF", "\xC3", "()"};
    std::string s;
    for (std::size_t n = Pick(max + 1); s.size() < n;) s += kPieces[Pick(std::size(kPieces))];
    return s;
  }
  std::mt19937& rng_;
  std::vector<std::string> pool_;
};

TEST(ColumnAlignerRandom, MatchesThePlainReference) {
  std::mt19937 rng(1216);
  Texts texts(rng);
  for (int round = 0; round < 150; ++round) {
    const std::size_t columns = 1 + texts.Pick(6);
    Table table(texts.Pick(round % 10 == 0 ? 5000 : 200));
    for (auto& line : table) {
      line.resize(columns);
      for (auto& cell : line) cell = texts.Next();
    }

    std::ostringstream out;
    ColumnAligner aligner(out);
    const bool by_rows = texts.Pick(2) == 0 && columns == 4;
    std::string text;
    for (const auto& line : table) {
      if (by_rows) {
        aligner.Row({line[0], line[1], line[2], line[3]});
        continue;
      }
      for (std::size_t c = 0; c < line.size(); ++c)
        text += line[c] + (c + 1 < line.size() ? "\t" : "\n");
    }
    // Cut anywhere, inside characters too.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = 1 + texts.Pick(texts.Pick(2) ? 8 : 70000);
      aligner.Write(std::string_view(text).substr(at, n));
      at += n;
    }
    aligner.Flush();
    ASSERT_EQ(out.str(), Reference(table)) << "round " << round;
  }
}

}  // namespace
}  // namespace tarn::text
