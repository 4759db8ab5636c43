#include "pkg/service/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/utils/envelope.h"
#include "platform/json/json.h"
#include "support/agent_node.h"
#include "support/program.h"
#include "support/stand_in.h"

namespace tarn::service {
namespace {

using models::NodeIntegrateInfo;
using testing::Envelope;
using ::testing::HasSubstr;
using testing::kNodeList;
using testing::kNodeReconnect;
using testing::kNodeRefreshEnable;
using testing::kNodeRegister;
using testing::kNodeRemove;
using testing::LanguageJson;
using testing::NodeRequestJson;
using testing::NodeRow;
using testing::NodeRowsJson;
using testing::Reply;
using testing::StandIn;
using ::testing::StartsWith;

class NodeServiceTest : public ::testing::Test {
 protected:
  StandIn agent;
  std::ostringstream out;
  testing::Program program{testing::AgentAt(agent.port())};
  NodeService& node = program.services().node;

  // Scripts the answer for POST on one path. Call it before the service call that is to receive
  // the answer.
  void Answer(std::string_view path, Reply reply) { agent.On("POST", std::string(path), reply); }
  // Shorthand for a reply that differs from the default in its body alone; status and fault stay
  // as Reply sets them.
  void Answer(std::string_view path, std::string body) {
    Reply reply;
    reply.body = std::move(body);
    Answer(path, reply);
  }
};

using Call = std::function<Result<void>(NodeService&)>;

// The cases are built when the suites are registered, before a fixture exists. The lambda
// therefore copies its arguments and takes the service as a parameter instead of binding it.
Call ConnectCall(std::string host, std::int64_t type, std::string key) {
  return [=](NodeService& n) { return n.Connect(host, type, key); };
}
// Drops the rows and keeps the outcome, so that the list has the same signature as the changing
// actions and can sit in the same tables as a Call.
Result<void> ListCall(NodeService& n) {
  auto rows = n.ShowList();
  if (!rows) return Fail(rows.error());
  return {};
}

// ---- What goes out on the wire -------------------------------------------------------------

struct WireCase {
  // Becomes the last part of the test's name through the lambda that closes the suite, so it must
  // be unique within the suite and hold nothing but letters, digits and underscores, as GoogleTest
  // demands.
  const char* name;
  Call call;
  // A view, not a copy: it has to point at text that lives as long as the test run, as the path
  // constants do.
  std::string_view path;
  std::string body;
};

class NodeWireTest : public NodeServiceTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(NodeWireTest, SendsOnePostWithHeadersAndBody) {
  testing::ServeNodePaths(agent);
  ASSERT_TRUE(GetParam().call(node));

  const auto requests = agent.requests();
  // Fatal on purpose: the next line indexes the first request, which must exist. A count of two
  // would reveal a repeated or additional request.
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, GetParam().path);
  // The node's key travels in the body only; the header goes out empty on every request.
  EXPECT_TRUE(got.HasHeader("VELMOKEY"));
  // Together with the presence check this tells a header sent blank from one left out. The mixed
  // spellings in these lines work because HTTP header names do not depend on case.
  EXPECT_EQ(got.Header("velmokey"), "");
  EXPECT_EQ(got.Header("content-type"), "application/json");
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(GetParam().body.size()));
  EXPECT_EQ(got.body, GetParam().body);
}

