#include "platform/dl/library.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace tarn::dl {
namespace {

TEST(Library, OpensAndResolves) {
  auto libc = Library::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().text;
  auto strlen_fn = libc->Function<std::size_t (*)(const char*)>("strlen");
  ASSERT_TRUE(strlen_fn.has_value()) << strlen_fn.error().text;
  EXPECT_EQ((*strlen_fn)("granary"), 7u);
}

TEST(Library, MissingPiecesAreErrorsThatSayWhat) {
  auto missing = Library::Open("libtarn-not-there.so.9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with("cannot load libtarn-not-there.so.9: "))
      << missing.error().text;

  auto libc = Library::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value());
  auto sym = libc->Symbol("tarn_no_such_symbol");
  ASSERT_FALSE(sym.has_value());
  EXPECT_TRUE(sym.error().text.starts_with("libc.so.6: missing symbol tarn_no_such_symbol: "))
      << sym.error().text;
}

}  // namespace
}  // namespace tarn::dl
