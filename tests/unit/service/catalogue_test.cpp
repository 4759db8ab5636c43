#include "pkg/service/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/service/settings.h"
#include "pkg/utils/envelope.h"
#include "pkg/utils/errors.h"
#include "support/agent.h"
#include "support/auth_service.h"
#include "support/model_service.h"
#include "support/program.h"

namespace tarn::testing {
namespace {

using tarn::models::ModelInfo;
using tarn::models::ModelPage;
namespace service = tarn::service;

// Expected file URLs are this base with the path from the model service put directly behind it,
// with no separator added.
constexpr const char* kFileHost = "https://files.example.test";
constexpr const char* kToken = "tok-7f3a";

// One model with two variants. The tests that decode fields rely on their order: 101 is the first
// and 102 the second.
const std::vector<ModelRow> kYolo = {
    {"yolov6l",
     {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}, {"int8", "Qualcomm QCS6490", "qnn2.23", 102}}},
};

// What the JSON reader says of a catalogue answer, for cases where that text is the error.
std::string ReaderError(const std::string& body) {
  // Reading has two stages that can fail, the envelope and then its payload, and the first failure
  // gives the text. An empty result means that the body was read without error.
  auto envelope = tarn::utils::DecodeResponse<ModelPage>(body);
  if (!envelope) return envelope.error().text;
  auto page = tarn::utils::TakePayload(std::move(*envelope));
  return page ? "" : page.error().text;
}

// The model service, the local agent naming it and the authentication service, each a real
// HTTP server on loopback, and the services under test pointed at them.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() { agent_.ServeEndpoints(login_.url(), models_.url()); }

  // Called while p_ is being initialised, before the constructor's body runs, so it is static and
  // gets the port as an argument.
  static service::Settings MakeSettings(int agent_port) {
    service::Settings s = AgentAt(agent_port);
    s.file_host_url = kFileHost;
    return s;
  }

  // An account held by the agent that the authentication service accepts.
  void StoreAccount() { StoreAlice(agent_, login_, p_.services().settings.sealing_key, kToken); }

  // The whole page as the stream hands it out.
  tarn::Result<ModelPage> List(const std::string& filter) {
    // Models are collected in the order they arrive. If the list fails part of the way through,
    // those already collected are dropped with the page and the caller sees just the error.
    ModelPage page;
    auto counts =
        gr_.ModelList(filter, [&page](ModelInfo&& m) { page.Models.push_back(std::move(m)); });
    if (!counts) return std::unexpected(counts.error());
    // The counts are the return value of the stream and so are known only after the last model was
    // handed out.
    page.Pages = counts->pages;
    page.Total = counts->total;
    return page;
  }

  std::vector<std::string> Names(const ModelPage& page) {
    std::vector<std::string> names;
    for (const auto& m : page.Models) names.push_back(m.ModelName);
    return names;
  }

  // The order of these members matters. p_ reads the agent's port, so agent_ must come first, and
  // gr_ refers into p_. Destruction runs the other way round, so the program ends before the
  // servers it uses.
  ModelService models_;
  Agent agent_;
  AuthService login_;
  Program p_{MakeSettings(agent_.port())};
  service::CatalogueService& gr_ = p_.services().gr;
};

// ---- the catalogue request ------------------------------------------------------------

TEST_F(CatalogueTest, ListRequestCarriesTheFilterAsTyped) {
  struct Case {
    std::string filter, body;
  };
  const Case cases[] = {
      {"", R"({"index":1,"limit":10000,"model_name":""})"},
      {"YOLO", R"({"index":1,"limit":10000,"model_name":"YOLO"})"},
      {" two  words ", R"({"index":1,"limit":10000,"model_name":" two  words "})"},
      {"-x", R"({"index":1,"limit":10000,"model_name":"-x"})"},
      {"模型É", R"({"index":1,"limit":10000,"model_name":"模型É"})"},
      {"a<b>&\"c\"", R"({"index":1,"limit":10000,"model_name":"a\u003cb\u003e\u0026\"c\""})"},
  };
  models_.Catalogue(kYolo);
  for (const auto& c : cases) {
    // Leaves just this case's request in the log, which the size check below depends on.
    models_.server().ClearRequests();
    ASSERT_TRUE(List(c.filter)) << c.filter;
    const auto sent = models_.CatalogueRequests();
    ASSERT_EQ(sent.size(), 1u) << c.filter;
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
    // No account is stored in this test, and the list succeeds without one.
    EXPECT_FALSE(sent[0].HasHeader("Authorization"));
  }
}