// The largest type is spelled out as literal JSON to pin its digits: a detour through a double
// would turn 9223372036854775807 into 9223372036854775808. The type -7 shows that the sign
// survives as well. `enable` is the string "true" or "false" in the two refresh cases and empty
// for the other actions.
INSTANTIATE_TEST_SUITE_P(
    Actions, NodeWireTest,
    ::testing::Values(
        WireCase{"Register", ConnectCall("10.0.0.5:8800", 1, "vk-123"), kNodeRegister,
                 NodeRequestJson("10.0.0.5:8800", 1, "vk-123", "")},
        // Nothing is checked or dropped: empty strings still give all four keys.
        WireCase{"RegisterEmpty", ConnectCall("", 0, ""), kNodeRegister,
                 NodeRequestJson("", 0, "", "")},
        WireCase{"RegisterEscapedAndWide", ConnectCall("a<b>&\"c\u8282", -7, "k\\ey"),
                 kNodeRegister, NodeRequestJson("a<b>&\"c\u8282", -7, "k\\ey", "")},
        WireCase{"RegisterLargestType", ConnectCall("h", INT64_MAX, "k"), kNodeRegister,
                 "{\"host\":\"h\",\"nodeType\":9223372036854775807,\"key\":\"k\",\"enable\":\"\"}"},
        WireCase{"Remove", [](NodeService& n) { return n.DelNode("h", 2, "k"); }, kNodeRemove,
                 NodeRequestJson("h", 2, "k", "")},
        WireCase{"Reconnect", [](NodeService& n) { return n.ReconnectNode("h", 3, ""); },
                 kNodeReconnect, NodeRequestJson("h", 3, "", "")},
        WireCase{"Enable", [](NodeService& n) { return n.RefreshEnable("h", 1, "k", "true"); },
                 kNodeRefreshEnable, NodeRequestJson("h", 1, "k", "true")},
        WireCase{"Disable", [](NodeService& n) { return n.RefreshEnable("", 1, "", "false"); },
                 kNodeRefreshEnable, NodeRequestJson("", 1, "", "false")},
        WireCase{"List", ListCall, kNodeList, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- How an answer becomes an outcome ------------------------------------------------------

// Stands for the JSON reader's own text for the case's body, which the test works out.
inline constexpr const char* kDecoderText = "(the decoder's own text)";

// `error` has three readings: nullopt wants success, the decoder marker is swapped for the real
// text by Want, and other text is compared as it stands. An empty string still wants a failure,
// one whose text is empty.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> error;  // nullopt: success
};

class NodeAnswerTest : public NodeServiceTest, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  // Resolves the marker by decoding the same body with the envelope decoder and taking its error
  // text, so the table does not have to copy the JSON reader's wording. Expectations without the
  // marker pass through unchanged.
  std::optional<std::string> Want() const {
    const auto& want = GetParam().error;
    if (!want || *want != kDecoderText) return want;
    auto decoded = utils::DecodeResponse<json::Any>(GetParam().body);
    // EXPECT rather than ASSERT, because fatal assertions return without a value and this function
    // returns one. The line after it avoids asking a successful decode for its error.
    EXPECT_FALSE(decoded) << "the case's body must not decode";
    return decoded ? std::string() : decoded.error().text;
  }
};

// Every changing action and the list share the same judging of an answer.
TEST_P(NodeAnswerTest, ChangingActionAndListJudgeAlike) {
  Reply reply;
  reply.status = GetParam().status;
  reply.body = GetParam().body;
  // Both paths get the same reply, so a difference between the two results below can come only
  // from the service.
  for (auto path : {kNodeRegister, kNodeList}) Answer(path, reply);

  // ListCall is wrapped explicitly because both elements of the braced list need the same type for
  // the loop to deduce it.
  for (const Call& call : {ConnectCall("h", 1, "k"), Call(ListCall)}) {
    auto result = call(node);
    // Tests whether a text is present, not whether it is non-empty. EmptyObjectIsRefusal wants ""
    // and so takes the failing branch.
    if (const auto want = Want()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, *want);
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not asked of
      // a successful result.
      EXPECT_TRUE(result) << result.error().text;
    }
  }
}

