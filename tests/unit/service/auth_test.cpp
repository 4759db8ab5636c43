#include "pkg/service/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/crypto.h"
#include "support/agent.h"
#include "support/auth_service.h"
#include "support/program.h"
#include "support/stand_in.h"

namespace tarn::service {
namespace {

namespace stand = tarn::testing;
using Fault = stand::Reply::Fault;

// A test key, not the product's.
const std::string kKey = "T3stSealKey0abcd";
// Both texts are spelled out here instead of being taken from the library, so a changed wording in
// the product makes these tests fail.
const std::string kInvalidAccount = "Invalid account, please login";
const std::string kNetworkError = "Please check your network connection or configured domain name";
constexpr std::string_view kPassword = "knot904";
constexpr std::string_view kDigest = "e865d423ea2072fefc04120a10811440";  // MD5 of knot904

// Text, because the port goes into settings_.agent_port and into URLs, and both are strings.
std::string ClosedPort() {
  return std::to_string(stand::ClosedPort());
}

// Stored records are compared with fresh results of this helper, so sealing has to be
// deterministic: the same text under the same key must give the same output. EXPECT is used
// because ASSERT cannot return from a function with a value; a failed seal is reported and goes on
// as an empty string.
std::string Seal(std::string_view plain) {
  auto sealed = utils::AesEncryptCBC(plain, kKey);
  EXPECT_TRUE(sealed);
  return sealed.value_or("");
}

// Bodies are compared as whole strings, so the key order and the lack of blanks matter. Nothing is
// escaped here: a caller whose text needs JSON escapes passes them already written out.
std::string Record(std::string_view account, std::string_view password,
                   std::string_view server = "") {
  return R"({"account":")" + std::string(account) + R"(","password":")" + std::string(password) +
         R"(","server_address":")" + std::string(server) + R"("})";
}

stand::Reply Answer(int status, std::string body = "", Fault fault = Fault::None) {
  stand::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.fault = fault;
  return reply;
}

// The local agent and the authentication service as stand-ins; the built-in defaults are a
// second authentication stand-in and a model address nobody serves.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    settings_.agent_host = "127.0.0.1";
    settings_.agent_port = std::to_string(agent_.port());
    settings_.auth_url = default_auth_.url();
    settings_.model_url = "http://model.default.test";
    settings_.file_host_url = "http://files.default.test";
    settings_.final_dir = "/nonexistent/final";
    settings_.sealing_key = kKey;
    agent_.ServeEndpoints(auth_.url(), "http://model.test");
    auth_.AddUser("alice", std::string(kDigest), "access-alice", "refresh-alice");
    default_auth_.AddUser("alice", std::string(kDigest), "access-default", "refresh-default");
  }

  // The service of a program built from the settings as they are now.
  AuthService& Service() {
    // The returned reference points into the program, so the program is kept until the test ends.
    // Holding it by unique_ptr keeps its address fixed when the vector grows, and an earlier
    // reference stays valid after another call.
    programs_.push_back(std::make_unique<stand::Program>(settings_));
    return programs_.back()->services().auth;
  }

  // No text the user sees carries the password, its digest, a sealed form or a token.
  void ExpectNoSecret(std::string_view text) {
    // The sealed forms are worked out again here, which finds them in a text only because sealing
    // gives the same result each time.
    for (const std::string& secret :
         {std::string(kPassword), std::string(kDigest), Seal(kPassword), Seal("alice"),
          std::string("access-alice"), std::string("refresh-alice")}) {
      EXPECT_EQ(text.find(secret), std::string_view::npos) << text << " shows " << secret;
    }
  }

  stand::Agent agent_;
  stand::AuthService auth_;
  stand::AuthService default_auth_;
  Settings settings_;
  std::vector<std::unique_ptr<stand::Program>> programs_;
  std::ostringstream out_;
};

