#include "pkg/transfer/file_name.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/fs/path.h"
#include "platform/text/quote.h"

namespace tarn::transfer {
namespace {

// The file-name limit of the file system that holds `dir`, asked of `dir` or, while it does
// not exist yet, of the nearest directory above it that does; -1 when there is no limit.
long NameMax(std::string dir) {
  for (;;) {
    errno = 0;
    const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    if (n > 0) return n;
    if (n == -1 && errno == 0) return -1;
    if ((errno != ENOENT && errno != ENOTDIR) || dir == "/" || dir == ".") break;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir = fs::DirOf(dir);
  }
  return NAME_MAX;  // the POSIX limit of the common file systems
}

}  // namespace

std::string_view WithoutQuery(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

std::string LastSegment(std::string_view file_url) {
  file_url = WithoutQuery(file_url);
  const std::size_t slash = file_url.rfind('/');
  return std::string(slash == std::string_view::npos ? file_url : file_url.substr(slash + 1));
}

std::string FileName(std::string_view last_segment) {
  constexpr std::string_view kMark = "granary_";
  const std::size_t at = last_segment.find(kMark);
  if (at == std::string_view::npos) return std::string(last_segment);
  return std::string(last_segment.substr(at + kMark.size()));
}

Result<std::string> SaveName(std::string_view file_url) {
  std::string name = FileName(LastSegment(file_url));
  // Joined to a directory, these would name the directory itself or its parent.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return Fail("The file URL " + text::Quote(file_url) + " names no file to save");
  }
  // A hidden name could replace a dotfile (".bashrc" with -d ~) or one of our own partials.
  if (name.starts_with('.')) {
    return Fail("The file URL " + text::Quote(file_url) +
                " names a hidden file: " + text::Quote(name));
  }
  return name;
}

Result<void> NameFits(const std::string& dir, const std::string& name) {
  const long max = NameMax(dir);
  const std::size_t longest = SidecarTempName(name).size();
  if (max < 0 || longest <= static_cast<std::size_t>(max)) return {};
  const std::size_t room = longest - name.size();
  const std::size_t allowed = static_cast<std::size_t>(max) > room ? max - room : 0;
  return Fail("The file name " + text::Quote(name) + " is too long to save in " + dir +
              ": at most " + std::to_string(allowed) + " bytes");
}

namespace {

std::string Hidden(std::string_view name, std::string_view suffix) {
  std::string out = ".";
  out += name;
  out += suffix;
  return out;
}

}  // namespace

std::string PartialName(std::string_view name) {
  return Hidden(name, kPartialSuffix);
}

std::string SidecarName(std::string_view name) {
  return Hidden(name, kSidecarSuffix);
}

std::string SidecarTempName(std::string_view name) {
  return Hidden(name, kSidecarTempSuffix);
}

}  // namespace tarn::transfer