// The order of judging shows in the pairs: status 500 with "not json" gives the status text, while
// status 200 with "<html>oops</html>" gives the decoder's. Once the envelope decodes, its code
// decides: `{}` has no code, which is not 200, so it is a refusal with an empty text. A refusal's
// msg is unwrapped only if it is an object whose `en` is a string or is absent; `{"en":5}` comes
// back whole.
INSTANTIATE_TEST_SUITE_P(
    Answers, NodeAnswerTest,
    ::testing::Values(
        // Any status but exactly 200 is judged by the status alone.
        AnswerCase{"Created", 201, Envelope(200), "remote server exception"},
        AnswerCase{"NoContent", 204, "", "remote server exception"},
        AnswerCase{"NotFound", 404, Envelope(200), "remote server exception"},
        AnswerCase{"ServerError", 500, "not json", "remote server exception"},
        // With code 200, msg is not looked at.
        AnswerCase{"SuccessWithWords", 200, Envelope(200, {.msg = "node registered"}),
                   std::nullopt},
        AnswerCase{"SuccessWithLanguage", 200, Envelope(200, {.msg = LanguageJson("ok", "\u597d")}),
                   std::nullopt},
        AnswerCase{"RefusalInEnglish", 200,
                   Envelope(500, {.msg = LanguageJson("node offline", "\u8282\u70b9\u79bb\u7ebf")}),
                   "node offline"},
        AnswerCase{"RefusalWithoutEnglish", 200,
                   Envelope(500, {.msg = "{\"zh\":\"\u8282\u70b9\u79bb\u7ebf\"}"}), ""},
        AnswerCase{"RefusalInPlainWords", 200, Envelope(403, {.msg = "key rejected"}),
                   "key rejected"},
        // JSON that is not a bilingual record is no explanation to unwrap.
        AnswerCase{"RefusalMsgIsJsonList", 200, Envelope(500, {.msg = "[\"en\"]"}), "[\"en\"]"},
        AnswerCase{"RefusalMsgHasNumericEn", 200, Envelope(500, {.msg = "{\"en\":5}"}),
                   "{\"en\":5}"},
        // `message` belongs to the other services; the agent's explanation is msg alone.
        AnswerCase{"RefusalIgnoresMessage", 200,
                   "{\"code\":500,\"message\":\"{\\\"en\\\":\\\"English text\\\"}\"}", ""},
        AnswerCase{"EmptyObjectIsRefusal", 200, "{}", ""},
        AnswerCase{"NegativeCode", 200, Envelope(-1, {.msg = "minus"}), "minus"},
        AnswerCase{"NotJson", 200, "<html>oops</html>", kDecoderText},
        AnswerCase{"EmptyBody", 200, "", kDecoderText},
        AnswerCase{"CodeAsString", 200, "{\"code\":\"200\"}", kDecoderText},
        AnswerCase{"MsgAsNumber", 200, "{\"code\":200,\"msg\":7}", kDecoderText},
        AnswerCase{"EnvelopeIsList", 200, "[{\"code\":200}]", kDecoderText}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The list's payload --------------------------------------------------------------------

struct ListCase {
  const char* name;
  std::string body;
  // Compared only when the case succeeds; failing cases leave it empty.
  std::vector<NodeIntegrateInfo> rows;
  bool fails = false;  // with the decoder's text of `data`
};

class NodeListTest : public NodeServiceTest, public ::testing::WithParamInterface<ListCase> {};

// The result is either the full list or an error, so a failing case has no rows to compare.
TEST_P(NodeListTest, DecodesRowsOrFailsWhole) {
  Answer(kNodeList, GetParam().body);
  auto rows = node.ShowList();
  if (GetParam().fails) {
    ASSERT_FALSE(rows);
    EXPECT_FALSE(rows.error().text.empty());
    // Rules out the text used for a bad HTTP status, so the failure has to come from reading the
    // payload.
    EXPECT_NE(rows.error().text, "remote server exception");
  } else {
    ASSERT_TRUE(rows) << rows.error().text;
    // Fatal, because the loop indexes the expected rows by the position of the actual ones.
    ASSERT_EQ(rows->size(), GetParam().rows.size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*rows)[i].Endpoint, GetParam().rows[i].Endpoint);
      EXPECT_EQ((*rows)[i].Connect, GetParam().rows[i].Connect);
      EXPECT_EQ((*rows)[i].Enable, GetParam().rows[i].Enable);
    }
  }
}

