// The model service's handlers and its catalogue: pages filtered by a part of the model name,
// catalogue files in each form the service's answers come in, and download references for
// holders of a token only.
#include "services/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/json_text.h"
#include "services/paths.h"
#include "support/temp_dir.h"
#include "unit/services/reply_case.h"

namespace tarn::services {
namespace {

// An empty token sends no authorization header at all, which is how the rows without a token are
// made.
RecordedRequest Post(std::string_view path, std::string body, std::string token = "") {
  RecordedRequest req{.method = "POST", .path = std::string(path), .body = std::move(body)};
  if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
  return req;
}

// The names of the models on a page, with its page and total counts.
struct Page {
  // The -1 marks a count that was not read. A real page has counts of 0 or more, so an unreadable
  // one cannot pass for an empty one.
  std::int64_t pages = -1, total = -1;
  std::vector<std::string> names;
  // Compares both counts and the names in order, so models in the wrong order fail too.
  bool operator==(const Page&) const = default;
};

// Turns a page's text back into a Page for comparison. Gaps in the text do not stop it: a missing
// count stays -1, a missing list reads as empty and a model without a name shows as "?", so the
// mismatch appears in the failure message.
Page Read(const std::string& page_json) {
  Page page;
  const auto page_object = ParseObject(page_json);
  if (!page_object) return page;
  page.pages = IntMember(*page_object, "pages").value_or(-1);
  page.total = IntMember(*page_object, "total").value_or(-1);
  const auto models = ParseArray(page_object->Find("models").value_or("[]"));
  for (const std::string_view model : models.value_or(std::vector<std::string_view>{})) {
    page.names.push_back(StringMember(*ParseObject(model), "model_name").value_or("?"));
  }
  return page;
}

TEST(Catalogue, PagesTheModelsWhoseNameHoldsTheFilter) {
  const Catalogue catalogue = Catalogue::BuiltIn();
  // In the catalogue's own order, which pages must keep.
  const std::vector<std::string> all = {
      "yolov6l",  "yolov8n", "resnet50", "whisper_small", "Qwen2.5-VL-3B-Instruct (392x392)",
      "sam2_tiny"};
  // The number of pages is the total divided by the limit, rounded up: six models at four a page
  // make two, the second holding the last two. A page past the end keeps the true counts with no
  // models, and no match gives 0 pages. The INT64_MAX row is there for the arithmetic, as
  // multiplying index by limit would overflow 64 bits.
  struct Case {
    std::string filter;
    std::int64_t index, limit;
    Page want;
  } cases[] = {
      {"", 1, 10000, {1, 6, all}},
      {"YOLO", 1, 10, {1, 2, {"yolov6l", "yolov8n"}}},
      {"yolo", 2, 1, {2, 2, {"yolov8n"}}},
      {"yolo", 3, 1, {2, 2, {}}},
      {"", 2, 4, {2, 6, {"Qwen2.5-VL-3B-Instruct (392x392)", "sam2_tiny"}}},
      {"", 0, 0, {6, 6, {"yolov6l"}}},  // index and limit below 1 count as 1
      {"", INT64_MAX, INT64_MAX, {1, 6, {}}},
      {"nothing", 1, 10, {0, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " " + std::to_string(c.index) + "/" + std::to_string(c.limit));
    EXPECT_EQ(Read(catalogue.Page(c.filter, c.index, c.limit)), c.want);
  }
  EXPECT_EQ(catalogue.ModelOfVariant(10501), "Qwen2.5-VL-3B-Instruct (392x392)");
  // An unknown variant is nullopt and not an empty name, so the handler can answer that it does
  // not exist.
  EXPECT_EQ(catalogue.ModelOfVariant(1), std::nullopt);
  // The blank and both brackets of the model's name become underscores, so "Instruct (392x392)"
  // turns into "Instruct__392x392_". Dots and hyphens stay.
  EXPECT_TRUE(catalogue.HasFile("granary_Qwen2.5-VL-3B-Instruct__392x392_.zip"));
  EXPECT_FALSE(catalogue.HasFile("granary_nope.zip"));
}

TEST(Catalogue, ReadsAFileInEachFormOfTheAnswer) {
  testing::TempDir tmp("tarn-catalogue");
  // The blanks and the line break are deliberate: the page compared at the end must come out
  // without them. Model b has no variants, which must not stop the file from being read.
  const std::string models = R"([{"model_name":"a", "performance_reference_info":[
      {"performance_reference_id":7}]}, {"model_name":"b"}])";
  // The first three rows wrap the same list in less and less, and must all give the same
  // catalogue. The error texts count models from 1, so the 7 in second place is "model 2".
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // nullopt: read, with models a and b
  } cases[] = {
      {"a whole answer",
       R"({"code":200,"message":"success","data":{"pages":1,"models":)" + models + "}}",
       std::nullopt},
      {"a page", R"({"models":)" + models + "}", std::nullopt},
      {"a list", models, std::nullopt},
      {"no list", R"({"data":{"pages":1}})", "no list of models found"},
      {"a model not an object", R"([{"model_name":"a"},7])", "model 2 is not an object"},
      {"not JSON", "{\"models\":[", "not a JSON object or array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes over the same file, so each must be read afresh from disk.
    const std::string path = tmp.path() + "/catalogue.json";
    testing::WriteFile(path, c.text);
    const auto catalogue = Catalogue::FromFile(path);
    if (c.error) {
      ASSERT_FALSE(catalogue);
      // The message begins with the path, which tells the user which file to mend.
      EXPECT_EQ(catalogue.error(), path + ": " + *c.error);
      continue;
    }
    ASSERT_TRUE(catalogue) << catalogue.error();
    EXPECT_EQ(catalogue->size(), 2u);
    // The variant's number leads back to the model that lists it.
    EXPECT_EQ(catalogue->ModelOfVariant(7), "a");
    // A page hands each model out as it was written, less the blanks.
    EXPECT_EQ(catalogue->Page("", 1, 10),
              R"({"pages":1,"total":2,"models":[{"model_name":"a","performance_reference_info":)"
              R"([{"performance_reference_id":7}]},{"model_name":"b"}]})");
  }
  // A file that cannot be opened is an error, not an empty catalogue.
  EXPECT_FALSE(Catalogue::FromFile(tmp.path() + "/missing.json"));
}

