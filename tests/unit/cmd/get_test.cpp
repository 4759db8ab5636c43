// The `get` command run in-process through the real command tree, against a stand-in agent,
// authentication service and model service.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/root.h"
#include "pkg/service/auth.h"
#include "pkg/service/catalogue.h"
#include "pkg/service/node.h"
#include "pkg/service/settings.h"
#include "pkg/service/transfer.h"
#include "pkg/utils/errors.h"
#include "support/agent.h"
#include "support/auth_service.h"
#include "support/file_host.h"
#include "support/model_service.h"
#include "support/program.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace {

namespace service = tarn::service;
using tarn::testing::ModelRow;

const std::vector<ModelRow> kCatalogue = {
    {"yolov6l", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}}},
    {"Qwen2.5-VL-3B-Instruct (392x392)", {{"W4A16", "Qualcomm QCS8550", "QNN2.36", 202}}},
};

class GetCommandTest : public ::testing::Test {
 protected:
  // The body runs once all members are built, so both services already have their addresses.
  GetCommandTest() {
    agent_.ServeEndpoints(login_.url(), models_.url());
    models_.Catalogue(kCatalogue);
    models_.DownloadPath("/files/model.zip");
  }

  static service::Settings MakeSettings(int agent_port) {
    service::Settings s = tarn::testing::AgentAt(agent_port);
    s.file_host_url = tarn::testing::FileHost::RefusingUrl();
    return s;
  }

  void StoreAccount() {
    tarn::testing::StoreAlice(agent_, login_, p_.services().settings.sealing_key);
  }

  int Run(const std::vector<std::string>& args) {
    // Forgets earlier requests, so that the counts a test reads belong to this run alone and do
    // not add up over a table.
    models_.server().ClearRequests();
    return p_.Run(args);
  }

  tarn::testing::ModelService models_;
  tarn::testing::Agent agent_;
  tarn::testing::AuthService login_;
  // Must stay below agent_, whose port its initializer reads: members are built in the order they
  // are declared. The program is also destroyed first, while the servers it talks to still stand.
  tarn::testing::Program p_{MakeSettings(agent_.port())};
};

// The rows follow the order of the checks: model, backend, chipset, precision, then the catalogue,
// then the account. No account is stored here, so a wrong model is reported before the missing
// log-in. "qcs8550" is enough to match "Qualcomm QCS8550", but "qualcomm" is not.
TEST_F(GetCommandTest, FailuresPrintTheirTextAndEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool catalogue_asked;
  };
  const Case cases[] = {
      {{"get"}, "Error: Model name is empty\n", false},
      {{"get", "yolov6l"}, "Error: Model name is empty\n", false},  // positional words ignored
      {{"get", "-m="}, "Error: Model name is empty\n", false},
      {{"get", "-m", "yolov6l"}, "Error: Backend is empty\n", false},
      {{"get", "-m", "yolov6l", "-b", "qnn2.23"}, "Error: Chipset is empty\n", false},
      {{"get", "-m", "yolov6l", "-b", "qnn2.23", "-c", "qcs8550"},
       "Error: Precision is empty\n",
       false},
      {{"get", "-m", "yolov6", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"},
       "Model not found\n",
       true},
      {{"get", "-m", "yolov6l", "-p", "fp16", "-c", "qualcomm", "-b", "qnn2.23"},
       "Model not found\n",
       true},
      {{"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"},
       "Invalid account, please login\n",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << c.out;
    EXPECT_EQ(p_.out.str(), c.out);
    EXPECT_EQ(p_.err.str(), "");
    EXPECT_EQ(models_.CatalogueRequests().size(), c.catalogue_asked ? 1u : 0u) << c.out;
    EXPECT_TRUE(models_.DownloadRequests().empty()) << c.out;
  }
}

// With no agent to ask, the endpoints fall back to the built-in pair, here the stand-ins: a
// TARN_CONNECTIONS that cannot be taken must be named before the catalogue or the log-in is
// asked, not left to the transfer. An empty value is still refused first.
TEST_F(GetCommandTest, AWrongConnectionCountIsNamedBeforeAnyRequest) {
  service::Settings settings = MakeSettings(tarn::testing::ClosedPort());
  settings.auth_url = login_.url();
  settings.model_url = models_.url();
  // 0 lies just below the accepted range of 1 to 16. The call itself reports nothing here; the
  // text comes back in quotes in the message of the run.
  service::TakeConnections(settings.split, "0");
  tarn::testing::Program p(settings);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"},
       "TARN_CONNECTIONS must be a whole number from 1 to 16, not \"0\"\n"},
      {{"get", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"}, "Error: Model name is empty\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.Run(c.args), 1) << c.out;
    EXPECT_EQ(p.out.str(), c.out);
    EXPECT_EQ(p.err.str(), "");
  }
  // These runs go through p directly and not through the fixture's Run, which would clear the
  // model service's record, so the check covers both rows.
  EXPECT_TRUE(models_.server().requests().empty());
  EXPECT_TRUE(login_.server().requests().empty());
}

TEST_F(GetCommandTest, PassesTheValuesAsTypedUpToTheTransfer) {
  StoreAccount();
  const tarn::testing::TempDir tmp("tarn-get");
  const std::string& dir = tmp.path();
  const int status = Run({"get", "-m", "qwen2.5-vl-3b-instruct (392x392)", "-p", "w4a16", "-c",
                          "Qualcomm QCS8550", "-b", "qnn2.36", "-d", dir});
  const auto list = models_.CatalogueRequests();
  ASSERT_EQ(list.size(), 1u);
  // The name is sent as typed, not in the catalogue's spelling. The raw string needs its j
  // delimiter because the text holds `)"`, which would end a plain one early.
  EXPECT_EQ(list[0].body,
            R"j({"index":1,"limit":10000,"model_name":"qwen2.5-vl-3b-instruct (392x392)"})j");
  const auto ref = models_.DownloadRequests();
  ASSERT_EQ(ref.size(), 1u);
  // 202 is the id of the second catalogue row, found although w4a16 and qnn2.36 were typed in
  // lower case.
  EXPECT_EQ(ref[0].body, R"({"id":202,"download_type":"code"})");
  EXPECT_EQ(ref[0].Header("Authorization"), "Bearer tok-1");

  // The file host of these settings does not exist: the transfer shows why and the command
  // adds no line of its own.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(p_.out.str(), "Downloading model from " + models_.url() + " to directory: " + dir +
                              "\n\n" + std::string(tarn::utils::kNetworkError) + "\n");
}

}  // namespace
