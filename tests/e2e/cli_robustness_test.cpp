// Arbitrary bytes on the command line end in a parser report or a help text, never a signal.
// The words never name a program command without -h, so nothing here reaches the network.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarn {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

std::string Describe(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) {
    s += '[';
    s.append(a, 0, 40);
    s += ']';
  }
  return s;
}

// A clean ending: a report on standard error with status 1, or a status 0 with some output.
void ExpectCleanEnding(const ProcessResult& r, const std::vector<std::string>& args) {
  ASSERT_EQ(r.spawn_error, "");
  EXPECT_EQ(r.signal, 0) << Describe(args);
  if (r.status == 1) {
    EXPECT_TRUE(r.err.starts_with("Error: ")) << Describe(args) << "\n" << r.err.substr(0, 200);
    EXPECT_FALSE(r.out.empty()) << Describe(args);
  } else {
    EXPECT_EQ(r.status, 0) << Describe(args);
    EXPECT_FALSE(r.out.empty() && r.err.empty()) << Describe(args);
  }
}

std::string RandomWord(std::mt19937& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(1, 255);  // argv cannot carry NUL
  std::uniform_int_distribution<int> kind(0, 2);
  const std::size_t n = len(rng);
  const int k = kind(rng);  // a third each of plain words, "-x..." and "--x..."
  std::string w(k == 1 ? 1 : k == 2 ? 2 : 0, '-');
  for (std::size_t i = 0; i < n; ++i) w += static_cast<char>(byte(rng));
  return w;
}

TEST(BadInput, RandomBytesAfterEveryEntryPoint) {
  const std::vector<std::vector<std::string>> prefixes = {
      {},
      {"help"},
      {"completion", "bash"},
      {"completion", "fish"},
      {"__complete"},
      {"__completeNoDesc"},
      {"get", "-h"},
      {"node", "--help"},
      {"list", "-h"},
      {"login", "-h"},
  };
  std::mt19937 rng(20240229);  // fixed: a failure must reproduce
  for (int round = 0; round < 20; ++round) {
    for (const auto& prefix : prefixes) {
      std::vector<std::string> args = prefix;
      const int words = 1 + round % 5;
      for (int i = 0; i < words; ++i) args.push_back(RandomWord(rng, 24));
      // A random first word at the root must not happen to name a program command.
      if (prefix.empty() &&
          (args[0] == "get" || args[0] == "login" || args[0] == "node" || args[0] == "list")) {
        continue;
      }
      ExpectCleanEnding(RunProcess(TARN_BINARY, args), args);
    }
  }
}

TEST(BadInput, LongWordsAndManyWords) {
  const std::string long_word(100000, 'x');  // one argv string may not exceed 128 KiB
  const std::string invalid(100000, '\xff');
  std::vector<std::string> many_help{"help"}, many_complete{"__complete"}, many_get{"get", "-h"};
  for (int i = 0; i < 10000; ++i) {
    std::string w(i % 3 == 0 ? 1 : 0, '-');
    w += std::to_string(i);
    w += "\x01\xc3";
    many_help.push_back(w);
    many_complete.push_back(w);
    many_get.push_back(w);
  }
  const std::vector<std::vector<std::string>> cases = {
      {long_word},
      {invalid},
      {"-" + long_word},
      {"--" + long_word + "=v"},
      {"node", "-h", "-" + std::string(100000, 'd')},
      {"get", "-m", long_word, "-h"},
      {"help", invalid},
      {"__complete", long_word},
      {"__complete", "get", "-" + long_word},
      {"__complete", "get", "--model", invalid},
      many_help,
      many_complete,
      many_get,
  };
  for (const auto& args : cases) ExpectCleanEnding(RunProcess(TARN_BINARY, args), args);
}

}  // namespace
}  // namespace tarn
