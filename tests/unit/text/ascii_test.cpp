#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tarn::text {
namespace {

// C0 and DEL, and nothing else, whether a byte or a code point is asked about: a code point
// whose low byte is a control (U+0100, U+017F) is not one, nor is a C1 control (printable.h
// escapes those from its own table).
TEST(Ascii, IsControlIsC0AndDelForBytesAndCodePointsAlike) {
  const std::pair<char32_t, bool> cases[] = {
      {0x00, true},   {0x09, true},    {0x0A, true},    {0x0D, true},      {0x1B, true},
      {0x1F, true},   {0x7F, true},    {0x20, false},   {'~', false},      {0x80, false},
      {0x85, false},  {0x9F, false},   {0xFF, false},   {0x100, false},    {0x120, false},
      {0x17F, false}, {0x2028, false}, {0xFEFF, false}, {0x10FFFF, false},
  };
  for (const auto& [c, control] : cases) {
    EXPECT_EQ(IsControl(c), control) << std::hex << static_cast<unsigned>(c);
  }
  int bytes = 0;
  for (int b = 0; b < 256; ++b) bytes += IsControl(static_cast<unsigned char>(b)) ? 1 : 0;
  EXPECT_EQ(bytes, 33);
}

// A byte at or above 0x80 is never taken for a control, however char is signed.
TEST(Ascii, HasControlFindsAnyControlByteInAString) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"\"etag-1\"", false},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xff", false},
      {"\x85", false},
      {"a\tb", true},
      {"value\r\n", true},
      {std::string_view("a\0b", 3), true},
      {"\x7f", true},
      {"\x1b[31m", true},
  };
  for (const auto& [s, control] : cases) EXPECT_EQ(HasControl(s), control) << s;
}

}  // namespace
}  // namespace tarn::text