TEST_F(CatalogueTest, ListAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;  // nullopt: success with `names`
    std::vector<std::string> names = {};
  };
  const std::string catalogue = CatalogueJson(kYolo);
  const std::string list_data = Envelope(200, {.data = "[" + ModelJson(kYolo[0]) + "]"});
  const std::string not_json = "<html>502 Bad Gateway</html>";
  const std::string code_text = R"({"code":"200","data":{"models":[]}})";
  // The first model is well formed and the second has a string for its id. The list must fail as a
  // whole even if the first was already handed out.
  const std::string bad_id =
      Envelope(200, {.data = R"({"models":[{"model_name":"a"},{"id":"7"}]})"});
  // A status of 404 or 500 and a body that breaks off give one fixed text, whatever was received.
  // A complete body that cannot be read gives the reader's own text. A refusal gives its English
  // message or its plain words, and falls back to the fixed text when it has neither. Code 200
  // with missing, null or empty data is a success with no models.
  const Case cases[] = {
      {"catalogue", {.body = catalogue}, std::nullopt, {"yolov6l"}},
      {"status 404 whatever the body",
       {.status = 404, .body = catalogue},
       "Unable to retrieve model list"},
      {"status 500", {.status = 500, .body = ""}, "Unable to retrieve model list"},
      {"body cut short",
       {.body = catalogue, .fault = Reply::Fault::CutBodyShort},
       "Unable to retrieve model list"},
      {"data a list", {.body = list_data}, ReaderError(list_data)},
      {"body not JSON", {.body = not_json, .content_type = "text/html"}, ReaderError(not_json)},
      {"code of the wrong kind", {.body = code_text}, ReaderError(code_text)},
      {"a field of the wrong kind", {.body = bad_id}, ReaderError(bad_id)},
      {"refusal with an ErrMessage",
       {.body = Envelope(500, {.message = R"({"zh":"服务繁忙","en":"Service busy, try later"})"})},
       "Service busy, try later"},
      {"refusal in plain words",
       {.body = Envelope(500, {.message = "maintenance tonight"})},
       "maintenance tonight"},
      {"refusal without a message", {.body = Envelope(500)}, "Unable to retrieve model list"},
      {"refusal whose ErrMessage has no English",
       {.body = Envelope(403, {.message = R"({"zh":"拒绝"})"})},
       "Unable to retrieve model list"},
      // The refusal is told before a payload of the wrong shape.
      {"refusal with data a list",
       {.body = Envelope(500, {.message = "closed", .data = "[1]"})},
       "closed"},
      {"code 200 without data", {.body = Envelope(200)}, std::nullopt},
      {"code 200 with null data", {.body = Envelope(200, {.data = "null"})}, std::nullopt},
      {"code 200 with an empty page",
       {.body = Envelope(200, {.data = R"({"pages":0,"total":0})"})},
       std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.error) {
      // An empty text from ReaderError would mean that the body can be read after all and the case
      // no longer stands for a failure.
      ASSERT_FALSE(c.error->empty()) << c.name;
    }
    models_.Catalogue(c.reply);
    auto page = List("");
    if (c.error) {
      ASSERT_FALSE(page) << c.name;
      EXPECT_EQ(page.error().text, *c.error) << c.name;
    } else {
      ASSERT_TRUE(page) << c.name << ": " << page.error().text;
      EXPECT_EQ(Names(*page), c.names) << c.name;
    }
  }
}

