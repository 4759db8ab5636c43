/*
 * Runs a table of host strings through IsLoopback and compares each verdict with the expected one.
 */
#include "platform/http/environment.h"

#include <gtest/gtest.h>

namespace tarn::http {
namespace {

TEST(IsLoopback, EverySpellingOfTheLocalHost) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.3.2.1", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"localhost..", false},
      {"notlocalhost", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"example.com", false},
      {".", false},
      {"", false},
  };
  // EXPECT lets later rows run after a mismatch; the streamed host tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace tarn::http
