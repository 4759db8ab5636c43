// Paths and small system helpers. Paths are handled lexically: no link is followed, nothing is
// made absolute behind the caller's back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tarn::fs {

// Lexical cleaning: repeated separators become one, "." elements go, an inner ".." removes
// itself and the element before it, ".." right after the root goes, a trailing separator goes
// (the root keeps its own), and an empty result is ".". A leading ".." of a relative path stays.
std::string Clean(std::string_view path);
// The non-empty parts with one "/" between them, cleaned; "" when every part is empty.
std::string Join(std::string_view a, std::string_view b);
// The directory part of a path as written: "." without one, "/" for a name at the root.
std::string DirOf(const std::string& path);

// The system's text for an errno value, lower-cased to run on after a colon.
std::string ErrnoText(int err);

// HOME, or nullopt when it is unset or empty.
std::optional<std::string> HomeDir();
// The current working directory.
Result<std::string> CurrentDir();
// path itself when absolute, else the current directory joined in front.
Result<std::string> Absolute(const std::string& path);

// write(2) until every byte is out, through EINTR and partial writes.
Result<void> WriteAll(int fd, std::string_view data);

}  // namespace tarn::fs
