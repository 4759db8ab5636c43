// The `node` command run in-process through the real command tree, against a stand-in agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/root.h"
#include "pkg/service/auth.h"
#include "pkg/service/catalogue.h"
#include "pkg/service/node.h"
#include "pkg/service/transfer.h"
#include "support/agent_node.h"
#include "support/program.h"
#include "support/stand_in.h"

namespace tarn::cmd {
namespace {

using testing::Envelope;
using testing::kNodeList;
using testing::kNodeReconnect;
using testing::kNodeRefreshEnable;
using testing::kNodeRegister;
using testing::kNodeRemove;
using testing::LanguageJson;
using testing::NodeRequestJson;
using testing::NodeRowsJson;
using testing::Reply;
using testing::StandIn;

// The agent is declared first because the program's settings need its port. Each test gets a fresh
// pair, so no output or request carries over from one test to the next.
class NodeCommandTest : public ::testing::Test {
 protected:
  StandIn agent;
  testing::Program program{testing::AgentAt(agent.port())};

  // Sets the agent's reply to a POST on this path. It has to be called before the program runs,
  // since the command sends its request during Run.
  void Answer(std::string_view path, int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    agent.On("POST", std::string(path), reply);
  }
};

// ---- Which action a command line runs ------------------------------------------------------

struct ActionCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique there and made of letters and digits only.
  const char* name;
  std::vector<std::string> args;
  std::string_view path;  // the one request expected; empty: none at all
  std::string body;
  std::string output;
  // The command's exit status, not an HTTP status.
  int status;
};

class NodeActionTest : public NodeCommandTest, public ::testing::WithParamInterface<ActionCase> {};

// Runs one command line against an agent that answers the node paths, then checks from the agent's
// side which request arrived. Path and body are compared as exact text, so an extra request, a
// changed field or another action's path fails the case.
TEST_P(NodeActionTest, RunsExactlyOneAction) {
  testing::ServeNodePaths(agent);
  const auto& c = GetParam();
  EXPECT_EQ(program.Run(c.args), c.status);
  EXPECT_EQ(program.out.str(), c.output);
  EXPECT_EQ(program.err.str(), "");

  const auto requests = testing::NodeRequests(agent);
  if (c.path.empty()) {
    // A command line that fails its own checks must send nothing whatever, so this looks at the
    // agent's full list of requests rather than at the node requests alone.
    EXPECT_TRUE(agent.requests().empty());
    return;
  }
  // Stops the test here when the count is wrong, since requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, c.path);
  EXPECT_EQ(requests[0].body, c.body);
}

// Together the cases fix the order in which switches win: enable before disable, list and delete;
// list before delete and reconnect; delete before reconnect; registering when no switch is on. The
// order on the command line does not count. The arguments of NodeRequestJson are host, type, key
// and the enable word: "-l -d --enable -t 2" gives an empty host, 2, an empty key and "true".
// Without -t the type is 1. Enable and disable share one path and differ in that word, while a
// list sends an empty body even when a host is given.
INSTANTIATE_TEST_SUITE_P(
    Precedence, NodeActionTest,
    ::testing::Values(ActionCase{"EnableWinsOverDisable",
                                 {"node", "-e", "-n", "-u", "h", "-k", "k"},
                                 kNodeRefreshEnable,
                                 NodeRequestJson("h", 1, "k", "true"),
                                 "",
                                 0},
                      ActionCase{"DisableAloneWithoutHostOrKey",
                                 {"node", "--disable"},
                                 kNodeRefreshEnable,
                                 NodeRequestJson("", 1, "", "false"),
                                 "",
                                 0},
                      ActionCase{"EnableBeatsListAndDelete",
                                 {"node", "-l", "-d", "--enable", "-t", "2"},
                                 kNodeRefreshEnable,
                                 NodeRequestJson("", 2, "", "true"),
                                 "",
                                 0},
                      ActionCase{"ListBeatsDeleteAndReconnect",
                                 {"node", "-d", "-r", "-l", "-u", "h"},
                                 kNodeList,
                                 "",
                                 "no information\n",
                                 0},
                      ActionCase{"DeleteBeatsReconnect",
                                 {"node", "-r", "-d", "-u", "h", "-k", "k"},
                                 kNodeRemove,
                                 NodeRequestJson("h", 1, "k", ""),
                                 "",
                                 0},
                      ActionCase{"ReconnectWithoutHostOrKey",
                                 {"node", "--reconnect"},
                                 kNodeReconnect,
                                 NodeRequestJson("", 1, "", ""),
                                 "",
                                 0},
                      // A switch set to false is as good as absent.
                      ActionCase{"SwitchesSetFalse",
                                 {"node", "--enable=false", "--list=false", "-u", "h", "-k", "k"},
                                 kNodeRegister,
                                 NodeRequestJson("h", 1, "k", ""),
                                 "register successfully.\n",
                                 0},
                      ActionCase{"RegisterWithType",
                                 {"node", "--host", "10.0.0.5:8800", "--key", "vk", "--type=-4"},
                                 kNodeRegister,
                                 NodeRequestJson("10.0.0.5:8800", -4, "vk", ""),
                                 "register successfully.\n",
                                 0},
                      ActionCase{"PositionalArgumentsIgnored",
                                 {"node", "extra", "-k", "k", "more", "-u", "h"},
                                 kNodeRegister,
                                 NodeRequestJson("h", 1, "k", ""),
                                 "register successfully.\n",
                                 0},
                      // Registering checks its inputs before any request, the key first.
                      ActionCase{"NoFlags", {"node"}, {}, "", "key is required\n", 1},
                      ActionCase{"OnlyHost", {"node", "-u", "h"}, {}, "", "key is required\n", 1},
                      ActionCase{"OnlyKey", {"node", "-k", "k"}, {}, "", "host is required\n", 1},
                      ActionCase{"OnlyType", {"node", "-t", "3"}, {}, "", "key is required\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the command prints for the agent's answers ---------------------------------------

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  std::string_view path;
  // The HTTP status of the agent's reply. It is separate from the code inside the envelope and
  // from the exit status below.
  int http_status;
  std::string body;
  std::string output;
  int status;
};

class NodeOutcomeTest : public NodeCommandTest,
                        public ::testing::WithParamInterface<OutcomeCase> {};

// Only the path under test gets an answer, and the request itself is not examined: the subject
// here is how a reply turns into output and exit status.
TEST_P(NodeOutcomeTest, PrintsAndEnds) {
  const auto& c = GetParam();
  Answer(c.path, c.http_status, c.body);
  EXPECT_EQ(program.Run(c.args), c.status);
  EXPECT_EQ(program.out.str(), c.output);
}

const std::string kTwoRows =
    "+---------------+---------+--------+\n"
    "| endpoint      | connect | enable |\n"
    "+---------------+---------+--------+\n"
    "| 10.0.0.5:8800 | true    | true   |\n"
    "| 10.0.0.6      | false   | false  |\n"
    "+---------------+---------+--------+\n";

// A reply is judged twice. Any HTTP status but 200 gives the fixed "remote server exception", even
// 201 around an envelope that reports 200. With HTTP 200 the code in the envelope decides, and a
// refusal prints the agent's own message, which may be plain text or a text per language. The
// English one is used even when it is empty: that prints a blank line and does not fall back to
// the other language. A reply of "{}" counts as a refusal with no text. For a list, missing data
// and an empty array both mean success with no rows.
INSTANTIATE_TEST_SUITE_P(
    Answers, NodeOutcomeTest,
    ::testing::Values(
        OutcomeCase{"ListTable",
                    {"node", "-l"},
                    kNodeList,
                    200,
                    Envelope(200, {.data = NodeRowsJson({{"10.0.0.5:8800", true, true},
                                                         {"10.0.0.6", false, false}})}),
                    kTwoRows,
                    0},
        OutcomeCase{"ListEmpty",
                    {"node", "-l"},
                    kNodeList,
                    200,
                    Envelope(200, {.data = "[]"}),
                    "no information\n",
                    0},
        OutcomeCase{"ListWithoutData",
                    {"node", "-l"},
                    kNodeList,
                    200,
                    Envelope(200),
                    "no information\n",
                    0},
        // A list that could not be had is reported as the failure it is.
        OutcomeCase{
            "ListStatusNot200", {"node", "-l"}, kNodeList, 503, "", "remote server exception\n", 1},
        OutcomeCase{"ListRefused",
                    {"node", "-l"},
                    kNodeList,
                    200,
                    Envelope(500, {.msg = LanguageJson("agent busy", "")}),
                    "agent busy\n",
                    1},
        OutcomeCase{"RegisterRefusedInEnglish",
                    {"node", "-u", "h", "-k", "k"},
                    kNodeRegister,
                    200,
                    Envelope(500, {.msg = LanguageJson("invalid key", "\u5bc6\u94a5\u65e0\u6548")}),
                    "invalid key\n",
                    1},
        OutcomeCase{"RegisterRefusedWithEmptyText",
                    {"node", "-u", "h", "-k", "k"},
                    kNodeRegister,
                    200,
                    Envelope(500, {.msg = LanguageJson("", "\u5931\u8d25")}),
                    "\n",
                    1},
        OutcomeCase{"RegisterStatusNot200",
                    {"node", "-u", "h", "-k", "k"},
                    kNodeRegister,
                    201,
                    Envelope(200),
                    "remote server exception\n",
                    1},
        OutcomeCase{"DeleteRefused",
                    {"node", "-d"},
                    kNodeRemove,
                    200,
                    Envelope(404, {.msg = "no such node"}),
                    "no such node\n",
                    1},
        OutcomeCase{"ReconnectStatusNot200",
                    {"node", "-r"},
                    kNodeReconnect,
                    500,
                    "",
                    "remote server exception\n",
                    1},
        OutcomeCase{"DisableRefused", {"node", "-n"}, kNodeRefreshEnable, 200, "{}", "\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The data is a single object where the list cases send an array. The wording of the error is left
// open; only its shape is pinned: one line, no table, and not the text for an empty list, which
// would pass a broken reply off as success.
TEST_F(NodeCommandTest, ListWithWrongShapedDataFailsWithoutTable) {
  Answer(kNodeList, 200, Envelope(200, {.data = "{\"endpoint\":\"a\",\"connect\":true}"}));
  EXPECT_EQ(program.Run({"node", "-l"}), 1);
  const std::string out = program.out.str();
  // Needed before the next check: on empty output both find and size() - 1 give npos, and the
  // comparison would pass.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  // Every border line of the table contains a plus sign, so one search rules out even a partly
  // printed table.
  EXPECT_EQ(out.find('+'), std::string::npos);
  EXPECT_NE(out, "no information\n");
}

TEST(NodeCommandUnreachable, PrintsTheClientsTextForEveryAction) {
  int port;
  {
    // Serves only to get a port number. Leaving the scope destroys it, so the commands below
    // should find nobody listening there.
    StandIn gone;
    port = gone.port();
  }
  const std::string base = "Post \"http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    std::string_view path;
  };
  // The elements are spelled Case{...} because a range-for over a braced list has to deduce the
  // element type, which bare inner braces would not allow.
  for (const auto& c :
       {Case{{"node", "-u", "h", "-k", "k"}, kNodeRegister}, Case{{"node", "-l"}, kNodeList},
        Case{{"node", "-e"}, kNodeRefreshEnable}}) {
    SCOPED_TRACE(c.args[1]);
    // A new program per case, so that its output starts empty.
    testing::Program program(testing::AgentAt(port));
    EXPECT_EQ(program.Run(c.args), 1);
    const std::string out = program.out.str();
    // Only the front of the line is compared: method, address, path, closing quote and colon. What
    // follows is the reason the connection failed, which this test leaves open.
    EXPECT_THAT(out, ::testing::StartsWith(base + std::string(c.path) + "\": "));
    EXPECT_EQ(out.find('\n'), out.size() - 1);
  }
}

}  // namespace
}  // namespace tarn::cmd
