#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/fs.h"

namespace tarn::fs {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The system's sentence, run on after a colon: "permission denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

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
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

Result<std::string> CurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail("getwd: " + ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  auto cwd = CurrentDir();
  if (!cwd) return Fail(std::move(cwd.error()));
  return Join(*cwd, path);
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> MkdirAll(Disk& disk, const std::string& path, mode_t mode) {
  // The directory a lexically joined path then lands in, with no detour through parts that
  // would have to exist first.
  const std::string clean = Clean(path);
  if (path.empty() || disk.IsDir(clean)) return {};
  if (const std::size_t slash = clean.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(disk, clean.substr(0, slash), mode); !parent) return parent;
  }
  auto made = disk.MakeDir(clean, mode);
  // Made meanwhile by someone else counts as made.
  if (!made && disk.IsDir(clean)) return {};
  return made;
}

}  // namespace tarn::fs
