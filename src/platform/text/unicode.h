// UTF-8 decoding and the few Unicode properties the tool needs: printable characters (for
// quoting), simple lower-case mapping (for matching names) and white space (for trimming).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;      // kReplacement when the bytes are not valid UTF-8
  std::size_t len;  // bytes consumed, at least 1
  bool valid;
};

// Decodes the character starting at s[i] (i < s.size()). Invalid or truncated sequences,
// overlong forms and surrogates consume one byte and come back invalid.
Rune DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, char32_t cp);

bool IsValidUtf8(std::string_view s);
// Replaces every invalid byte with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Number of characters; an invalid byte counts as one.
std::size_t CountRunes(std::string_view s);

bool IsPrint(char32_t cp);  // letters, marks, numbers, punctuation, symbols and U+0020
bool IsSpace(char32_t cp);  // Unicode white space, as used for trimming
char32_t ToLower(char32_t cp);
// Lower-cases every character by the simple mapping; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace tarn::text
