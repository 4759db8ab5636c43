// The test file host as a program, for the download benchmark: serves PATH with SIZE generated
// bytes on 127.0.0.1, prints its base URL, and serves until its standard input closes.
//   file_host PATH SIZE
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/file_host.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: file_host PATH SIZE\n");
    return 2;
  }
  tarn::testing::FileHost host;
  host.Serve(argv[1], {.size = std::strtoll(argv[2], nullptr, 10)});
  std::printf("%s\n", host.url().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
