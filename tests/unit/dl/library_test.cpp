/*
 * Checks that functions looked up by name in the C library can really be called, and that a failed
 * load or lookup says what was asked for. The early tests open a library and look up single
 * symbols. The later ones pass an open library to a binder, which fills the caller's function
 * pointers one at a time and is asked for its outcome after the last of them. Calling the bound
 * functions with known answers shows more than a non-null pointer would.
 */
#include "platform/dl/library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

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
  // Only the prefix is compared, so the test does not depend on how the reason after the last
  // colon is worded.
  EXPECT_TRUE(missing.error().text.starts_with("cannot load libtarn-not-there.so.9: "))
      << missing.error().text;

  auto libc = Library::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value());
  auto sym = libc->Symbol("tarn_no_such_symbol");
  ASSERT_FALSE(sym.has_value());
  EXPECT_TRUE(sym.error().text.starts_with("libc.so.6: missing symbol tarn_no_such_symbol: "))
      << sym.error().text;
}

TEST(SymbolBinder, FillsTheTableOrNamesTheFirstMissingSymbol) {
  auto libc = Library::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().text;
  using Strlen = std::size_t (*)(const char*);
  using Abs = int (*)(int);

  Strlen strlen_fn = nullptr;
  Abs abs_fn = nullptr;
  SymbolBinder whole(*libc);
  whole.Bind(strlen_fn, "strlen");
  whole.Bind(abs_fn, "abs");
  ASSERT_TRUE(whole.result().has_value()) << whole.result().error().text;
  ASSERT_NE(strlen_fn, nullptr);
  ASSERT_NE(abs_fn, nullptr);
  EXPECT_EQ(strlen_fn("tarn"), 4u);
  EXPECT_EQ(abs_fn(-3), 3);

  Strlen first = nullptr;
  Abs after = nullptr;
  SymbolBinder broken(*libc);
  broken.Bind(first, "strlen");
  broken.Bind(after, "tarn_no_such_symbol");
  // A second miss must not replace the first: the result checked below still names
  // tarn_no_such_symbol.
  broken.Bind(after, "tarn_nor_this_one");
  ASSERT_FALSE(broken.result().has_value());
  EXPECT_TRUE(
      broken.result().error().text.starts_with("libc.so.6: missing symbol tarn_no_such_symbol: "))
      << broken.result().error().text;
  // A slot bound before the miss stays filled, so a failed result does not mean that the whole
  // table is null.
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(after, nullptr);
}

TEST(SymbolBinder, BindsARenamedFunctionByTheNameTheLibraryHas) {
  auto libc = Library::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().text;
  using Strlen = std::size_t (*)(const char*);
  struct Case {
    const char* name;
    const char* older_name;
    const char* missing;  // nullptr: bound to strlen
  };
  for (const Case& c : {
           Case{"strlen", "tarn_no_such_symbol", nullptr},  // the new name
           Case{"tarn_no_such_symbol", "strlen", nullptr},  // the older one
           Case{"strlen", "abs", nullptr},                  // both there: the new name wins
           Case{"tarn_new_name", "tarn_old_name", "tarn_new_name"},
       }) {
    SCOPED_TRACE(std::string(c.name) + " or " + c.older_name);
    Strlen slot = nullptr;
    SymbolBinder bind(*libc);
    bind.Bind(slot, c.name, c.older_name);
    if (c.missing == nullptr) {
      ASSERT_EQ(bind.missing(), nullptr);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot("tarn"), 4u);
    } else {
      // With both names absent, the one reported is the first given: tarn_new_name, not
      // tarn_old_name.
      ASSERT_NE(bind.missing(), nullptr);
      EXPECT_STREQ(bind.missing(), c.missing);
      EXPECT_FALSE(bind.result().has_value());
      EXPECT_EQ(slot, nullptr);
    }
  }
}

}  // namespace
}  // namespace tarn::dl
