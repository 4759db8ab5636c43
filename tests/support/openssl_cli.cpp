/*
 * Runs the openssl tool through a shell, with the input in a temporary file as its standard input,
 * and reads its output from a pipe.
 */
#include "support/openssl_cli.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace tarn::testing {

std::string Openssl(const std::string& args, std::string_view input) {
  char path[] = "/tmp/tarn-openssl-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string command = "openssl " + args + " < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // A failed popen counts as status -1, so it fails the expectation below just as a failing tool
  // does.
  int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  EXPECT_EQ(status, 0) << command;
  return out;
}

}  // namespace tarn::testing
