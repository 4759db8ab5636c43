// The local agent's handlers, a request at a time: the account store, the endpoints, the
// node-integration list as a sequence of changes, and the refusals of requests no client
// sends. granary-sandbox serves exactly these; the tests' Agent serves the account and the
// endpoints from them.
#include "services/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/utils/crypto.h"
#include "services/json_text.h"
#include "services/paths.h"
#include "support/temp_dir.h"
#include "unit/services/reply_case.h"

namespace tarn::services {
namespace {

// Builds a request without headers, to be passed straight to a handler; no server or socket takes
// part. The path is copied, so the request does not depend on the view.
RecordedRequest Request(std::string method, std::string_view path, std::string body = "") {
  return {.method = std::move(method), .path = std::string(path), .body = std::move(body)};
}

std::string Node(std::string_view host, std::string_view key, std::string_view enable = "") {
  return "{\"host\":" + JsonQuote(host) + ",\"nodeType\":1,\"key\":" + JsonQuote(key) +
         ",\"enable\":" + JsonQuote(enable) + "}";
}

// Compared as exact text, so member order and the absence of `data` are part of what is checked.
const std::string kSuccess = R"({"code":200,"msg":"success"})";

// The code is the one inside the body and is separate from the HTTP status: a bad key is answered
// with status 200 and code 403, a malformed request with 400 in both.
std::string Refusal(int code, std::string_view zh, std::string_view en) {
  return Envelope(code, {.msg = Bilingual(zh, en)});
}

// The rows are one sequence on one agent, so their order matters: "read again" shows that the two
// refusals before it left the stored record alone.
TEST(LocalAgent, KeepsTheAccountRecordAsPostedAndHandsItBack) {
  LocalAgent agent;
  // The space after the first colon is deliberate. The held answer splices in this exact text, so
  // a record that was parsed and written out again would not match.
  const std::string record = R"({"account": "c2VhbGVk", "password":"cHc=","server_address":""})";
  const std::string held = R"({"code":200,"msg":"success","data":)" + record + "}";
  ExpectReplies(
      {
          {"nothing held", Request("GET", kAccountPath), 200, std::string(kNoAccountBody)},
          {"store", Request("POST", kAccountPath, record), 200, kSuccess},
          {"read", Request("GET", kAccountPath), 200, held},
          // Not an account record: refused, and the record held stays.
          {"an array", Request("POST", kAccountPath, "[]"), 400,
           Refusal(400, "请求格式错误", "the body is not a JSON object")},
          {"a number for a password",
           Request("POST", kAccountPath, R"({"account":"a","password":7})"), 400,
           Refusal(400, "请求格式错误", "an account record needs account and password")},
          {"read again", Request("GET", kAccountPath), 200, held},
          {"clear", Request("DELETE", kAccountPath), 200, kSuccess},
          {"read once cleared", Request("GET", kAccountPath), 200, std::string(kNoAccountBody)},
      },
      [&](const RecordedRequest& req) { return agent.Account(req); });
  EXPECT_EQ(agent.Account(Request("GET", kAccountPath)).content_type, "application/json");
  // Store bypasses the checks a POST goes through and keeps what it is given, even text that is
  // not JSON.
  agent.Store("not even JSON");
  EXPECT_EQ(agent.Stored(), "not even JSON");
  agent.Clear();
  // Nothing held is nullopt, which is distinct from holding an empty string.
  EXPECT_EQ(agent.Stored(), std::nullopt);
}

// The agent unseals a stored account with tarn's own unsealing only to say whose it is; what it
// holds and hands back is the record as posted, whether or not it unseals.
TEST(LocalAgent, LogsWhoseAccountItStoredWhenItHasTheSealingKey) {
  // This key and the other one in the table are both 16 bytes, a valid AES length, so the second
  // case fails for the wrong key and not for a malformed one.
  constexpr std::string_view kKey = "0123456789abcdef";
  const auto sealed = utils::AesEncryptCBC("alice", kKey);
  // Fatal, because the table below dereferences the sealed text.
  ASSERT_TRUE(sealed);
  auto record = [](std::string_view account) {
    return "{\"account\":" + JsonQuote(account) + ",\"password\":\"cHc=\"}";
  };
  struct Case {
    const char* name;
    std::string key;
    std::string record;
    std::optional<std::string> line;  // nullopt: no line about the account
  } cases[] = {
      {"sealed with the key", std::string(kKey), record(*sealed), "stored the account of alice"},
      {"sealed with another key", "fedcba9876543210", record(*sealed),
       "stored an account that does not unseal with the built-in key"},
      {"not sealed at all", std::string(kKey), record("alice"),
       "stored an account that does not unseal with the built-in key"},
      {"no key", "", record(*sealed), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // A new agent for each case, declared after `lines`: its log callback holds a reference to
    // that vector, which must outlive it.
    LocalAgent agent(
        {.sealing_key = c.key, .log = [&](const std::string& l) { lines.push_back(l); }});
    // The reply is the same plain success in each case; whether the account unseals shows in the
    // log alone.
    EXPECT_EQ(agent.Account(Request("POST", kAccountPath, c.record)).body, kSuccess);
    EXPECT_EQ(agent.Stored(), c.record);
    const std::vector<std::string> want =
        c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{};
    // Compares the whole log, so an unexpected additional line fails too. Without a key the log
    // must stay empty.
    EXPECT_EQ(lines, want);
  }
}

TEST(LocalAgent, NamesTheEndpointsItIsGiven) {
  LocalAgent agent({.auth_url = "https://a.test", .model_url = "http://m&<>"});
  EXPECT_EQ(agent.Endpoints(Request("GET", kEndpointPath)).body,
            R"({"code":200,"msg":"success","data":{"auth_endpoint":"https://a.test",)"
            R"("model_endpoint":"http://m\u0026\u003c\u003e"}})");
  // Replaces both endpoints on a live agent; the next answer has to show the new pair.
  agent.SetEndpoints("x", "y");
  EXPECT_EQ(agent.Endpoints(Request("GET", kEndpointPath)).body, EndpointsJson("x", "y"));
}

TEST(LocalAgent, KeepsNodesThroughEveryChangeAndRefusesWhatItCannotDo) {
  LocalAgent agent({.node_key = "GOOD"});
  const std::string bad_key = Refusal(403, "Velmo 密钥无效", "Invalid velmo key");
  // An unknown host is reported as such even with an empty key, so the lookup comes before a
  // complaint about the key.
  const std::string unknown = Refusal(404, "节点不存在", "Node not found: 10.0.0.9");
  auto list = [](const std::vector<NodeRow>& rows) {
    return Envelope(200, {.msg = "success", .data = NodeRowsJson(rows)});
  };
  auto post = [](std::string_view path, std::string body) {
    return Request("POST", path, std::move(body));
  };
  // Answers a body of the wrong shape, here a missing member or a nodeType of 1.5, which is a
  // number but not a whole one. Unlike the other refusals it also sets the HTTP status to 400.
  const std::string malformed =
      Refusal(400, "请求格式错误", "a node request needs host, nodeType, key and enable");
  ExpectReplies(
      {
          {"empty list", post(kNodeList, ""), 200, list({})},
          {"another key", post(kNodeRegister, Node("10.0.0.5", "BAD")), 200, bad_key},
          {"no key", post(kNodeRegister, Node("10.0.0.5", "")), 200, bad_key},
          {"no host", post(kNodeRegister, Node("", "GOOD")), 200,
           Refusal(400, "节点地址不能为空", "Node host is required")},
          {"register", post(kNodeRegister, Node("10.0.0.5", "GOOD")), 200, kSuccess},
          {"register another", post(kNodeRegister, Node("10.0.0.6", "GOOD")), 200, kSuccess},
          {"disable", post(kNodeRefreshEnable, Node("10.0.0.6", "", "false")), 200, kSuccess},
          {"list both", post(kNodeList, ""), 200,
           list({{"10.0.0.5", true, true}, {"10.0.0.6", true, false}})},
          {"enable neither", post(kNodeRefreshEnable, Node("10.0.0.6", "", "maybe")), 200,
           Refusal(400, "enable 只能是 true 或 false", "enable must be true or false")},
          {"remove with another key", post(kNodeRemove, Node("10.0.0.5", "OTHER")), 200, bad_key},
          {"remove unknown", post(kNodeRemove, Node("10.0.0.9", "")), 200, unknown},
          {"reconnect unknown", post(kNodeReconnect, Node("10.0.0.9", "")), 200, unknown},
          {"enable unknown", post(kNodeRefreshEnable, Node("10.0.0.9", "", "true")), 200, unknown},
          {"remove", post(kNodeRemove, Node("10.0.0.5", "GOOD")), 200, kSuccess},
          {"reconnect", post(kNodeReconnect, Node("10.0.0.6", "")), 200, kSuccess},
          // Registering a known host again brings it back up.
          {"register again", post(kNodeRegister, Node("10.0.0.6", "GOOD")), 200, kSuccess},
          {"list one", post(kNodeList, ""), 200, list({{"10.0.0.6", true, true}})},
          {"a fraction for a type",
           post(kNodeRegister, R"({"host":"h","nodeType":1.5,"key":"GOOD","enable":""})"), 400,
           malformed},
          {"members missing", post(kNodeRemove, R"({"host":"h"})"), 400, malformed},
      },
      [&](const RecordedRequest& req) { return agent.Node(req); });
}

// Three refused renames come before the one that works, and the staged file has to survive them
// for the last to succeed.
TEST(LocalAgent, MovesIntoTheFinalDirectoryOnlyWhatARenameNames) {
  testing::TempDir tmp("tarn-agent-rename");
  // Nothing in the test creates this directory beforehand.
  const std::string final_dir = tmp.path() + "/final";
  testing::WriteFile(tmp.path() + "/staged.zip", "model");
  std::vector<std::string> log;
  LocalAgent agent(
      {.final_dir = final_dir, .log = [&](const std::string& l) { log.push_back(l); }});
  auto rename = [&](const std::string& body) {
    return agent.Rename(Request("POST", kRenamePath, body));
  };
  // The source exists, so the refusal is down to the destination alone.
  const Reply outside = rename(R"({"src":")" + tmp.path() + R"(/staged.zip","dst":"/etc/x"})");
  EXPECT_EQ(outside.status, 403);
  EXPECT_NE(outside.body.find("Destination is outside"), std::string::npos) << outside.body;
  // "/x" lies outside the final directory too, yet the status is 400 and not 403: the empty source
  // is noticed first.
  EXPECT_EQ(rename(R"({"src":"","dst":"/x"})").status, 400);
  EXPECT_EQ(rename(R"({"src":)").status, 400);
  const Reply moved =
      rename(R"({"src":")" + tmp.path() + R"(/staged.zip","dst":")" + final_dir + R"(/m.zip"})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, kSuccess);
  EXPECT_EQ(testing::ReadFile(final_dir + "/m.zip"), "model");
  // One line for each of the four attempts, the successful one included. Fatal, because the next
  // line reads the first entry.
  ASSERT_EQ(log.size(), 4u);
  // rfind with position 0 can match only at the start, so this is a starts-with test; the rest of
  // the line is left open.
  EXPECT_EQ(log[0].rfind("rename refused: Destination is outside " + final_dir, 0), 0u) << log[0];
}

// Checks that requests find a handler, not what the handler answers.
TEST(LocalAgent, MountsEveryPathOfTheAgent) {
  LocalAgent agent;
  Router router;
  agent.Mount(router);
  std::vector<std::pair<std::string, std::string_view>> routes = {{"GET", kAccountPath},
                                                                  {"POST", kAccountPath},
                                                                  {"DELETE", kAccountPath},
                                                                  {"GET", kEndpointPath},
                                                                  {"POST", kRenamePath}};
  // Taken from the shared list of node paths, so a path added there is checked here as well.
  for (const std::string_view path : kNodePaths) routes.emplace_back("POST", path);
  for (const auto& [method, path] : routes) {
    // The bodies are empty, so some handlers answer 400; that still proves a route, since only 404
    // counts as unmounted.
    EXPECT_NE(router.Dispatch(Request(method, path)).status, 404) << method << " " << path;
  }
  // The path is mounted but not for PUT, so the method is part of the match and the answer is 404,
  // not 405.
  EXPECT_EQ(router.Dispatch(Request("PUT", kAccountPath)).status, 404);
}

}  // namespace
}  // namespace tarn::services
