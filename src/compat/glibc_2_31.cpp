// Two names that Debian 12's libstdc++.a refers to and glibc 2.31 lacks, for the program that
// is built against Debian 11's C library with libstdc++ linked in (cmake/portable.cmake).
// Defined in the program itself, they serve that libstdc++ whichever C library the program
// later runs with, old or new.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// What the kernel gives, or nothing: the caller cannot go on without it.
void FillRandom(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == ENOSYS) {
      // A kernel older than 3.17: the device file says the same.
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      n = ::read(fd, out, size);
      ::close(fd);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" {

// glibc 2.32 keeps it set while the process has one thread, so that libstdc++ may skip
// atomic reference counts. Never set here: the atomic way is right with any number of threads.
char __libc_single_threaded = 0;

// glibc 2.36; std::random_device's default source. Like glibc's, it never fails: it ends the
// process when the kernel gives no randomness at all.
std::uint32_t arc4random() {
  std::uint32_t value;
  FillRandom(&value, sizeof value);
  return value;
}

}  // extern "C"
