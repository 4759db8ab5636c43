// Quoting in the manner of Go's %q and %#q verbs, so that messages naming a word the user
// typed stay on one line and show control characters and broken bytes as escapes.
#pragma once

#include <string>
#include <string_view>

namespace tarn::text {

// "..." with printable characters kept, `"` and `\` escaped, control characters as \n, \t,
// \x1b, \u00ad and the like, and every byte that is not valid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// '...' for one character: the character at s[i] (i < s.size()), decoded from UTF-8; an
// invalid byte comes out as '\xHH'. Sets *len, when given, to the bytes it covered.
std::string QuoteRuneAt(std::string_view s, std::size_t i, std::size_t* len = nullptr);

// True when s can be written between back quotes unchanged: valid UTF-8, no control
// characters other than tab, no back quote and no byte-order mark.
bool CanBackquote(std::string_view s);

// `s` when CanBackquote(s), else Quote(s).
std::string QuoteBackquoted(std::string_view s);

}  // namespace tarn::text
