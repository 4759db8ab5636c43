// The name a download is saved under, taken from its file URL, and the hidden names a download
// keeps beside it in the same directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tarn::transfer {

// The URL without its query and fragment: a partial file belongs to the file, not to one
// signed link to it.
std::string_view WithoutQuery(std::string_view url);
// The last "/"-separated piece of the file URL's path: what follows the first "?" or "#" is
// not part of the path, so a query or fragment never becomes part of a name.
std::string LastSegment(std::string_view file_url);
// The file name a URL's last piece stands for: everything after its first "granary_", or the
// whole piece when it has none.
std::string FileName(std::string_view last_segment);

// The name file_url is saved under, or why it cannot be saved: a name that is empty, "." or
// "..", or that begins with "." (a hidden file, or one of the download's own hidden files).
Result<std::string> SaveName(std::string_view file_url);

// Succeeds when `name` and every hidden name kept beside it fit the file system that holds
// `dir` (its NAME_MAX; `dir` need not exist yet), so a long name fails before any byte is
// fetched rather than when the finished file is put in place.
Result<void> NameFits(const std::string& dir, const std::string& name);

// What follows ".NAME" in each hidden name; the stale-file sweep matches on them.
inline constexpr std::string_view kPartialSuffix = ".tarn-partial";
inline constexpr std::string_view kSidecarSuffix = ".tarn-partial.meta";
inline constexpr std::string_view kSidecarTempSuffix = ".tarn-partial.meta.tmp";

// ".NAME.tarn-partial": the file being written.
std::string PartialName(std::string_view name);
// ".NAME.tarn-partial.meta": what is known of the partial file, to resume it.
std::string SidecarName(std::string_view name);
// ".NAME.tarn-partial.meta.tmp": the record being replaced; the longest of the hidden names.
std::string SidecarTempName(std::string_view name);

}  // namespace tarn::transfer