TEST_F(CatalogueTest, ListTransportFailureIsTheNetworkError) {
  std::string closed;
  {
    StandIn gone;
    closed = gone.url();
  }
  // A model service nobody listens on, and an empty endpoint that leaves only a path.
  for (const std::string& endpoint : {closed, std::string()}) {
    // The program is not rebuilt between the two passes, so the list call has to ask the agent for
    // the endpoint again.
    agent_.ServeEndpoints(login_.url(), endpoint);
    auto page = List("");
    ASSERT_FALSE(page) << endpoint;
    EXPECT_EQ(page.error().text, tarn::utils::kNetworkError) << endpoint;
  }
}

TEST_F(CatalogueTest, ListDecodesEveryRecordField) {
  // The Chinese names, the domain, the time and the counts expected below are not in kYolo. They
  // are what the support code writes around each row, with a download count for the first variant
  // and null for the second.
  models_.Catalogue(Reply{.body = CatalogueJson(kYolo)});
  auto page = List("");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->Pages, 1);
  EXPECT_EQ(page->Total, 1);
  ASSERT_EQ(page->Models.size(), 1u);
  const ModelInfo& m = page->Models[0];
  EXPECT_EQ(m.ModelNameZh, "目标检测模型");
  ASSERT_EQ(m.ModelDomains.size(), 1u);
  EXPECT_EQ(m.ModelDomains[0].NameZh, "计算机视觉");
  EXPECT_EQ(m.UpdateTime, "2025-03-01 12:00:00");
  ASSERT_EQ(m.PerformanceReferenceInfo.size(), 2u);
  const auto& first = m.PerformanceReferenceInfo[0];
  const auto& second = m.PerformanceReferenceInfo[1];
  EXPECT_EQ(first.PerformanceReferenceId, 101);
  EXPECT_EQ(first.SocName, "Qualcomm QCS8550");
  EXPECT_EQ(first.DownloadCount, std::optional<std::int64_t>(10));
  EXPECT_EQ(second.DownloadCount, std::nullopt);  // null: no value, not 0
  EXPECT_EQ(second.ViewCount, std::nullopt);
}

