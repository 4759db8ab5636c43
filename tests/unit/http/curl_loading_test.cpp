// libcurl is found at run time; a broken or missing one must give an error, not a crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/http/client.h"
#include "support/temp_dir.h"

namespace tarn::http {
namespace {

TEST(CurlLoading, UnusableLibraryIsAnErrorForEveryRequest) {
  // The loader reads LD_LIBRARY_PATH when a process starts: the check runs in a fresh child
  // that finds a file named libcurl.so.4 which is no library at all.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const tarn::testing::TempDir tmp("tarn-curl");
  const std::filesystem::path dir = tmp.path();
  std::ofstream(dir / "libcurl.so.4") << "not a shared library";
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);

  EXPECT_EXIT(
      {
        Client client(std::chrono::seconds(1));
        for (int i = 0; i < 2; ++i) {
          auto r = client.Send({"GET", "http://127.0.0.1:1/x"});
          if (r || r.error().kind != Failure::Kind::Transport) std::exit(1);
          std::fprintf(stderr, "%s\n", r.error().text.c_str());
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Get \"http://127.0.0.1:1/x\": cannot load libcurl.so.4: ");

  ::unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
}  // namespace tarn::http
