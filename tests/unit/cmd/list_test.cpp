// The `list` command run in-process through the real command tree, against a stand-in model
// service named by a stand-in agent.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/root.h"
#include "pkg/service/auth.h"
#include "pkg/service/catalogue.h"
#include "pkg/service/node.h"
#include "pkg/service/transfer.h"
#include "support/agent.h"
#include "support/model_service.h"
#include "support/program.h"

namespace tarn::testing {
namespace {

namespace service = tarn::service;

const std::string kHeading =
    "Model  Precision  Chipset  Backend\n"
    "-----  ---------  -------  -------\n";

class ListCommandTest : public ::testing::Test {
 protected:
  // The first endpoint is the log-in service. Port 1 is only a placeholder, as these tests set up
  // no account.
  ListCommandTest() { agent_.ServeEndpoints("http://127.0.0.1:1", models_.url()); }

  int Run(const std::vector<std::string>& args) { return p_.Run(args); }

  // Order matters: p_ is built from agent_.port(), so agent_ must be declared before it.
  ModelService models_;
  Agent agent_;
  Program p_{AgentAt(agent_.port())};
};

TEST_F(ListCommandTest, PrintsTheCatalogueInAlignedColumns) {
  struct Case {
    const char* name;
    std::vector<ModelRow> catalogue;
    std::string want;
  };
  // A column is as wide as its longest cell or heading plus two spaces: "Qualcomm QCS8550" has 16
  // characters, so Backend starts 18 after Chipset. The dashes keep the heading's length, and the
  // last column gets no padding. Width counts code points, not bytes or screen cells: the
  // six-character Chinese name takes 18 bytes but is padded by two, like "Éclair".
  const Case cases[] = {
      {"two variants of one model",
       {{"yolov6l",
         {{"fp16", "Qualcomm QCS8550", "qnn2.23", 1}, {"int8", "Qualcomm QCS6490", "qnn2.23", 2}}}},
       "Model    Precision  Chipset           Backend\n"
       "-----    ---------  -------           -------\n"
       "yolov6l  fp16       Qualcomm QCS8550  qnn2.23\n"
       "yolov6l  int8       Qualcomm QCS6490  qnn2.23\n"},
      {"empty catalogue", {}, kHeading},
      {"models without variants", {{"a", {}}, {"b", {}}}, kHeading},
      {"a long name widens its column, never the backend",
       {{"Qwen2.5-VL-3B-Instruct (392x392)", {{"w4a16", "QCS8550", "a very long backend name", 1}}},
        {"r", {{"fp16", "QCS8550", "b", 2}}}},
       "Model                             Precision  Chipset  Backend\n"
       "-----                             ---------  -------  -------\n"
       "Qwen2.5-VL-3B-Instruct (392x392)  w4a16      QCS8550  a very long backend name\n"
       "r                                 fp16       QCS8550  b\n"},
      {"non-ASCII names count code points",
       {{"目标检测模型", {{"fp16", "芯片", "后端", 1}}}, {"Éclair", {{"int8", "s", "b", 2}}}},
       "Model   Precision  Chipset  Backend\n"
       "-----   ---------  -------  -------\n"
       "目标检测模型  fp16       芯片       后端\n"
       "Éclair  int8       s        b\n"},
  };
  for (const auto& c : cases) {
    models_.Catalogue(c.catalogue);
    EXPECT_EQ(Run({"list"}), 0) << c.name;
    EXPECT_EQ(p_.out.str(), c.want) << c.name;
    EXPECT_EQ(p_.err.str(), "") << c.name;
  }
}

TEST_F(ListCommandTest, SendsTheFirstWordAsTheFilter) {
  struct Case {
    std::vector<std::string> args;
    std::string model_name;  // as it appears in the request body
  };
  // Later words are dropped, spaces and case are kept, and "--" lets a word starting with a dash
  // through as the filter.
  const Case cases[] = {
      {{"list"}, ""},
      {{"list", "yolo", "nano"}, "yolo"},
      {{"list", "YOLO"}, "YOLO"},
      {{"list", " two words "}, " two words "},
      {{"list", "--", "-x"}, "-x"},
      {{"list", "模型É"}, "模型É"},
  };
  models_.Catalogue(std::vector<ModelRow>{});
  for (const auto& c : cases) {
    // Without this, requests of earlier cases would add to the count below.
    models_.server().ClearRequests();
    EXPECT_EQ(Run(c.args), 0);
    const auto sent = models_.CatalogueRequests();
    ASSERT_EQ(sent.size(), 1u) << c.args.back();
    // The name is pasted in unescaped, so a case with a quote or backslash would need its JSON
    // escapes here.
    EXPECT_EQ(sent[0].body, R"({"index":1,"limit":10000,"model_name":")" + c.model_name + R"("})");
  }
}

TEST_F(ListCommandTest, AFailurePrintsOnlyItsErrorLine) {
  struct Case {
    const char* name;
    Reply reply;
    // Empty when the exact text is not pinned; the checks on its shape apply instead.
    std::string want;
  };
  const Case cases[] = {
      {"status 404",
       {.status = 404, .body = CatalogueJson({{"a", {{"p", "s", "b", 1}}}})},
       "Unable to retrieve model list\n"},
      {"body cut short",
       {.body = CatalogueJson({{"a", {{"p", "s", "b", 1}}}}), .fault = Reply::Fault::CutBodyShort},
       "Unable to retrieve model list\n"},
      {"refused by its code",
       {.body = Envelope(500, {.message = R"({"zh":"维护中","en":"Under maintenance"})"})},
       "Under maintenance\n"},
      // Models decoded before the fault must not leak into the output.
      {"a bad field after good models",
       {.body =
            Envelope(200, {.data = R"({"models":[{"model_name":"a","performance_reference_info":)"
                                   R"([{"precision_name":"p"}]},{"id":"x"}]})"})},
       ""},
  };
  for (const auto& c : cases) {
    models_.Catalogue(c.reply);
    EXPECT_EQ(Run({"list"}), 1) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(p_.out.str(), c.want) << c.name;
    } else {
      // The JSON reader's own text, on one line, and nothing else.
      const std::string out = p_.out.str();
      // Must stop here: on empty output size() - 1 wraps around to npos, which find also returns,
      // so the next check would pass.
      ASSERT_FALSE(out.empty()) << c.name;
      // The first newline must be the last character, which proves exactly one line.
      EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name << ": " << out;
      EXPECT_EQ(out.find("Model"), std::string::npos) << c.name << ": " << out;
    }
  }
}

}  // namespace
}  // namespace tarn::testing