// Follows one log-in through its three exchanges: a GET to the agent for the endpoints, a POST of
// the digest to the authentication service, and a POST of the sealed account to the agent.
TEST_F(AuthTest, LoginSendsTheDigestAndStoresTheSealedAccount) {
  AuthService& auth = Service();
  ASSERT_TRUE(auth.Login("alice", std::string(kPassword), "")) << "refused";

  auto endpoint = agent_.server().requests("GET", stand::kEndpointPath);
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_FALSE(endpoint[0].has_body_header);

  auto logins = auth_.Logins();
  ASSERT_EQ(logins.size(), 1u);
  // The server address sent to the service is the model endpoint named by the agent, not the
  // address given to Login, which is empty here.
  EXPECT_EQ(logins[0].body, Record("alice", kDigest, "http://model.test"));
  EXPECT_EQ(logins[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(default_auth_.Logins().empty());

  auto writes = agent_.AccountRequests();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].Header("Content-Type"), "application/json");
  // The agent gets the sealed password and not its digest: ReadAccount must give the password
  // back, and a later log-in computes the digest from it.
  EXPECT_EQ(writes[0].body, Record(Seal("alice"), Seal(kPassword), ""));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(AuthTest, LoginBodiesFollowTheirOwnRules) {
  struct Case {
    const char* name;
    std::string account, password, server;
    std::string login_body;  // expected at the service
  };
  // The digest is taken over the password's exact bytes. An empty password still gives the MD5 of
  // empty input, blanks are not trimmed, and a letter such as \xc3\xa4 counts as its two UTF-8
  // bytes. In the last case the account is escaped in the JSON sent, while the sealed form is made
  // from the raw text.
  const Case cases[] = {
      {"server address not sent to the service", "alice", "knot904", "srv-x",
       Record("alice", kDigest, "http://model.test")},
      {"empty password still digested", "bob", "", "",
       Record("bob", "d41d8cd98f00b204e9800998ecf8427e", "http://model.test")},
      {"blanks kept", "bob", " spaced ", "",
       Record("bob", "469e83417090f17f1f8956687fa6e347", "http://model.test")},
      {"UTF-8 digested as bytes", "bob", "p\xc3\xa4ssw\xc3\xb6rd", "",
       Record("bob", "12841e4ba5e37d2fbfc78458c6714ade", "http://model.test")},
      {"HTML-safe escapes", "<a&b>", "wrong", "",
       Record(R"(\u003ca\u0026b\u003e)", "2bda2998d9b0ee197da142a0447f6725", "http://model.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the user with the digest cut out of the expected body. The searched key with its
    // quotes is 12 characters long and an MD5 in hex is 32: in the first bob case the key starts
    // at 17, so the digest is read from 29 to 60.
    auth_.AddUser(c.account, c.login_body.substr(c.login_body.find("\"password\":\"") + 12, 32));
    agent_.server().ClearRequests();
    auth_.server().ClearRequests();
    AuthService& auth = Service();
    ASSERT_TRUE(auth.Login(c.account, c.password, c.server));
    auto logins = auth_.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].body, c.login_body);
    // An empty string is found at position 0 of any text, so the check can be made only for a
    // password that has characters.
    if (!c.password.empty()) {
      EXPECT_EQ(logins[0].body.find(c.password), std::string::npos);
    }
    auto stored = agent_.Stored();
    ASSERT_TRUE(stored);
    // Here the server address is the one given to Login, such as srv-x, although the service was
    // sent the model endpoint instead.
    EXPECT_EQ(*stored, Record(Seal(c.account), Seal(c.password), c.server));
  }
}

// The log-in must be accepted before the agent is written to. A refusal here sends nothing to the
// agent's account path, unlike GetToken, which deletes the stored account when it is refused.
TEST_F(AuthTest, LoginStoresNothingUnlessTheServiceAccepts) {
  AuthService& auth = Service();
  auto refused = auth.Login("alice", "wrong", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, stand::kRefusalText);
  EXPECT_TRUE(agent_.AccountRequests().empty());
  EXPECT_FALSE(agent_.Stored());
}

// The service accepts the log-in in these cases, yet Login as a whole fails because the account
// could not be stored.
TEST_F(AuthTest, LoginFailsWhenTheAgentWillNotStore) {
  struct Case {
    const char* name;
    bool agent_down;
    stand::Reply store_answer;
    // Only the start is compared, since the last case's text goes on with a port that differs
    // between runs and a cause from the system.
    std::string text_prefix;
  };
  // The status decides before the body is looked at: a 500 fails even though its body says code
  // 200. The case with the agent down must stay last, because it changes settings_.agent_port and
  // nothing sets it back.
  const Case cases[] = {
      {"store answered 500", false, Answer(500, R"({"code":200})"),
       "Authentication server is internal server error"},
      {"store answered 404", false, Answer(404), "Authentication server is not found"},
      {"agent not running", true, Answer(200), "Post \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.ScriptAccount("POST", c.store_answer);
    // With the agent gone the endpoints fall back to the defaults, which still accept.
    if (c.agent_down) settings_.agent_port = ClosedPort();
    // Built after the port may have changed, so that this program tries the closed one.
    AuthService& auth = Service();
    auto result = auth.Login("alice", std::string(kPassword), "");
    ASSERT_FALSE(result);
    // Works as a starts-with test. A text shorter than the prefix is simply taken whole by substr,
    // so the comparison fails without throwing.
    EXPECT_EQ(result.error().text.substr(0, c.text_prefix.size()), c.text_prefix)
        << result.error().text;
    if (c.agent_down) {
      // A transport error reads as the method, the quoted URL and then the cause, so the path is
      // followed by a closing quote, a colon and a blank.
      EXPECT_NE(result.error().text.find("/api/v1/gr/account\": "), std::string::npos);
      // Shows that the log-in itself went through at the default service and that the failure came
      // from the store after it. The earlier cases used auth_, so the count is exactly one.
      EXPECT_EQ(default_auth_.Logins().size(), 1u);
    }
    ExpectNoSecret(result.error().text);
  }
}

// An answer is used whole or not at all. It counts when the status and the code are 200, the body
// is complete and each field given has the right kind; a missing or null endpoint is then empty
// and is not filled from the defaults. Otherwise both values are defaults: with auth_endpoint "a"
// and model_endpoint 1, the readable "a" is dropped too.
TEST_F(AuthTest, ReadEndpointTakesAnAnswerWholeOrFallsBack) {
  struct Case {
    const char* name;
    stand::Reply answer;
    std::string auth, model;
  };
  const std::string defaults_auth = default_auth_.url();
  const std::string defaults_model = "http://model.default.test";
  const Case cases[] = {
      {"both answered", Answer(200, stand::EndpointsBody("https://a.test/", "x")),
       "https://a.test/", "x"},
      {"only the auth endpoint",
       Answer(200, R"({"code":200,"data":{"auth_endpoint":"https://a"}})"), "https://a", ""},
      {"a null endpoint",
       Answer(200, R"({"code":200,"data":{"auth_endpoint":null,"model_endpoint":"m"}})"), "", "m"},
      {"empty object", Answer(200, R"({"code":200,"data":{}})"), "", ""},
      {"no data", Answer(200, R"({"code":200})"), "", ""},
      {"not served", Answer(404), defaults_auth, defaults_model},
      {"status 500 with a good body", Answer(500, stand::EndpointsBody("a", "m")), defaults_auth,
       defaults_model},
      {"code 201", Answer(200, R"({"code":201,"data":{"auth_endpoint":"a","model_endpoint":"m"}})"),
       defaults_auth, defaults_model},
      {"data a string", Answer(200, R"({"code":200,"data":"https://a"})"), defaults_auth,
       defaults_model},
      {"data an array", Answer(200, R"({"code":200,"data":["a","m"]})"), defaults_auth,
       defaults_model},
      {"an endpoint a number",
       Answer(200, R"({"code":200,"data":{"auth_endpoint":"a","model_endpoint":1}})"),
       defaults_auth, defaults_model},
      {"not JSON", Answer(200, "<html></html>"), defaults_auth, defaults_model},
      {"body cut short", Answer(200, stand::EndpointsBody("a", "m"), Fault::CutBodyShort),
       defaults_auth, defaults_model},
      {"connection closed", Answer(200, "", Fault::CloseWithoutAnswer), defaults_auth,
       defaults_model},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.ScriptEndpoint(c.answer);
    auto conf = Service().ReadEndpoint();
    EXPECT_EQ(conf.AuthEndpoint, c.auth);
    EXPECT_EQ(conf.ModelEndpoint, c.model);
  }
  // The remaining way to fail is an agent that cannot be reached at all. It needs a new program,
  // since the loop's programs were built with the open port.
  settings_.agent_port = ClosedPort();
  auto conf = Service().ReadEndpoint();
  EXPECT_EQ(conf.AuthEndpoint, defaults_auth);
  EXPECT_EQ(conf.ModelEndpoint, defaults_model);
}

TEST_F(AuthTest, ReadAccountUnsealsOrFails) {
  struct Case {
    const char* name;
    stand::Reply answer;
    bool ok;
    std::string text;  // the error's text, when fixed
  };
  // Wraps a record in the agent's success envelope. The record goes in as raw JSON, so it becomes
  // an object under data and not a string.
  auto held = [](const std::string& record) {
    return Answer(200, R"({"code":200,"msg":"success","data":)" + record + "}");
  };
  const std::string good = Record(Seal("alice"), Seal(kPassword), "srv");
  // A text of "?" means that only the failure is checked. An empty text is a real expectation: the
  // agent's reason is read from msg, so a refusal that carries just message yields an empty error.
  // Several records fail on unsealing: "AAAA=" is no whole number of Base64 groups of four, and
  // ten bytes are less than one 16-byte AES block.
  const Case cases[] = {
      {"a stored account", held(good), true, ""},
      {"refused with msg", Answer(200, R"({"code":500,"msg":"db locked","message":"other"})"),
       false, "db locked"},
      {"refused without msg", Answer(200, R"({"code":500,"message":"other"})"), false, ""},
      {"status 404", Answer(404), false, "Authentication server is not found"},
      {"status 502", Answer(502), false, "Authentication server is bad gateway"},
      {"status 503", Answer(503), false, "Authentication server is service unavailable"},
      {"status without a phrase", Answer(599), false, "Authentication server is "},
      {"account not Base64", held(Record("not base64!", Seal(kPassword))), false, "?"},
      {"password badly padded", held(Record(Seal("alice"), "AAAA=")), false, "?"},
      {"empty account", held(Record("", Seal(kPassword))), false, "?"},
      {"empty password", held(Record(Seal("alice"), "")), false, "?"},
      {"partial cipher block", held(Record(utils::Base64Encode("0123456789"), Seal(kPassword))),
       false, "?"},
      {"data a string", Answer(200, R"({"code":200,"data":"alice"})"), false, "?"},
      {"not an envelope", Answer(200, R"({"code":"200"})"), false, "?"},
      {"body cut short", Answer(200, good, Fault::CutBodyShort), false, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.ScriptAccount("GET", c.answer);
    auto account = Service().ReadAccount();
    ASSERT_EQ(account.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(account->account, "alice");
      // The password comes back in plain form, ready to be digested for a log-in.
      EXPECT_EQ(account->password, kPassword);
      EXPECT_EQ(account->server_address, "srv");
    } else if (c.text != "?") {
      EXPECT_EQ(account.error().text, c.text);
    }
  }
  // The requests of all passes have piled up in the agent, and looking at the first is enough. The
  // emptiness check guards the index.
  auto get = agent_.AccountRequests("GET");
  ASSERT_FALSE(get.empty());
  EXPECT_FALSE(get[0].has_body_header);
  settings_.agent_port = ClosedPort();
  EXPECT_FALSE(Service().ReadAccount());
}

// For a write or a delete the status settles the result and the body is not needed, so even a
// status 200 whose body breaks off counts as success.
TEST_F(AuthTest, WriteAndCleanAccountJudgeByStatusAlone) {
  AuthService& auth = Service();
  agent_.ScriptAccount("POST", Answer(200, R"({"code":200,"msg":"stored"})", Fault::CutBodyShort));
  EXPECT_TRUE(auth.WriteAccount("alice", "pw", ""));
  agent_.UnscriptAccount("POST");
  ASSERT_TRUE(auth.WriteAccount("alice", "pw", "srv"));
  // Without a stored record at this point, finding none after CleanAccount would prove nothing.
  ASSERT_TRUE(agent_.Stored());

  ASSERT_TRUE(auth.CleanAccount());
  EXPECT_FALSE(agent_.Stored());
  auto deletes = agent_.AccountRequests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_FALSE(deletes[0].has_body_header);

  agent_.ScriptAccount("DELETE", Answer(500));
  auto refused = auth.CleanAccount();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Authentication server is internal server error");
  settings_.agent_port = ClosedPort();
  auto down = Service().CleanAccount();
  ASSERT_FALSE(down);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this prefix. The port after it varies.
  EXPECT_EQ(down.error().text.rfind("Delete \"http://127.0.0.1:", 0), 0u) << down.error().text;
}

TEST_F(AuthTest, DoLoginTurnsEveryAnswerIntoTokensOrOneText) {
  struct Case {
    const char* name;
    stand::Reply answer;
    bool ok;
    // Holds the access token when ok is true and the error's text otherwise.
    std::string text_or_access;
  };
  const std::string network(kNetworkError);
  const std::string invalid(kInvalidAccount);
  // The checks go from the outside in. No answer at all is the network error; a status other than
  // 200 gives its own phrase even if the body says code 200; an unreadable body is an invalid
  // account; a readable refusal gives its reason. The reason comes from message, either the en
  // entry of the JSON inside it or the plain words, and is empty when there is neither. Missing
  // tokens do not fail an accepted log-in, they are just empty.
  const Case cases[] = {
      {"accepted", Answer(200, R"({"code":200,"data":{"access_token":"A","refresh_token":"R"}})"),
       true, "A"},
      {"accepted without data", Answer(200, R"({"code":200})"), true, ""},
      {"accepted with other keys", Answer(200, R"({"code":200,"data":{"user":"x"}})"), true, ""},
      {"data a string", Answer(200, R"({"code":200,"data":"A"})"), false, invalid},
      {"a token a number", Answer(200, R"({"code":200,"data":{"access_token":1}})"), false,
       invalid},
      {"not JSON", Answer(200, "<html>"), false, invalid},
      {"code a string", Answer(200, R"({"code":"401"})"), false, invalid},
      {"body cut short", Answer(200, R"({"code":200,"data":{}})", Fault::CutBodyShort), false,
       invalid},
      {"refused, bilingual",
       Answer(200, R"({"code":401,"message":"{\"zh\":\"错\",\"en\":\"Account locked\"}"})"), false,
       "Account locked"},
      {"refused, plain words", Answer(200, R"({"code":401,"message":"Account locked"})"), false,
       "Account locked"},
      {"refused, no en", Answer(200, R"({"code":401,"message":"{\"zh\":\"错\"}"})"), false, ""},
      {"refused, reason only in msg", Answer(200, R"({"code":401,"msg":"Account locked"})"), false,
       ""},
      {"status 404", Answer(404), false, "Authentication server is not found"},
      {"status 502", Answer(502, R"({"code":200})"), false, "Authentication server is bad gateway"},
      {"status 503", Answer(503), false, "Authentication server is service unavailable"},
      {"status 599", Answer(599), false, "Authentication server is "},
      {"closed without answer", Answer(200, "", Fault::CloseWithoutAnswer), false, network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_.Script(c.answer);
    // The endpoint is passed in directly, so what the agent names plays no part in where this
    // log-in goes.
    auto tokens =
        Service().doLogin("alice", std::string(kPassword), auth_.url(), "http://model.test");
    ASSERT_EQ(tokens.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(tokens->AccessToken, c.text_or_access);
    } else {
      EXPECT_EQ(tokens.error().text, c.text_or_access);
    }
  }
  // No log-in can be made through an empty endpoint, a port nobody listens on or an address
  // without a scheme, and all three must read the same to the user. The elements are wrapped as
  // std::string because a braced list in a range-for needs a single type.
  for (const std::string& endpoint :
       {std::string(), "http://127.0.0.1:" + ClosedPort(), std::string("127.0.0.1")}) {
    SCOPED_TRACE(endpoint);
    auto tokens = Service().doLogin("alice", "pw", endpoint, "m");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().text, network);
  }
}

TEST_F(AuthTest, GetTokenClearsTheAccountOnlyWhenTheServiceRefusesIt) {
  struct Case {
    const char* name;
    stand::Reply answer;  // status 0: the service is not running
    std::string text;
    bool cleared;
  };
  // Only the first case is a refusal, meaning a readable answer with a code other than 200. The
  // last two end in the invalid account text and still keep the account, so the text alone does
  // not show whether it was cleared.
  const Case cases[] = {
      {"refused", Answer(200, R"({"code":401,"message":"{\"en\":\"Password changed\"}"})"),
       "Password changed", true},
      {"service down", Answer(0), std::string(kNetworkError), false},
      {"status 502", Answer(502), "Authentication server is bad gateway", false},
      {"status 503", Answer(503), "Authentication server is service unavailable", false},
      {"unreadable answer", Answer(200, "<html>"), std::string(kInvalidAccount), false},
      {"answer cut short", Answer(200, R"({"code":200})", Fault::CutBodyShort),
       std::string(kInvalidAccount), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored again on each pass because the refused case removes it. The request log is emptied as
    // well, so the DELETE count below belongs to this case alone.
    agent_.Store(Record(Seal("alice"), Seal(kPassword)));
    agent_.server().ClearRequests();
    if (c.answer.status == 0) {
      agent_.ServeEndpoints("http://127.0.0.1:" + ClosedPort(), "http://model.test");
    } else {
      // Needed after the case with the service down, which leaves the agent naming a closed port.
      agent_.ServeEndpoints(auth_.url(), "http://model.test");
      auth_.Script(c.answer);
    }
    AuthService& auth = Service();
    auto tokens = auth.GetToken();
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().text, c.text);
    ExpectNoSecret(tokens.error().text);
    EXPECT_EQ(agent_.AccountRequests("DELETE").size(), c.cleared ? 1u : 0u);
    EXPECT_EQ(agent_.Stored().has_value(), !c.cleared);

    // Once cleared there is nothing to log in with; otherwise the next call tries again.
    auth_.Unscript();
    agent_.ServeEndpoints(auth_.url(), "http://model.test");
    // The same service object is asked again, so a failure or an endpoint remembered from the
    // first call would show up here.
    auto next = auth.GetToken();
    if (c.cleared) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().text, kInvalidAccount);
    } else {
      ASSERT_TRUE(next) << next.error().text;
      EXPECT_EQ(next->AccessToken, "access-alice");
      EXPECT_EQ(next->RefreshToken, "refresh-alice");
    }
    EXPECT_EQ(out_.str(), "");
  }
}

// Without an account that can be unsealed, GetToken stops before the authentication service is
// contacted, which the empty list of log-ins shows.
TEST_F(AuthTest, GetTokenNeedsAUsableStoredAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt},
      {"garbled account", Record("garbled", Seal(kPassword))},
      {"empty password", Record(Seal("alice"), "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the record of the previous case, so that a case with no value really meets an agent
    // holding nothing.
    agent_.Clear();
    if (c.stored) agent_.Store(*c.stored);
    auth_.server().ClearRequests();
    auto tokens = Service().GetToken();
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().text, kInvalidAccount);
    EXPECT_TRUE(auth_.Logins().empty());
  }
  // A refusal to clear does not hide the service's answer.
  agent_.Store(Record(Seal("alice"), Seal("old password")));
  // The stored password unseals well but its digest is not alice's, so the service refuses and
  // GetToken tries to delete the account. That delete fails with 500, and the refusal must still
  // be the error returned.
  agent_.ScriptAccount("DELETE", Answer(500));
  auto tokens = Service().GetToken();
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().text, stand::kRefusalText);
}

}  // namespace
}  // namespace tarn::service
