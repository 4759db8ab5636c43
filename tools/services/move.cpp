#include "services/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace tarn::services {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::unexpected<MoveRefusal> Refuse(int status, std::string zh, std::string en) {
  return std::unexpected(MoveRefusal{status, std::move(zh), std::move(en)});
}

std::string Why(int error) {
  return std::system_category().message(error);
}

// Lexically clean, without a trailing separator, so that components compare.
fs::path Clean(const fs::path& path) {
  fs::path whole = path.lexically_normal();
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  return whole;
}

// Whether `path` is `dir` itself (when `or_same`) or lies below it, both clean and absolute.
bool Within(const fs::path& path, const fs::path& dir, bool or_same) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return or_same || p != path.end();
}

// Where an open directory really is, every link on the way resolved: the kernel's own record,
// which no later change of the path can alter.
std::optional<fs::path> RealPath(const Fd& dir) {
  std::error_code ec;
  fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(dir.get()), ec);
  if (ec || !where.is_absolute()) return std::nullopt;
  return where;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 bits{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits()));
  return text;
}

// Copies what `in` holds into `out` from the start.
bool CopyBytes(int in, int out) {
  if (::lseek(in, 0, SEEK_SET) != 0) return false;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

// Across file systems: the bytes go into a temporary file beside the destination, which is
// synced before it is renamed over the destination, so a crash leaves either the whole file
// or none.
std::expected<void, MoveRefusal> CopyAcross(const Fd& in, const struct stat& source,
                                            const std::string& src, const Fd& dir,
                                            const std::string& name, const std::string& dst) {
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temp = "." + name + ".part-" + RandomSuffix();
    out = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) break;
  }
  if (!out) {
    return Refuse(500, "无法创建临时文件",
                  "Cannot create a file beside " + dst + ": " + Why(errno));
  }
  const bool written = CopyBytes(in.get(), out.get()) &&
                       ::fchmod(out.get(), source.st_mode & 0777) == 0 && ::fsync(out.get()) == 0;
  const int copy_error = errno;
  out = Fd();
  if (!written || ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    const int error = written ? errno : copy_error;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Refuse(500, "移动文件失败", "Cannot copy " + src + " to " + dst + ": " + Why(error));
  }
  ::fsync(dir.get());
  // Only the file that was copied goes; one put in its place meanwhile stays.
  struct stat now {};
  if (::lstat(src.c_str(), &now) == 0 && SameFile(now, source)) ::unlink(src.c_str());
  return {};
}

}  // namespace

std::expected<void, MoveRefusal> MoveIntoFinal(const std::string& final_dir,
                                               std::string_view src_text,
                                               std::string_view dst_text) {
  const std::string src(src_text);
  const std::string dst(dst_text);
  if (src.find('\0') != std::string::npos || dst.find('\0') != std::string::npos) {
    return Refuse(400, "路径无效", "A path may not hold a NUL byte");
  }
  if (!fs::path(dst).is_absolute()) {
    return Refuse(400, "目标路径必须是绝对路径", "Destination must be an absolute path: " + dst);
  }
  if (!fs::path(src).is_absolute()) {
    return Refuse(400, "源路径必须是绝对路径", "Source must be an absolute path: " + src);
  }

  // Cleaned before the check, so that ".." cannot climb out of the final directory.
  const fs::path root = Clean(final_dir);
  const fs::path target = Clean(dst);
  const std::string outside = "Destination is outside " + final_dir + ": " + dst;
  if (!root.is_absolute() || !Within(target, root, false)) {
    return Refuse(403, "目标路径不在模型目录内", outside);
  }
  if (!fs::path(dst).lexically_normal().has_filename()) {
    return Refuse(400, "目标路径是目录", "Destination names a directory, not a file: " + dst);
  }

  struct stat source {};
  if (::lstat(src.c_str(), &source) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Refuse(404, "文件不存在", "No such file: " + src);
    }
    return Refuse(403, "无法读取源文件", "Cannot read " + src + ": " + Why(errno));
  }
  if (S_ISLNK(source.st_mode)) {
    return Refuse(400, "源文件是符号链接", "Source is a symbolic link: " + src);
  }
  if (S_ISDIR(source.st_mode)) return Refuse(400, "源路径是目录", "Source is a directory: " + src);
  if (!S_ISREG(source.st_mode)) {
    return Refuse(400, "源路径不是普通文件", "Source is not a regular file: " + src);
  }
  // Held open from here on: a link put in its place later cannot be opened through O_NOFOLLOW,
  // and the rename below is checked against this very file.
  const Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return Refuse(403, "无法读取源文件", "Cannot read " + src + ": " + Why(errno));
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0 || !SameFile(opened, source) || !S_ISREG(opened.st_mode)) {
    return Refuse(409, "源文件在检查时被更改", "Source changed while it was checked: " + src);
  }

  std::error_code ec;
  fs::create_directories(root, ec);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto real_root = dir ? RealPath(dir) : std::nullopt;
  if (!real_root) {
    return Refuse(500, "模型目录不可用",
                  "The final directory " + final_dir +
                      " is not available: " + (ec ? ec.message() : Why(errno)));
  }

  // Down to the destination's directory one component at a time, each opened and then located
  // by the kernel: a link inside that points outside is caught even if it appears mid-way.
  const fs::path inner = target.lexically_relative(root);
  std::vector<std::string> parts;
  for (const fs::path& part : inner) parts.push_back(part.string());
  const std::string name = parts.back();
  parts.pop_back();
  fs::path walked = root;
  for (const std::string& part : parts) {
    walked /= part;
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return Refuse(500, "无法创建目录", "Cannot create " + walked.string() + ": " + Why(errno));
      }
      next = Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!next) {
      return Refuse(errno == ENOTDIR ? 409 : 500, "目标路径无效",
                    "Cannot open " + walked.string() + ": " + Why(errno));
    }
    const auto where = RealPath(next);
    if (!where || !Within(*where, *real_root, true)) {
      return Refuse(403, "目标路径不在模型目录内", outside + " (a symbolic link leads out)");
    }
    dir = std::move(next);
  }

  struct stat existing {};
  if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(existing.st_mode)) {
    return Refuse(409, "目标路径是目录", "Destination is a directory: " + dst);
  }

  if (::renameat(AT_FDCWD, src.c_str(), dir.get(), name.c_str()) != 0) {
    if (errno == EXDEV) return CopyAcross(in, source, src, dir, name, dst);
    return Refuse(500, "移动文件失败", "Cannot move " + src + " to " + dst + ": " + Why(errno));
  }
  // What was renamed is whatever the source path named at that instant; if that is no longer
  // the file checked above, it goes back where it came from.
  struct stat moved {};
  if (::fstatat(dir.get(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(moved, source)) {
    ::renameat(dir.get(), name.c_str(), AT_FDCWD, src.c_str());
    return Refuse(409, "源文件在移动时被更改", "Source changed while it was moved: " + src);
  }
  ::fsync(dir.get());
  return {};
}

}  // namespace tarn::services
