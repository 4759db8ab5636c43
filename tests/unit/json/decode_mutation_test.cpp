// Decoding damaged documents: thousands of mutations of one realistic answer, each decoded
// whole and fed in random pieces. Either way it must end in a value or an error, the same
// one both ways, and never in a crash (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "pkg/models/catalogue.h"
#include "pkg/utils/envelope.h"
#include "platform/json/json.h"

namespace tarn::json {
namespace {

using Page = utils::Response<models::ModelPage>;

const std::string kAnswer =
    R"j({"code":200,"msg":"success","message":"{\"zh\":\"成功\",\"en\":\"ok\"}",)j"
    R"j("data":{"pages":1,"total":2,"models":[)j"
    R"j({"id":17,"model_name":"yolov6l","model_name_zh":"目标检测 \u4e2d","model_domains":[)j"
    R"j({"id":1,"name":"vision","name_zh":"视觉"}],"model_type_subclass_id":3,)j"
    R"j("model_type_subclass_name":"detection","model_type_subclass_name_zh":"检测",)j"
    R"j("model_type_id":2,"model_type_name":"cv","model_type_name_zh":"计算机视觉",)j"
    R"j("description":"Real-time \"object\" detection\n","description_zh":"实时目标检测",)j"
    R"j("developing":false,"update_time":"2026-11-30 08:00:00","is_llm":false,)j"
    R"j("performance_reference_info":[)j"
    R"j({"backend_id":3,"backend_name":"qnn2.23","device_id":12,"device_name":"QCS8550 (Proxy)",)j"
    R"j("download_count":null,"model_id":17,"performance_reference_id":9001,"precision_id":2,)j"
    R"j("precision_name":"fp16","soc_id":5,"soc_name":"Qualcomm QCS8550","view_count":1234},)j"
    R"j({"backend_id":3,"backend_name":"qnn2.23","device_id":13,"device_name":"QCS6490",)j"
    R"j("download_count":0,"model_id":17,"performance_reference_id":-9002,"precision_id":1,)j"
    R"j("precision_name":"int8","soc_id":6,"soc_name":"Qualcomm QCS6490","view_count":null}]},)j"
    R"j({"id":18,"model_name":"Qwen2.5-VL-3B-Instruct (392x392)","unknown":{"a":[1,2.5e3,true]},)j"
    R"j("performance_reference_info":[],"is_llm":true}]}})j";

// Bytes that matter to a JSON reader, and some that are not valid UTF-8.
constexpr std::string_view kAlphabet = "{}[]\":,\\ 0-1e.+ntfu\x80\xC3\xE4\xF0\xFF\x01\n";

std::string Mutate(std::string doc, std::mt19937& rng) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits && !doc.empty(); ++e) {
    const std::size_t at = pick(doc.size());
    switch (pick(6)) {
      case 0:
        doc[at] = kAlphabet[pick(kAlphabet.size())];
        break;
      case 1:
        doc.erase(at, 1 + pick(8));
        break;
      case 2:
        doc.insert(at, 1, kAlphabet[pick(kAlphabet.size())]);
        break;
      case 3:
        doc.resize(at);
        break;
      case 4:
        doc.insert(at, doc.substr(pick(doc.size()), 1 + pick(40)));
        break;
      case 5:
        doc.insert(at, std::string(1 + pick(30000), pick(2) ? '[' : '{'));
        break;
    }
  }
  return doc;
}

// Where a syntax error is reported may depend on where the pieces were cut (a literal split
// across two pieces), so a failure compares by kind; a success compares by value.
std::string Outcome(const Result<void>& r, const Page& page) {
  if (!r)
    return r.error().text.find("cannot decode") != std::string::npos ? r.error().text : "error";
  std::string out = Encode(page);
  if (page.Data.error) out += " payload error: " + page.Data.error->text;
  return out;
}

TEST(DecodeMutations, WholeAndPiecewiseAgreeAndNeverCrash) {
  std::mt19937 rng(20261216);
  {
    Page page;
    ASSERT_TRUE(Decode(kAnswer, page)) << "the unmutated answer must decode";
    ASSERT_FALSE(page.Data.error);
    ASSERT_EQ(page.Data.value.Models.size(), 2u);
  }
  int decoded = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string doc = Mutate(kAnswer, rng);

    Page whole;
    const std::string expected = Outcome(Decode(doc, whole), whole);

    Page pieces;
    StreamDecoder<Page> decoder(pieces);
    Result<void> r;
    for (std::size_t at = 0; at < doc.size() && r;) {
      const std::size_t n = 1 + std::uniform_int_distribution<std::size_t>(0, 64)(rng);
      r = decoder.Feed(std::string_view(doc).substr(at, n));
      at += n;
    }
    if (r) r = decoder.Finish();
    ASSERT_EQ(Outcome(r, pieces), expected) << "document " << i << ": " << doc.substr(0, 300);
    decoded += expected.rfind("error", 0) != 0;
  }
  // The mutations must not all be fatal, or the comparison above proves little.
  EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace tarn::json
