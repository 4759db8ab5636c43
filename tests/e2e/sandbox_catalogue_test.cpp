// granary-sandbox serving a generated catalogue (--generate-catalogue), as the listing
// benchmark runs it: tarn lists every variant of the generator's records, in order, and the
// option refuses a size it cannot serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/model_sets.h"
#include "support/process.h"
#include "support/pty.h"

namespace tarn {
namespace {

// The cells of a listed row: its columns are apart by two blanks or more, and no generated
// value holds two blanks in a row.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::size_t at = 0;
  while (at < row.size()) {
    // For "ab  c d   e" the gaps are found at 2 and 7, giving "ab", "c d" and "e": a single blank
    // stays inside its cell. The last cell has no gap after it and runs to the end of the row.
    std::size_t gap = row.find("  ", at);
    if (gap == std::string::npos) gap = row.size();
    cells.push_back(row.substr(at, gap - at));
    at = row.find_first_not_of(' ', gap);
    // Only blanks were left, so trailing padding adds no empty cell.
    if (at == std::string::npos) break;
  }
  return cells;
}

TEST(SandboxGeneratedCatalogue, ListShowsEveryVariantOfTheGeneratedModelsInOrder) {
  // Port 0 lets the system pick a free port, which is then read from the sandbox's output. The
  // object must live until the listing is done, since it is the server tarn talks to.
  testing::PtyProcess sandbox(TARN_SANDBOX,
                              {"--agent-port", "0", "--quiet", "--generate-catalogue", "25x3"});
  ASSERT_TRUE(sandbox.WaitFor("files http://")) << sandbox.Text();
  const std::string text = sandbox.Text();
  const std::string agent = "agent http://127.0.0.1:";
  const std::size_t at = text.find(agent);
  ASSERT_NE(at, std::string::npos) << text;
  // stoi stops at the first character that is not a digit, so whatever follows the port is
  // dropped.
  const std::string port = std::to_string(std::stoi(text.substr(at + agent.size())));

  const auto listed =
      testing::RunProcess(TARN_HARNESS, {"list"}, {.env = {"TARN_TEST_AGENT_PORT=" + port}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::vector<std::string>> want = {{"Model", "Precision", "Chipset", "Backend"},
                                                {"-----", "---------", "-------", "-------"}};
  // The arguments must match the 25x3 given to the sandbox, as the expected rows are generated
  // here a second time.
  for (const services::ModelRecord& m : services::GeneratedModels(25, 3)) {
    for (const services::VariantRecord& v : m.performance_reference_info) {
      want.push_back({m.model_name, v.precision_name, v.soc_name, v.backend_name});
    }
  }
  std::vector<std::vector<std::string>> got;
  // Each row ends at its line feed; text after the last one would not be compared.
  for (std::size_t from = 0, eol; (eol = listed.out.find('\n', from)) != std::string::npos;
       from = eol + 1) {
    got.push_back(Cells(listed.out.substr(from, eol - from)));
  }
  EXPECT_EQ(got, want) << listed.out;
}

TEST(SandboxGeneratedCatalogue, RefusesASizeItCannotServe) {
  const std::string wants =
      "granary-sandbox: --generate-catalogue wants MODELSxVARIANTS (at most 1000000x1000), got ";
  // 1000001x1 and 1x1001 are each one past a limit. The last case gives a valid size, 1x1, so only
  // its pairing with --catalogue can be what is refused.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--generate-catalogue", "10"}, wants + "10\n"},
      {{"--generate-catalogue", "x3"}, wants + "x3\n"},
      {{"--generate-catalogue", "10x"}, wants + "10x\n"},
      {{"--generate-catalogue", "-1x2"}, wants + "-1x2\n"},
      {{"--generate-catalogue", "10x3x4"}, wants + "10x3x4\n"},
      {{"--generate-catalogue", "1000001x1"}, wants + "1000001x1\n"},
      {{"--generate-catalogue", "1x1001"}, wants + "1x1001\n"},
      {{"--catalogue", "models.json", "--generate-catalogue", "1x1"},
       "granary-sandbox: --catalogue and --generate-catalogue exclude each other\n"},
  };
  for (const Case& c : cases) {
    // The last argument is the size in every case, so it names the case.
    SCOPED_TRACE(c.args.back());
    const auto run = testing::RunProcess(TARN_SANDBOX, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Only the start is compared, which leaves room for more text after the error line.
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
}

}  // namespace
}  // namespace tarn
