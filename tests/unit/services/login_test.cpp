// The log-in service's handler: who gets in, the tokens they get, and the refusal's envelope
// as tarn reads it (the reason in "message", never in "msg").
#include "services/login.h"

#include <gtest/gtest.h>

#include <string>

#include "services/json_text.h"
#include "services/paths.h"
#include "unit/services/reply_case.h"

namespace tarn::services {
namespace {

// Both values go through JsonQuote, so a quote or backslash in them cannot break the body. A
// refusal then comes from the account check and not from the JSON.
RecordedRequest LogInAs(std::string_view account, std::string_view digest) {
  return {.method = "POST",
          .path = std::string(kLoginPath),
          .body = "{\"account\":" + JsonQuote(account) + ",\"password\":" + JsonQuote(digest) +
                  ",\"server_address\":\"\"}"};
}

constexpr std::string_view kDigest = "fe01ce2a7fbac8fafaed7c982a04e229";  // MD5 of "demo"

// LogIn is called directly and not through a router, which is why some rows can leave the path
// out. Tokens fixed in AddUser make the whole successful body predictable.
TEST(Login, AcceptsOnlyAKnownAccountWithItsDigest) {
  Login login;
  login.AddUser("demo", std::string(kDigest), "at-fixed", "rt-fixed");
  // A refused log-in still travels with HTTP status 200, and only the code inside the envelope
  // says 401. A wrong digest and an unknown name get the same bytes, so the reply does not tell
  // which of the two was wrong.
  const std::string refused = Envelope(
      401, {.msg = "unauthorized", .message = Bilingual("用户名或密码错误", kRefusalText)});
  // A body that cannot be read as a log-in differs from a refusal in that the HTTP status is 400
  // as well as the code.
  const std::string malformed =
      Envelope(400, {.message = Bilingual("请求格式错误", "Malformed log-in request")});
  ExpectReplies(
      {
          {"known", LogInAs("demo", kDigest), 200,
           R"({"code":200,"message":"success","data":{"access_token":"at-fixed",)"
           R"("refresh_token":"rt-fixed"}})"},
          {"wrong digest", LogInAs("demo", "0123"), 200, refused},
          {"digest in upper case", LogInAs("demo", "FE01CE2A7FBAC8FAFAED7C982A04E229"), 200,
           refused},
          {"name in another case", LogInAs("Demo", kDigest), 200, refused},
          {"unknown", LogInAs("mallory", kDigest), 200, refused},
          {"not JSON", {.method = "POST", .body = "account=demo"}, 400, malformed},
          {"account a number",
           {.method = "POST", .body = R"({"account":7,"password":"x"})"},
           400,
           malformed},
          {"no password", {.method = "POST", .body = R"({"account":"demo"})"}, 400, malformed},
      },
      [&](const RecordedRequest& req) { return login.LogIn(req); });
  // A removed account must be answered just like one that never existed.
  login.RemoveUser("demo");
  EXPECT_EQ(login.LogIn(LogInAs("demo", kDigest)).body, refused);
}

TEST(Login, HandsOutFreshTokensTheModelServiceThenHolds) {
  Login login;
  // No tokens are given here, so each log-in has to make its own.
  login.AddUser("demo", std::string(kDigest));
  auto tokens = [&] {
    const std::string body = login.LogIn(LogInAs("demo", kDigest)).body;
    const auto envelope = ParseObject(body);
    const auto data = envelope ? ParseObject(envelope->Find("data").value_or("")) : std::nullopt;
    if (!data) {
      // ASSERT macros return without a value, which this lambda cannot do, so the failure is
      // recorded and a pair of empty strings goes back. Both returns must have the same pair type
      // for the lambda's return type to be deduced.
      ADD_FAILURE() << body;
      return std::pair<std::string, std::string>();
    }
    return std::pair(StringMember(*data, "access_token").value_or(""),
                     StringMember(*data, "refresh_token").value_or(""));
  };
  const auto [access, refresh] = tokens();
  // Three characters of prefix and 32 more.
  EXPECT_EQ(access.size(), 35u);
  EXPECT_TRUE(access.starts_with("at-")) << access;
  EXPECT_TRUE(refresh.starts_with("rt-")) << refresh;
  EXPECT_TRUE(login.tokens().Holds(access));
  // Only the access token opens the model service; the refresh token is not accepted in its place.
  EXPECT_FALSE(login.tokens().Holds(refresh));
  const auto [again, _] = tokens();
  EXPECT_NE(again, access);
  // A second log-in adds a token and does not end the first session.
  EXPECT_TRUE(login.tokens().Holds(access) && login.tokens().Holds(again));
}

}  // namespace
}  // namespace tarn::services
