// Every command against servers and an agent that misbehave on purpose: text meant for the
// terminal, download paths meant for another host, answers that stall or never end. Run
// in-process through the real command tree; every server is a stand-in on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/root.h"
#include "platform/http/client.h"
#include "platform/text/box_table.h"
#include "support/agent.h"
#include "support/agent_node.h"
#include "support/auth_service.h"
#include "support/box_table.h"
#include "support/hostile.h"
#include "support/json_text.h"
#include "support/model_service.h"
#include "support/program.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNetworkError =
    "Please check your network connection or configured domain name";

std::string Pad(std::string_view s, std::size_t width) {
  return std::string(s) + std::string(width - s.size(), ' ');
}

std::string ErrMessageJson(std::string_view en) {
  return "{\"zh\":" + JsonQuote("\u9519\u8bef") + ",\"en\":" + JsonQuote(en) + "}";
}

// Every service a command may reach, and the program's client with a short stall limit so a
// stalled stand-in ends its request within a second or two.
class HostileTest : public ::testing::Test {
 protected:
  HostileTest() {
    agent_.ServeEndpoints(auth_.url(), models_.url());
    models_.Catalogue({{"yolov6l", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}}}});
    models_.DownloadPath("/files/model.zip");
    http::ClientOptions options = p_.client.options();
    options.stall_limit = 1s;
    p_.client.set_options(options);
  }

  static service::Settings MakeSettings(int agent_port, const std::string& file_host) {
    service::Settings s = AgentAt(agent_port);
    s.file_host_url = file_host;
    s.catalogue_limit = 32 << 20;
    return s;
  }

  // A stored account the stand-in service accepts, for the commands that need a token, and an
  // ordinary catalogue too, for the commands that go on to the download reference.
  void StoreAccount() {
    models_.Catalogue({{"yolov6l", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}}}});
    agent_.Store(SealedAccountJson("alice", "pw", p_.settings.sealing_key));
    auth_.Script(Reply{.body = R"({"code":200,"data":{"access_token":"tok-1"}})"});
  }

  int Run(const std::vector<std::string>& args) { return p_.Run(args); }

  ModelService models_;
  Agent agent_;
  AuthService auth_;
  StandIn files_;
  Program p_{MakeSettings(agent_.port(), files_.url())};
};

const std::vector<std::string> kGet = {"get", "-m",      "yolov6l", "-p",     "fp16",
                                       "-c",  "qcs8550", "-b",      "qnn2.23"};

// ---- What servers say reaches the terminal only as visible escapes -------------------------

TEST_F(HostileTest, CatalogueCellsAreEscapedBeforeTheyAreAligned) {
  models_.Catalogue({{"a\x1b[2Jb", {{"fp16", "QCS\r\n8550", "qnn\u202e", 1}}},
                     {"yolo", {{"int8", "QCS6490", "qnn", 2}}},
                     {"\u6a21\u578b\xc2\x9b", {{"w8a8\t", "\u2066x\u2069", "\x7f", 3}}}});
  ASSERT_EQ(Run({"list"}), 0);
  // Widths come from the escaped texts, so the columns still line up.
  const std::string want =
      Pad("Model", 11) + Pad("Precision", 11) + Pad("Chipset", 15) + "Backend\n" +
      Pad("-----", 11) + Pad("---------", 11) + Pad("-------", 15) + "-------\n" +
      Pad("a\\x1b[2Jb", 11) + Pad("fp16", 11) + Pad("QCS\\r\\n8550", 15) + "qnn\\u202e\n" +
      Pad("yolo", 11) + Pad("int8", 11) + Pad("QCS6490", 15) + "qnn\n" + "\u6a21\u578b\\u009b" +
      std::string(11 - 8, ' ') + Pad("w8a8\\t", 11) + Pad("\\u2066x\\u2069", 15) + "\\x7f\n";
  EXPECT_EQ(p_.out.str(), want);
}

TEST_F(HostileTest, NodeTableCellsAreEscapedBeforeTheyAreAligned) {
  agent_.server().On(
      "POST", std::string(kNodeList),
      Reply{.body =
                Envelope(200, {.data = NodeRowsJson({{"10.0.0.5\x1b]0;title\x07", true, false},
                                                     {"a\r\n| forged | true | true |", false, true},
                                                     {"10.0.0.6:8800", true, true}})})});
  ASSERT_EQ(Run({"node", "-l"}), 0);
  EXPECT_EQ(p_.out.str(), testing::BoxTable({"endpoint", "connect", "enable"},
                                            {{"10.0.0.5\\x1b]0;title\\x07", "true", "false"},
                                             {"a\\r\\n| forged | true | true |", "false", "true"},
                                             {"10.0.0.6:8800", "true", "true"}}));
  EXPECT_NE(p_.out.str().find("| 10.0.0.6:8800                 | true    | true   |\n"),
            std::string::npos)
      << p_.out.str();
}