// A model without variants, such as b, is handed out in its place like the others.
TEST_F(CatalogueTest, StreamingListHandsOutModelsInOrder) {
  models_.Catalogue({{"a", {{"p", "s", "b", 1}}}, {"b", {}}, {"c", {{"p", "s", "b", 3}}}});
  std::vector<std::string> seen;
  auto r = gr_.ModelList("", [&](ModelInfo&& m) { seen.push_back(m.ModelName); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// Hostile answers end in an error or a correct result, never a crash or a hang.
TEST_F(CatalogueTest, ListSurvivesHostileAnswers) {
  const std::string deep =
      Envelope(200, {.data = std::string(100000, '[') + std::string(100000, ']')});
  const std::string deep_unknown = Envelope(
      200,
      {.data = R"({"extra":)" + std::string(100000, '{') + "}" + std::string(99999, '}') + "}"});
  // 10 << 20 is 10,485,760 bytes in a single name.
  const std::string huge_name = std::string(10 << 20, 'n');
  // The bytes ff and fe occur nowhere in UTF-8, and c3 opens a two-byte character that the closing
  // quote cuts off.
  const std::string invalid_utf8 = CatalogueJson({{"bad\xff\xfe name", {{"p", "s\xc3", "b", 1}}}});
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The number cases sit right at the edges of int64: 9223372036854775808 is one above the largest
  // value and -9223372036854775809 one below the smallest, while the smallest itself is accepted.
  // A fraction is an error and is not rounded.
  const Case cases[] = {
      {"nesting 100000 deep", deep, false},
      {"nesting 100000 deep under an unknown key", deep_unknown, false},
      {"id above int64", Envelope(200, {.data = R"({"models":[{"id":9223372036854775808}]})"}),
       false},
      {"id far out of range", Envelope(200, {.data = R"({"models":[{"id":1e400}]})"}), false},
      {"id with a fraction", Envelope(200, {.data = R"({"models":[{"id":1.5}]})"}), false},
      {"total below int64", Envelope(200, {.data = R"({"total":-9223372036854775809})"}), false},
      {"smallest int64", Envelope(200, {.data = R"({"total":-9223372036854775808})"}), true},
      {"invalid UTF-8 in names", invalid_utf8, true},
      {"a 10 MB name", CatalogueJson({{huge_name, {{"p", "s", "b", 1}}}}), true},
  };
  for (const auto& c : cases) {
    models_.Catalogue(Reply{.body = c.body});
    auto page = List("");
    EXPECT_EQ(page.has_value(), c.ok) << c.name;
    // The wording of these errors is left open, but a failure without any text would leave the
    // user with nothing to read.
    if (!page) {
      EXPECT_FALSE(page.error().text.empty()) << c.name;
    }
  }
  // Served once more because the loop ended on the catalogue with the long name.
  models_.Catalogue(Reply{.body = invalid_utf8});
  auto page = List("");
  ASSERT_TRUE(page);
  // Each bad byte becomes its own replacement character, so ff fe gives two and the lone c3 gives
  // one. The text around them is kept.
  EXPECT_EQ(page->Models[0].ModelName, "bad\uFFFD\uFFFD name");
  EXPECT_EQ(page->Models[0].PerformanceReferenceInfo[0].SocName, "s\uFFFD");
}

// Shows that models are handed out while the body is still arriving. The server holds back the
// rest of the body and the callback releases it, so the two sides must run at the same time.
TEST_F(CatalogueTest, ListStreamsA200MegabyteCatalogue) {
  std::vector<VariantRow> variants;
  for (int v = 0; v < 10; ++v) variants.push_back({"fp16", "Qualcomm QCS8550", "qnn2.23", v});
  const std::string one = ModelJson({"yolov6l-large-catalogue", variants});
  // 200u << 20 is 209,715,200 bytes. The division rounds down and the added one makes up for it:
  // with a model of 1000 bytes, 209,716 copies come to 209,716,000 bytes.
  const std::size_t count = (200u << 20) / one.size() + 1;
  std::string data = R"({"pages":1,"total":)" + std::to_string(count) + R"(,"models":[)";
  // One extra byte per model for its comma, and 64 for the opening and closing parts, so that the
  // text need not be moved while it grows.
  data.reserve(count * (one.size() + 1) + 64);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) data += ',';
    data += one;
  }
  data += "]}";

  // The stand-in holds the second half of the body back until a model has come out of the
  // first: a client that waited for the whole body would hand out none while the end is held.
  std::promise<void> first_model;
  // Shared because the lambda below captures it by copy, which a plain future does not allow.
  std::shared_future<void> first_seen = first_model.get_future().share();
  // Atomic because it is set on the server's side while the callback reads it on the client's
  // side.
  std::atomic<bool> end_sent{false};
  Reply reply{.body = Envelope(200, {.data = data})};
  // The reply now has its own copy. Assigning a new string gives the memory back, whereas clear()
  // may keep the whole capacity.
  data = std::string();
  reply.midway = [&end_sent, first_seen] {
    // Bounded only so that a client that does not stream fails rather than hangs.
    first_seen.wait_for(std::chrono::minutes(2));
    // Set after the wait and before the rest of the body goes out, so a model counted while this
    // is false came from the first half.
    end_sent = true;
  };
  models_.Catalogue(std::move(reply));

  std::size_t seen = 0, rows = 0, before_end = 0;
  auto r = gr_.ModelList("", [&](ModelInfo&& m) {
    // A promise may be fulfilled only once, since a second set_value throws, and the
    // post-increment is 0 for the first model alone. Without streaming no model arrives before the
    // wait runs out, so before_end stays 0 and the check below fails.
    if (!end_sent && before_end++ == 0) first_model.set_value();
    ++seen;
    rows += m.PerformanceReferenceInfo.size();
  });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GT(before_end, 0u) << "no model arrived before the body's end";
  // Together with the check above this puts before_end strictly between none and all. If it
  // equalled count, the end of the body would not have been held back at all.
  EXPECT_LT(before_end, count) << "the whole catalogue arrived before the body's end";
  EXPECT_EQ(seen, count);
  EXPECT_EQ(rows, count * 10);
}

// ---- the download reference -----------------------------------------------------------

TEST_F(CatalogueTest, DownloadReferenceAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the file URL, or the error text
    bool ok;
  };
  const std::string not_json = "<html>oops</html>";
  // Unlike the list, the status is not judged here: a 500 with a good envelope still yields a URL.
  // The data must be a string that starts with a slash; an empty or missing value or one of
  // another kind means that the model is not available yet. A refusal without English gives an
  // empty text, where the list would use its fixed one.
  const Case cases[] = {
      {"a path",
       {.body = Envelope(200, {.data = R"("/files/x.zip")"})},
       std::string(kFileHost) + "/files/x.zip",
       true},
      {"a path with status 500",
       {.status = 500, .body = Envelope(200, {.data = R"("/files/y.zip")"})},
       std::string(kFileHost) + "/files/y.zip",
       true},
      // Glued to the file host's base URL, it would name another host ("https://hostz.bin"):
      // such a path is refused before anything is sent to the file host.
      {"a path without a slash",
       {.body = Envelope(200, {.data = R"("z.bin")"})},
       R"(Invalid download path from the model service: "z.bin")",
       false},
      {"an empty string",
       {.body = Envelope(200, {.data = R"("")"})},
       "Models are not available yet, coming soon",
       false},
      {"a number",
       {.body = Envelope(200, {.data = "42"})},
       "Models are not available yet, coming soon",
       false},
      {"an object",
       {.body = Envelope(200, {.data = R"({"path":"/x"})"})},
       "Models are not available yet, coming soon",
       false},
      {"no data", {.body = Envelope(200)}, "Models are not available yet, coming soon", false},
      {"null data",
       {.body = Envelope(200, {.data = "null"})},
       "Models are not available yet, coming soon",
       false},
      {"refusal with an ErrMessage",
       {.body =
            Envelope(403, {.message = R"({"zh":"无权下载","en":"No permission to download"})"})},
       "No permission to download",
       false},
      {"refusal in plain words",
       {.status = 403, .body = Envelope(403, {.message = "quota exceeded"})},
       "quota exceeded",
       false},
      {"refusal without English",
       {.body = Envelope(403, {.message = R"({"zh":"无权"})"})},
       "",
       false},
      {"not JSON",
       {.status = 502, .body = not_json, .content_type = "text/html"},
       [&] {
         // Works out the reader's text for this body while the table is built. If the body could
         // be decoded after all, "decodes?" would stand as the expected text and the case would
         // fail.
         auto e = tarn::utils::DecodeResponse<tarn::json::Any>(not_json);
         return e ? std::string("decodes?") : e.error().text;
       }(),
       false},
  };
  // Storing the account once is enough, because a refusal by the model service does not clear it.
  // If it did, the cases after the first refusal would end in the invalid account error.
  StoreAccount();
  for (const auto& c : cases) {
    models_.DownloadReference(c.reply);
    auto url = gr_.parseDownloadUrl(101, "code");
    if (c.ok) {
      ASSERT_TRUE(url) << c.name << ": " << url.error().text;
      EXPECT_EQ(*url, c.want) << c.name;
    } else {
      ASSERT_FALSE(url) << c.name << ": " << *url;
      EXPECT_EQ(url.error().text, c.want) << c.name;
    }
  }
}

