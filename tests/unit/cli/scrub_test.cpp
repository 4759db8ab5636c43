/*
 * Checks that a password given on the command line is overwritten in the argument vector itself,
 * and only where it is the value of that flag. Each case passes through a helper that builds an
 * argument vector over its own strings, runs the scrub and reads the words back. The replacement
 * has the length of the original, six x for "s3cret", so the words keep their size.
 */
#include "platform/cli/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::cli {
namespace {

// Runs the scrub over a writable copy of the words and gives them back.
std::vector<std::string> Scrubbed(std::vector<std::string> words, std::string_view value) {
  // The pointers lead into the strings' own buffers, so words must not grow or be reassigned until
  // they have been read back.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // Ends the vector with a null pointer, as main receives it; the count passed on leaves it out.
  argv.push_back(nullptr);
  ScrubFlagValue(static_cast<int>(words.size()), argv.data(), "password", 'p', value);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) out.emplace_back(argv[i]);
  return out;
}

TEST(ScrubFlagValue, EveryFormTheParserTakesAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> want;
  } cases[] = {
      {"short, separate",
       {"tarn", "login", "-u", "ann", "-p", "s3cret"},
       {"tarn", "login", "-u", "ann", "-p", "xxxxxx"}},
      {"short, joined", {"tarn", "login", "-ps3cret"}, {"tarn", "login", "-pxxxxxx"}},
      {"short with =", {"tarn", "login", "-p=s3cret"}, {"tarn", "login", "-p=xxxxxx"}},
      {"long, separate",
       {"tarn", "login", "--password", "s3cret"},
       {"tarn", "login", "--password", "xxxxxx"}},
      {"long with =",
       {"tarn", "login", "--password=s3cret"},
       {"tarn", "login", "--password=xxxxxx"}},
      {"given twice",
       {"tarn", "login", "-p", "s3cret", "--password=s3cret"},
       {"tarn", "login", "-p", "xxxxxx", "--password=xxxxxx"}},
      {"before the command", {"tarn", "-p", "s3cret", "login"}, {"tarn", "-p", "xxxxxx", "login"}},
      // The same text elsewhere is not the flag's value and stays.
      {"same text as the user",
       {"tarn", "login", "-u", "s3cret", "-p", "s3cret"},
       {"tarn", "login", "-u", "s3cret", "-p", "xxxxxx"}},
      {"after --",
       {"tarn", "login", "--", "-p", "s3cret"},
       {"tarn", "login", "--", "-p", "s3cret"}},
      {"another flag's value",
       {"tarn", "login", "--pass", "s3cret"},
       {"tarn", "login", "--pass", "s3cret"}},
      {"program name", {"s3cret", "-p", "other"}, {"s3cret", "-p", "other"}},
  };
  // The value to hide is "s3cret" in each row. In the program name row "-p" carries "other", so
  // nothing matches and both words stay.
  for (const auto& c : cases) EXPECT_EQ(Scrubbed(c.words, "s3cret"), c.want) << c.name;
  // An empty value has nothing to hide.
  EXPECT_EQ(Scrubbed({"tarn", "login", "-p", ""}, ""),
            (std::vector<std::string>{"tarn", "login", "-p", ""}));
}

}  // namespace
}  // namespace tarn::cli
