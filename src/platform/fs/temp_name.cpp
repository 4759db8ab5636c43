#include "platform/fs/temp_name.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace tarn::fs {
namespace {

// Keeps the temporary name within NAME_MAX however long the target's name is.
constexpr std::size_t kMaxBaseInTempName = 200;
constexpr int kNameAttempts = 100;

std::string RandomSuffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (very early boot): the counter and the time still make clashes rare, and
    // O_EXCL turns a clash into another attempt, never into a shared file.
    static unsigned counter = 0;
    const auto mix = static_cast<unsigned long long>(::time(nullptr)) ^ (++counter * 2654435761u);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  return text::HexEncode({reinterpret_cast<const char*>(bytes), sizeof bytes});
}

// Hidden, and plainly not the finished file to anyone who looks.
std::string TempName(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > kMaxBaseInTempName) base.resize(kMaxBaseInTempName);
  return dir + "." + base + "." + RandomSuffix() + ".part";
}

}  // namespace

Result<TempFile> CreateBeside(Disk& disk, const std::string& target) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = TempName(target);
    auto fd = disk.CreateExclusive(temp, 0666);
    if (fd) return TempFile{std::move(temp), *fd};
    if (fd.error().code != EEXIST || attempt + 1 >= kNameAttempts) {
      // The caller asked for the target; say why it cannot be written in its terms.
      const int err = fd.error().code;
      return std::unexpected(Error{
          "open " + target + ": " + (err != 0 ? ErrnoText(err) : fd.error().text), false, err});
    }
  }
}

}  // namespace tarn::fs