TEST_F(CatalogueTest, DownloadReferenceRequestOnTheWire) {
  StoreAccount();
  models_.DownloadPath("/files/x.zip");
  // The largest int64 must reach the wire digit for digit. Sent through a double it would be
  // rounded to 9223372036854775808.
  ASSERT_TRUE(gr_.parseDownloadUrl(9223372036854775807, "code"));
  const auto sent = models_.DownloadRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"id":9223372036854775807,"download_type":"code"})");
  EXPECT_EQ(sent[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(sent[0].HasHeader("Content-Type"));
  // The token came from a fresh log-in with the stored account.
  EXPECT_EQ(login_.Logins().size(), 1u);
}

// A connection closed without an answer is the network error, while an answer that breaks off must
// be told apart from it. The wording for the second is left open as long as there is some.
TEST_F(CatalogueTest, DownloadReferenceFailures) {
  StoreAccount();
  models_.DownloadReference(
      Reply{.body = CatalogueJson(kYolo), .fault = Reply::Fault::CutBodyShort});
  auto cut = gr_.parseDownloadUrl(1, "code");
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().text.empty());
  EXPECT_NE(cut.error().text, tarn::utils::kNetworkError);

  models_.DownloadReference(Reply{.fault = Reply::Fault::CloseWithoutAnswer});
  auto closed = gr_.parseDownloadUrl(1, "code");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, tarn::utils::kNetworkError);
}