TEST_F(HostileTest, ErrorTextsFromServersAreEscapedAndOrdinaryOnesUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> script;
    std::string out;  // exact
  };
  const std::string osc52 = "Wrong password\x1b]52;c;ZXZpbA==\x07";
  const Case cases[] = {
      {"catalogue refusal",
       {"list"},
       [&] {
         models_.Catalogue(
             Reply{.body = Envelope(500, {.message = ErrMessageJson("bad\x1b[31mred")})});
       },
       "bad\\x1b[31mred\n"},
      {"catalogue refusal, ordinary",
       {"list"},
       [&] {
         models_.Catalogue(Reply{
             .body = Envelope(
                 500, {.message = ErrMessageJson("\u6682\u505c \u00e9t\u00e9 \xf0\x9f\x98\x80")})});
       },
       "\u6682\u505c \u00e9t\u00e9 \xf0\x9f\x98\x80\n"},
      {"node refusal",
       {"node", "-u", "h", "-k", "k"},
       [&] {
         agent_.server().On(
             "POST", std::string(kNodeRegister),
             Reply{.body = Envelope(
                       500, {.msg = LanguageJson("no\r\nregister successfully.", "\u4e0d")})});
       },
       "no\\r\\nregister successfully.\n"},
      {"node refusal, ordinary",
       {"node", "-u", "h", "-k", "k"},
       [&] {
         agent_.server().On(
             "POST", std::string(kNodeRegister),
             Reply{.body = Envelope(500, {.msg = LanguageJson("node exists", "\u4e0d")})});
       },
       "node exists\n"},
      {"log-in refusal",
       {"login", "-u", "alice", "-p", "pw"},
       [&] { auth_.Script(Reply{.body = Envelope(401, {.message = ErrMessageJson(osc52)})}); },
       "Wrong password\\x1b]52;c;ZXZpbA==\\x07\n\n" + LoginHelpBlock()},
      {"download reference refusal", kGet,
       [&] {
         StoreAccount();
         models_.DownloadReference(
             Reply{.body = Envelope(500, {.message = std::string("\u202egpj.exe") + '\0'})});
       },
       "\\u202egpj.exe\\x00\n"},
  };
  for (const auto& c : cases) {
    c.script();
    EXPECT_EQ(Run(c.args), 1) << c.name;
    EXPECT_EQ(p_.out.str(), c.out) << c.name;
  }
}

// ---- The file URL stays on the file host -----------------------------------------------------

TEST_F(HostileTest, ADownloadPathThatLeavesTheFileHostIsRefusedBeforeAnythingIsSent) {
  StoreAccount();
  struct Case {
    std::string path;
    std::string out;  // exact; "" for a path that is accepted
  } cases[] = {
      {"@other.example/x.zip",
       R"(Invalid download path from the model service: "@other.example/x.zip")"},
      {".other.example/x.zip",
       R"(Invalid download path from the model service: ".other.example/x.zip")"},
      {":8443/x.zip", R"(Invalid download path from the model service: ":8443/x.zip")"},
      {"x.zip", R"(Invalid download path from the model service: "x.zip")"},
      {"/a b.zip", R"(Invalid download path from the model service: "/a b.zip")"},
      {"/a\tb.zip", R"(Invalid download path from the model service: "/a\tb.zip")"},
      {"/x.zip\r\nHost: other.example",
       R"(Invalid download path from the model service: "/x.zip\r\nHost: other.example")"},
      {"/x\x7f.zip", R"(Invalid download path from the model service: "/x\x7f.zip")"},
      {"/x\xc2\x85.zip", R"(Invalid download path from the model service: "/x\u0085.zip")"},
      {"/x\u202e.zip", R"(Invalid download path from the model service: "/x\u202e.zip")"},
      // Paths on the file host, however they look.
      {"/files/model.zip", ""},
      {"//other.example/x.zip", ""},
      {"/@other.example/x.zip", ""},
      {"/\u6a21\u578b/a.zip?v=1#top", ""},
  };
  for (const auto& c : cases) {
    models_.DownloadPath(c.path);
    const int status = Run(kGet);
    if (c.out.empty()) {
      EXPECT_EQ(p_.out.str().find("Invalid download path"), std::string::npos) << c.path;
      continue;
    }
    EXPECT_EQ(status, 1) << c.path;
    EXPECT_EQ(p_.out.str(), c.out + "\n");
    EXPECT_TRUE(files_.requests().empty()) << c.path;
  }
}