// Requests go through a router here, so the paths Mount registers are tested along with the
// handlers. Listing needs no token; a download reference does.
TEST(Models, ListsAndNamesFilesForTokenHolders) {
  const Catalogue catalogue = Catalogue::BuiltIn();
  Login login;
  login.AddUser("demo", "d", "at-held");
  // The log-in has to come first, as it hands out the token the later rows carry. It is fatal if
  // it fails, because those rows would then fail for the wrong reason. The password is compared as
  // the text it is, so "d" will do for a digest.
  ASSERT_NE(
      login.LogIn(Post(kLoginPath, R"({"account":"demo","password":"d"})")).body.find("at-held"),
      std::string::npos);
  // The catalogue and the log-in service are declared before the model service and so are
  // destroyed after it.
  Models models(catalogue, login.tokens());
  const std::string bad_token =
      Envelope(401, {.message = Bilingual("令牌无效或已过期", "Invalid or expired token")});
  Router router;
  models.Mount(router);
  // A bad token is 401 in both the HTTP status and the envelope, but an unknown variant is HTTP
  // 200 with 404 only in the envelope. An id given as a string is malformed, even when its digits
  // name a real variant. A list request without paging gets page 1 with a limit of 10.
  ExpectReplies(
      {
          {"reference", Post(kDownloadRefPath, R"({"id":10101,"download_type":"code"})", "at-held"),
           200, R"({"code":200,"message":"success","data":"/files/granary_yolov6l.zip"})"},
          {"name made safe", Post(kDownloadRefPath, R"({"id":10501})", "at-held"), 200,
           R"({"code":200,"message":"success","data":"/files/granary_Qwen2.5-VL-3B-Instruct__392x392_.zip"})"},
          {"no token", Post(kDownloadRefPath, R"({"id":10101})"), 401, bad_token},
          {"a token never handed out", Post(kDownloadRefPath, R"({"id":10101})", "at-forged"), 401,
           bad_token},
          {"unknown variant", Post(kDownloadRefPath, R"({"id":1})", "at-held"), 200,
           Envelope(404, {.message = Bilingual("模型版本不存在", "No such model variant")})},
          {"no id", Post(kDownloadRefPath, R"({"id":"10101"})", "at-held"), 400,
           Envelope(400, {.message = Bilingual("请求格式错误", "Malformed download request")})},
          {"list", Post(kCataloguePath, R"({"model_name":"RESNET","index":1,"limit":10000})"), 200,
           Envelope(200, {.message = "success", .data = catalogue.Page("resnet", 1, 10000)})},
          {"list without paging", Post(kCataloguePath, "{}"), 200,
           Envelope(200, {.message = "success", .data = catalogue.Page("", 1, 10)})},
          {"list malformed", Post(kCataloguePath, "nope"), 400,
           Envelope(400, {.message = Bilingual("请求格式错误", "Malformed list request")})},
      },
      [&](const RecordedRequest& req) { return router.Dispatch(req); });
}

}  // namespace
}  // namespace tarn::services
