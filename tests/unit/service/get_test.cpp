#include "pkg/service/get.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/service/settings.h"
#include "pkg/service/transfer.h"
#include "support/get_world.h"
#include "support/model_service.h"
#include "support/program.h"
#include "tarn/build_config.h"

namespace tarn::testing {
namespace {

namespace service = tarn::service;

const std::vector<ModelRow> kYolo = {
    {"yolov6l",
     {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}, {"int8", "Qualcomm QCS6490", "qnn2.23", 102}}},
};

// The `get` use case of the program's parts in the world of one `get`: the local agent, the
// authentication service and the model service on loopback, each test scripting the step it
// is about. What the transfer makes of the file URL is `ps`'s to test.
class GetTest : public GetWorld {
 protected:
  GetTest() : GetWorld("tarn-get-use") {}

  // An account held by the agent that the authentication service accepts.
  void StoreAccount() { StoreAlice(agent_, login_, TARN_SEALING_KEY); }

  Program p_{Settings()};
  service::GetService& get_ = p_.services().get;
};

TEST_F(GetTest, DownloadChecksArgumentsInOrderBeforeAnyRequest) {
  struct Case {
    const char *model, *precision, *chipset, *backend, *error;
  };
  const Case cases[] = {
      {"", "", "", "", "Error: Model name is empty"},
      {"", "", "qcs8550", "qnn2.23", "Error: Model name is empty"},
      {"m", "", "", "", "Error: Backend is empty"},
      {"m", "fp16", "", "", "Error: Backend is empty"},
      {"m", "", "", "b", "Error: Chipset is empty"},
      {"m", "", "c", "b", "Error: Precision is empty"},
  };
  for (const auto& c : cases) {
    auto r = get_.Download(c.model, c.precision, c.chipset, c.backend, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_TRUE(agent_.server().requests().empty());
  EXPECT_TRUE(models_.server().requests().empty());
}

TEST_F(GetTest, DownloadStopsAtTheFirstFailingStep) {
  struct Case {
    const char* name;
    Reply catalogue;
    bool account;
    std::string error;
    bool reference_asked;
  };
  const Case cases[] = {
      {"catalogue refused", {.status = 404}, true, "Unable to retrieve model list", false},
      {"no such variant",
       {.body = CatalogueJson({{"yolov6l", {{"int8", "QCS8550", "qnn2.23", 1}}}})},
       true,
       "Model not found",
       false},
      {"catalogue refused by its code",
       {.body = Envelope(500)},
       true,
       "Unable to retrieve model list",
       false},
      {"empty catalogue",
       {.body = Envelope(200, {.data = R"({"models":[]})"})},
       true,
       "Model not found",
       false},
      {"no account", {.body = CatalogueJson(kYolo)}, false, "Invalid account, please login", false},
  };
  for (const auto& c : cases) {
    models_.server().ClearRequests();
    agent_.Clear();
    if (c.account) StoreAccount();
    models_.Catalogue(c.catalogue);
    models_.DownloadPath("/files/x.zip");
    auto r = get_.Download("YOLOv6L", "FP16", "qcs8550", "QNN2.23", "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_EQ(models_.DownloadRequests().size(), c.reference_asked ? 1u : 0u) << c.name;
  }
}

TEST_F(GetTest, DownloadHandsTheFileUrlToTheTransfer) {
  StoreAccount();
  models_.Catalogue({
      {"other", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 7}}},
      {"yolov6l", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}}},
  });
  models_.DownloadPath("/files/yolov6l.zip");
  const std::string dir = root_ + "/somewhere";
  auto r = get_.Download("YOLOv6L", "FP16", "qcs8550", "QNN2.23", dir);

  const auto list = models_.CatalogueRequests();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].body, R"({"index":1,"limit":10000,"model_name":"YOLOv6L"})");
  const auto ref = models_.DownloadRequests();
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_EQ(ref[0].body, R"({"id":101,"download_type":"code"})");
  // Whatever the transfer answers for that URL and directory is the answer of the download.
  auto direct = p_.services().ps.Download(files_.url() + "/files/yolov6l.zip", dir);
  ASSERT_EQ(r.has_value(), direct.has_value());
  if (!r) {
    EXPECT_EQ(r.error().text, direct.error().text);
  }
}

}  // namespace
}  // namespace tarn::testing
