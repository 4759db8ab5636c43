/*
 * Makes a relative path absolute by joining it to the current directory, asked for afresh each
 * time.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs/path.h"

namespace tarn::fs {

Result<std::string> CurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail("getwd: " + ErrnoText(errno));
    // ERANGE means the buffer was too small: 256 bytes, then 512, until the path fits.
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  auto cwd = CurrentDir();
  if (!cwd) return Fail(std::move(cwd.error()));
  return Join(*cwd, path);
}

}  // namespace tarn::fs
