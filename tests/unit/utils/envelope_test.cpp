/*
 * Checks that a response is decoded in two steps that fail separately, and how a message is
 * reduced to one text. DecodeResponse parses the body and the envelope's own fields; TakePayload
 * then turns the data into the model, so a body with unusable data still yields its code and
 * texts. BilingualText is tested on its own, on strings such as the envelope's message may hold.
 */
#include "pkg/utils/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/models/account.h"

namespace tarn::utils {
namespace {

TEST(Envelope, DecodesTheEnvelopeAndItsPayloadApart) {
  struct Case {
    const char* name;
    std::string_view body;
    bool envelope_ok;
    // Read only when envelope_ok is true, as are the expected values below it; rows refused at the
    // first step leave those at their defaults.
    bool payload_ok;
    std::int64_t code = 0;
    models::LoginEnv payload{};
    std::string_view msg{};
    std::string_view message{};
  };
  // Missing or null data counts as success with an empty record, and a missing field stays empty.
  // Data of the wrong kind fails only the payload, while a wrong kind in code, msg or message, or
  // a body that is not one complete JSON object, fails the envelope.
  const Case cases[] = {
      {"code 200 without data", R"({"code":200})", true, true, 200},
      {"null data", R"({"code":200,"data":null})", true, true, 200},
      {"a record, extra keys skipped",
       R"({"code":200,"extra":[1],"data":{"account":"a","password":"p","server_address":"s","x":{}}})",
       true,
       true,
       200,
       {"a", "p", "s"}},
      {"a partial record",
       R"({"code":200,"data":{"password":"p"}})",
       true,
       true,
       200,
       {"", "p", ""}},
      {"refusal texts",
       R"({"code":500,"msg":"busy","message":"{\"en\":\"later\"}"})",
       true,
       true,
       500,
       {},
       "busy",
       R"({"en":"later"})"},
      {"data a string", R"({"code":200,"data":"text"})", true, false, 200},
      {"data an array", R"({"code":200,"data":[{"account":"a"}]})", true, false, 200},
      {"data a number", R"({"code":200,"data":7})", true, false, 200},
      {"a field of the wrong kind", R"({"code":200,"data":{"account":5}})", true, false, 200},
      {"code as a string", R"({"code":"200"})", false, false},
      {"code with a fraction", R"({"code":200.5})", false, false},
      {"msg not a string", R"({"code":500,"msg":{"en":"x"}})", false, false},
      {"message not a string", R"({"code":500,"message":1})", false, false},
      {"not JSON", "<html>busy</html>", false, false},
      {"cut short", R"({"code":200,"data":{"account":"a")", false, false},
      {"an array", "[]", false, false},
      {"empty body", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = DecodeResponse<models::LoginEnv>(c.body);
    ASSERT_EQ(envelope.has_value(), c.envelope_ok);
    if (!envelope) continue;
    EXPECT_EQ(envelope->Code, c.code);
    EXPECT_EQ(envelope->Msg, c.msg);
    EXPECT_EQ(envelope->Message, c.message);
    // The envelope is moved from here, so its own fields have to be compared before this call.
    auto payload = TakePayload(std::move(*envelope));
    ASSERT_EQ(payload.has_value(), c.payload_ok);
    if (!payload) continue;
    EXPECT_EQ(payload->Account, c.payload.Account);
    EXPECT_EQ(payload->Password, c.payload.Password);
    EXPECT_EQ(payload->ServerAddress, c.payload.ServerAddress);
  }
}

TEST(BilingualText, GivesTheEnglishTextOrTheMessageItself) {
  struct Case {
    std::string_view message, text;
  };
  // An object or null gives its English text, or nothing if there is none. Everything else comes
  // back unchanged: plain words, other JSON values, an object followed by more text, and an object
  // whose "en" is not a string.
  for (const auto& c : {
           Case{R"({"zh":"密码错误","en":"Wrong password"})", "Wrong password"},
           Case{R"({"en":"Wrong password","zh":"密码错误","code":3})", "Wrong password"},
           Case{R"({"zh":"密码错误"})", ""},
           Case{R"({"en":""})", ""},
           Case{"{}", ""},
           Case{"null", ""},
           Case{"plain words", "plain words"},
           Case{"", ""},
           Case{R"({"en":5})", R"({"en":5})"},
           Case{R"({"en":"x"} and more)", R"({"en":"x"} and more)"},
           Case{R"("a JSON string")", R"("a JSON string")"},
           Case{"[\"en\"]", "[\"en\"]"},
       }) {
    EXPECT_EQ(BilingualText(c.message), c.text) << c.message;
  }
}

}  // namespace
}  // namespace tarn::utils
