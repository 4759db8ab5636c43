#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/disk.h"
#include "platform/fs/path.h"

namespace tarn::fs {

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(Error{ErrnoText(err), false, err});
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> Disk::WriteAll(int fd, std::string_view data, std::int64_t& count) {
  while (!data.empty()) {
    auto n = Write(fd, data);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return Fail("short write");
    data.remove_prefix(*n);
    count += static_cast<std::int64_t>(*n);
  }
  return {};
}

Result<void> Disk::WriteAllAt(int fd, std::string_view data, std::int64_t offset,
                              std::int64_t& count) {
  while (!data.empty()) {
    auto n = WriteAt(fd, data, offset);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return Fail("short write");
    data.remove_prefix(*n);
    offset += static_cast<std::int64_t>(*n);
    count += static_cast<std::int64_t>(*n);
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
