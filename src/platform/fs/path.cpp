/*
 * Cleans, joins and splits paths purely as text, without asking the file system. Join glues its
 * parts and leaves the rest to Clean, while DirOf cuts at the last slash and cleans nothing.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs/path.h"

namespace tarn::fs {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_dotdots = 0;  // ".." of a relative path that nothing before it can cancel
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled, so "../a/../.." becomes "../..". Under a root there may
      // be nothing left to cancel, and the ".." is dropped.
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  // An absolute b does not replace a: "x" and "/y" give "x/y".
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tarn::fs