TEST(SameOrigin, SchemeHostAndPortAsLibcurlParsesThem) {
  struct Case {
    const char* base;
    const char* url;
    bool same;
  } cases[] = {
      {"https://files.example", "https://files.example/x", true},
      {"https://files.example", "https://files.example:443/x", true},
      {"https://FILES.example", "https://files.example//other.example/x", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x?y#z", true},
      {"https://files.example", "https://files.example@other.example/x", false},
      {"https://files.example", "https://files.example.other.example/x", false},
      {"https://files.example", "https://files.example:8443/x", false},
      {"https://files.example", "http://files.example/x", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:80800/x", false},
      {"https://files.example", "files.example/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::SameOrigin(c.base, c.url).has_value(), c.same) << c.base << " " << c.url;
  }
}

// ---- Stalls end, with the user's usual text -----------------------------------------------

TEST_F(HostileTest, EveryCommandEndsWhenItsServerStalls) {
  const Reply hang{.fault = Reply::Fault::HangBeforeHeaders};
  const Reply stall{.body = std::string(100000, ' '), .fault = Reply::Fault::StallBody};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> script;
    std::string out;
  };
  const Case cases[] = {
      {"catalogue never answers",
       {"list"},
       [&] { models_.Catalogue(hang); },
       std::string(kNetworkError) + "\n"},
      {"catalogue body stops",
       {"list"},
       [&] { models_.Catalogue(stall); },
       "Unable to retrieve model list\n"},
      {"log-in never answers",
       {"login", "-u", "alice", "-p", "pw"},
       [&] { auth_.Script(hang); },
       std::string(kNetworkError) + "\n\n" + LoginHelpBlock()},
      {"download reference never answers", kGet,
       [&] {
         StoreAccount();
         models_.DownloadReference(hang);
       },
       std::string(kNetworkError) + "\n"},
      // The node requests keep their own 15 s overall limit; a stall ends them sooner.
      {"node list never answers",
       {"node", "-l"},
       [&] { agent_.server().On("POST", std::string(kNodeList), hang); },
       "Post \"" + agent_.url() + "/api/v1/node/list\": no data for 1 s\n"},
  };
  for (const auto& c : cases) {
    c.script();
    EXPECT_EQ(Run(c.args), 1) << c.name;
    EXPECT_EQ(p_.out.str(), c.out) << c.name;
  }
}

// ---- Answers without end stop at their cap, naming it ---------------------------------------

TEST_F(HostileTest, EveryAnswerStopsAtItsCap) {
  const std::string list_url = models_.url() + std::string(kCataloguePath);
  const std::string login_url = auth_.url() + std::string(kLoginPath);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> script;
    std::string out;
  };
  const Case cases[] = {
      {"catalogue of endless models",
       {"list"},
       [&] {
         models_.Catalogue(
             Reply{.stream = Endless(R"({"code":200,"data":{"list":[)", R"({"model_name":"m"},)")});
       },
       "Post \"" + list_url + "\": the answer is larger than the limit of 32 MiB\n"},
      {"catalogue string without end",
       {"list"},
       [&] {
         models_.Catalogue(
             Reply{.stream = Endless(R"({"code":200,"data":{"list":[{"model_name":")", "m")});
       },
       "json: string longer than 16 MiB\n"},
      {"catalogue gzip bomb",
       {"list"},
       [&] {
         models_.Catalogue(Reply{.headers = {{"Content-Encoding", "gzip"}},
                                 .stream = EndlessGzip(R"({"code":200,"data":{"list":[)", ' ')});
       },
       "Post \"" + list_url + "\": the answer is larger than the limit of 32 MiB\n"},
      {"log-in answer without end",
       {"login", "-u", "alice", "-p", "pw"},
       [&] { auth_.Script(Reply{.stream = Endless(R"({"code":200,"message":")", "x")}); },
       "Post \"" + login_url + "\": the answer is larger than the limit of 16 MiB\n\n" +
           LoginHelpBlock()},
      {"log-in gzip bomb",
       {"login", "-u", "alice", "-p", "pw"},
       [&] {
         auth_.Script(Reply{.headers = {{"Content-Encoding", "gzip"}},
                            .stream = EndlessGzip(R"({"code":200,"message":")", 'a')});
       },
       "Post \"" + login_url + "\": the answer is larger than the limit of 16 MiB\n\n" +
           LoginHelpBlock()},
      {"log-in answer declaring 2 GiB",
       {"login", "-u", "alice", "-p", "pw"},
       [&] { auth_.Script(Reply{.body = "{}", .declared_length = 2ull << 30}); },
       "Post \"" + login_url + "\": the answer is larger than the limit of 16 MiB\n\n" +
           LoginHelpBlock()},
      {"node list without end",
       {"node", "-l"},
       [&] {
         agent_.server().On("POST", std::string(kNodeList),
                            Reply{.stream = Endless(R"({"code":200,"data":[)", "{},")});
       },
       "Post \"" + agent_.url() +
           "/api/v1/node/list\": the answer is larger than the limit "
           "of 16 MiB\n"},
      {"download reference without end", kGet,
       [&] {
         StoreAccount();
         models_.DownloadReference(Reply{.stream = Endless(R"({"code":200,"data":")", "/")});
       },
       "Post \"" + models_.url() + std::string(kDownloadRefPath) +
           "\": the answer is larger than the limit of 16 MiB\n"},
  };
  for (const auto& c : cases) {
    c.script();
    EXPECT_EQ(Run(c.args), 1) << c.name;
    EXPECT_EQ(p_.out.str(), c.out) << c.name;
  }
}

}  // namespace
}  // namespace tarn::testing