// Expected rows read endpoint, connect, enable. In the sparse case
// `{"enable":true,"connect":null}` becomes {"", false, true}: the absent endpoint stays empty and
// null leaves connect false. Absent data, null and [] alike give a successful empty list, while a
// lone object or a string is an error.
INSTANTIATE_TEST_SUITE_P(
    Payloads, NodeListTest,
    ::testing::Values(
        ListCase{
            "RowsInAgentOrder",
            Envelope(200, {.data = NodeRowsJson({{"10.0.0.9", true, false},
                                                 {"10.0.0.1", false, true},
                                                 {"\u8282\u70b9:1", true, true}})}),
            {{"10.0.0.9", true, false}, {"10.0.0.1", false, true}, {"\u8282\u70b9:1", true, true}}},
        // Missing members stay false; members the row does not know are skipped.
        ListCase{"SparseRowsAndUnknownMembers",
                 Envelope(200, {.data = "[{\"endpoint\":\"a\",\"extra\":{\"x\":[1,2]}},"
                                        "{\"enable\":true,\"connect\":null}]"}),
                 {{"a", false, false}, {"", false, true}}},
        ListCase{"NoData", Envelope(200), {}},
        ListCase{"NullData", Envelope(200, {.data = "null"}), {}},
        ListCase{"EmptyList", Envelope(200, {.data = "[]"}), {}},
        ListCase{
            "OneObjectInsteadOfList", Envelope(200, {.data = "{\"endpoint\":\"a\"}"}), {}, true},
        ListCase{"StringData", Envelope(200, {.data = "\"rows\""}), {}, true},
        ListCase{"ListOfNumbers", Envelope(200, {.data = "[1,2]"}), {}, true},
        // A bad row after good ones must not leave the good ones behind.
        ListCase{"BadRowAfterGoodOnes",
                 Envelope(200, {.data = "[{\"endpoint\":\"a\",\"connect\":true},"
                                        "{\"endpoint\":\"b\",\"connect\":\"yes\"}]"}),
                 {},
                 true},
        ListCase{"EndpointAsNumber", Envelope(200, {.data = "[{\"endpoint\":8800}]"}), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal wins over whatever data came with it.
TEST_F(NodeServiceTest, ListRefusalIgnoresData) {
  // The data is an object, which would not decode as a list. Getting "agent busy" therefore shows
  // that the code is judged before the payload is read.
  Answer(kNodeList, Envelope(500, {.msg = LanguageJson("agent busy", ""), .data = "{\"bad\":1}"}));
  auto rows = node.ShowList();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "agent busy");
}

// ---- Transport failures --------------------------------------------------------------------

TEST(NodeServiceTransport, UnreachableAgentGivesTheClientsPostText) {
  int port;
  {
    StandIn gone;
    port = gone.port();
  }
  std::ostringstream out;
  testing::Program program(testing::AgentAt(port));
  NodeService& node = program.services().node;
  // Ends without the closing quote, so that each check can add its own path and the `": ` that
  // follows it.
  const std::string base = "Post \"http://127.0.0.1:" + std::to_string(port);

  auto registered = node.Connect("h", 1, "k");
  ASSERT_FALSE(registered);
  EXPECT_THAT(registered.error().text, StartsWith(base + "/api/v1/node/register\": "));
  // The prefix alone would also match a text that ends at the colon; the greater length demands
  // that a reason follows.
  EXPECT_GT(registered.error().text.size(), (base + "/api/v1/node/register\": ").size());

  auto rows = node.ShowList();
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().text, StartsWith(base + "/api/v1/node/list\": "));
}

struct FaultCase {
  const char* name;
  Reply::Fault fault;
  bool transport;  // no answer at all, so the text is the client's Post form
};

class NodeFaultTest : public NodeServiceTest, public ::testing::WithParamInterface<FaultCase> {};

// The time-out is shortened here; its 15 s default is exercised once, below.
TEST_P(NodeFaultTest, FailsWithTheClientsText) {
  Settings settings = testing::AgentAt(agent.port());
  // The fixture's program was built with the default time-out, so a second one is built from
  // changed settings. A hanging case may wait out 800 ms in each of its two calls.
  settings.node_timeout = std::chrono::milliseconds(800);
  testing::Program short_program(settings);
  NodeService& quick = short_program.services().node;
  Reply reply;
  // A valid success answer with one row: without the fault both calls would succeed, so a failure
  // is the fault's doing.
  reply.body = Envelope(200, {.data = NodeRowsJson({{"10.0.0.5", true, true}})});
  reply.fault = GetParam().fault;
  for (auto path : {kNodeRegister, kNodeList}) Answer(path, reply);

  auto registered = quick.Connect("h", 1, "k");
  auto rows = quick.ShowList();
  ASSERT_FALSE(registered);
  ASSERT_FALSE(rows);
  for (const auto& text : {registered.error().text, rows.error().text}) {
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "remote server exception");
    if (GetParam().transport) {
      // Stops at the part the two paths share, since one text ends in register and the other in
      // list.
      EXPECT_THAT(text, StartsWith("Post \"" + agent.url() + "/api/v1/node/"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NodeFaultTest,
    ::testing::Values(FaultCase{"ClosedWithoutAnswer", Reply::Fault::CloseWithoutAnswer, true},
                      FaultCase{"HangsBeforeHeaders", Reply::Fault::HangBeforeHeaders, true},
                      FaultCase{"BodyCutShort", Reply::Fault::CutBodyShort, false},
                      FaultCase{"BodyStalls", Reply::Fault::StallBody, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An agent that never answers must not hold the command forever: the program's node requests
// end at the settings' time-out, which is 15 s unless a build's settings say otherwise. Shortened
// here, so that the run shows the setting reaches the requests without waiting out 15 s.
TEST_F(NodeServiceTest, SilentAgentFailsAtTheSettingsTimeout) {
  // These two lines are the test's hold on the 15 s: one pins the built-in value, the other that
  // AgentAt leaves it alone. The request below runs with 300 ms.
  ASSERT_EQ(Settings::BuiltIn().node_timeout, std::chrono::seconds(15));
  ASSERT_EQ(testing::AgentAt(agent.port()).node_timeout, std::chrono::seconds(15));
  Settings settings = testing::AgentAt(agent.port());
  settings.node_timeout = std::chrono::milliseconds(300);
  testing::Program quick(settings);
  Reply reply;
  reply.fault = Reply::Fault::HangBeforeHeaders;
  Answer(kNodeRegister, reply);
  auto result = quick.services().node.Connect("h", 1, "k");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text,
              StartsWith("Post \"" + agent.url() + "/api/v1/node/register\": "));
  // Neither the URL nor the path contains "time", so the word has to come from the reason, which
  // tells a time-out from, say, a closed connection.
  EXPECT_THAT(result.error().text, HasSubstr("time"));
}

}  // namespace
}  // namespace tarn::service