// The model service is ready to answer with a path, so the failure can come only from the missing
// account. Neither a log-in nor a download request may have been sent by then.
TEST_F(CatalogueTest, DownloadReferenceWithoutAccountSendsNothing) {
  models_.DownloadPath("/files/x.zip");
  auto url = gr_.parseDownloadUrl(101, "code");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text, tarn::utils::kInvalidAccount);
  EXPECT_TRUE(models_.DownloadRequests().empty());
  EXPECT_TRUE(login_.Logins().empty());
}

// ---- variant selection ----------------------------------------------------------------

TEST_F(CatalogueTest, SelectionMatchesCaseInsensitivelyAndChipsetBySuffix) {
  // The int8 row comes first so that a match on chipset and backend alone would pick the wrong id.
  // Rows 2 and 3 differ only in how the chipset is written, which makes a short chipset name fit
  // both.
  models_.Catalogue({
      {"yolov6", {}},
      {"yolov6l",
       {{"int8", "Qualcomm QCS8550", "qnn2.23", 1},
        {"fp16", "Qualcomm QCS8550", "qnn2.23", 2},
        {"fp16", "QCS8550", "qnn2.23", 3}}},
      {"éclair-Σ", {{"fp16", "Qualcomm QCS6490", "qnn2.36", 4}}},
  });
  struct Case {
    const char *model, *precision, *chipset, *backend;
    std::int64_t id;  // 0: "Model not found"
  };
  // The given chipset may be just the end of the stored one: "8550" fits "Qualcomm QCS8550" and
  // gives 2, but "qualcomm" stands at its start and finds nothing. When several rows fit, the
  // first in catalogue order wins. Ignoring case goes beyond ASCII, as É with é and σ with Σ show,
  // so comparing bytes with tolower would not do.
  const Case cases[] = {
      {"YOLOv6L", "FP16", "QCS8550", "QNN2.23", 2},
      {"yolov6l", "fp16", "qualcomm qcs8550", "qnn2.23", 2},
      {"yolov6l", "fp16", "8550", "qnn2.23", 2},
      {"yolov6l", "fp16", "qcs8550", "qnn2.23", 2},  // first of two matches
      {"yolov6l", "fp16", "qualcomm", "qnn2.23", 0},
      {"yolov6", "fp16", "qcs8550", "qnn2.23", 0},    // a prefix of a name is no match
      {"yolov6l", "fp", "qcs8550", "qnn2.23", 0},     // precision must be equal
      {"yolov6l", "fp16", "qcs8550", "2.23", 0},      // backend must be equal
      {"yolov6l", "fp16", "qcs8550 ", "qnn2.23", 0},  // blanks count
      {"ÉCLAIR-σ", "FP16", "qcs6490", "QNN2.36", 4},
      {"ÉCLAIR-Σ", "fp16", "QCS6490", "qnn2.36", 4},
  };
  for (const auto& c : cases) {
    auto got = gr_.downloadReq(c.model, c.precision, c.chipset, c.backend);
    const std::string label =
        std::string(c.model) + "/" + c.precision + "/" + c.chipset + "/" + c.backend;
    if (c.id) {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(got->id, c.id) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().text, tarn::utils::kModelNotFound) << label;
    }
  }
  // The type is written out because Catalogue also takes a Reply, so bare braces would not say
  // which is meant. An empty catalogue ends in the same error as a model that does not match.
  models_.Catalogue(std::vector<ModelRow>{});
  auto none = gr_.downloadReq("yolov6l", "fp16", "qcs8550", "qnn2.23");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, tarn::utils::kModelNotFound);
}

}  // namespace
}  // namespace tarn::testing
