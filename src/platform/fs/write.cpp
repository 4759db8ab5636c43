/*
 * Writes a whole buffer, looping because write may take fewer bytes than asked.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/path.h"

namespace tarn::fs {

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since building the text could change errno.
      const int err = errno;
      return std::unexpected(Error{ErrnoText(err), false, err});
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarn::fs
