// Every command against servers and an agent that misbehave on purpose: text meant for the
// terminal, download paths meant for another host, answers that stall or never end. Run
// in-process through the real command tree; every server is a stand-in on loopback.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
#include "support/temp_dir.h"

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

// Every service a command may reach.
class HostileTest : public ::testing::Test {
 protected:
  HostileTest() {
    agent_.ServeEndpoints(auth_.url(), models_.url());
    models_.Catalogue({{"yolov6l", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}}}});
    models_.DownloadPath("/files/model.zip");
  }

  // The program again, on a client of its own built with `options`, as a process with other
  // limits than the built-in ones would be.
  void WithClient(const http::ClientOptions& options) {
    p_ = std::make_unique<Program>(MakeSettings(agent_.port(), files_.url()), options);
  }

  // The program's client with short windows for its floor, so that a stalled or trickling
  // stand-in ends its request within seconds. Every request of a command must then finish
  // within the window, so it is kept for the tests about stalls, and not made too short for
  // a loaded machine.
  void ShortWindows() {
    http::ClientOptions options;
    options.stall_limit = 2s;
    options.slow_limit = 2s;
    WithClient(options);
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
    agent_.Store(SealedAccountJson("alice", "pw", p_->services().settings.sealing_key));
    auth_.Script(Reply{.body = R"({"code":200,"data":{"access_token":"tok-1"}})"});
  }

  int Run(const std::vector<std::string>& args) { return p_->Run(args); }

  // A command line that must fail after its script has set the servers up, and all it prints.
  struct FailingCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> script;
    std::string out;  // exact
  };
  // Runs the cases in turn, on the servers as the earlier cases left them.
  void EachFailsPrinting(std::span<const FailingCase> cases) {
    for (const auto& c : cases) {
      c.script();
      EXPECT_EQ(Run(c.args), 1) << c.name;
      EXPECT_EQ(p_->out.str(), c.out) << c.name;
    }
  }

  // A directory of the test's own for `get -d`, made on first use.
  const std::string& Scratch() {
    if (!scratch_) scratch_.emplace("tarn-hostile");
    return scratch_->path();
  }

  std::string Banner(const std::string& dir) {
    return "Downloading model from " + models_.url() + " to directory: " + dir + "\n\n";
  }

  ModelService models_;
  Agent agent_;
  AuthService auth_;
  StandIn files_;
  std::unique_ptr<Program> p_ =
      std::make_unique<Program>(MakeSettings(agent_.port(), files_.url()));
  std::optional<tarn::testing::TempDir> scratch_;
};

const std::vector<std::string> kGet = {"get", "-m",      "yolov6l", "-p",     "fp16",
                                       "-c",  "qcs8550", "-b",      "qnn2.23"};
const std::vector<std::string> kLogin = {"login", "-u", "alice", "-p", "pw"};
const std::vector<std::string> kRegisterNode = {"node", "-u", "h", "-k", "k"};

// ---- What servers say reaches the terminal only as visible escapes -------------------------

TEST_F(HostileTest, CatalogueCellsAreEscapedBeforeTheyAreAligned) {
  models_.Catalogue({{"a\x1b[2Jb", {{"fp16", "QCS\r\n8550", "qnn\u202e", 1}}},
                     {"yolo", {{"int8", "QCS6490", "qnn", 2}}},
                     {"\u6a21\u578b\xc2\x9b", {{"w8a8\t", "\u2066x\u2069", "\x7f", 3}}},
                     // Marks that turn text around or hide; the joiner stays.
                     {"\u200e", {{"\u2028", "\ufeff\u200d", "\u200b", 4}}}});
  ASSERT_EQ(Run({"list"}), 0);
  // Widths come from the escaped texts, so the columns still line up.
  const std::string want =
      Pad("Model", 11) + Pad("Precision", 11) + Pad("Chipset", 15) + "Backend\n" +
      Pad("-----", 11) + Pad("---------", 11) + Pad("-------", 15) + "-------\n" +
      Pad("a\\x1b[2Jb", 11) + Pad("fp16", 11) + Pad("QCS\\r\\n8550", 15) + "qnn\\u202e\n" +
      Pad("yolo", 11) + Pad("int8", 11) + Pad("QCS6490", 15) + "qnn\n" + "\u6a21\u578b\\u009b" +
      std::string(11 - 8, ' ') + Pad("w8a8\\t", 11) + Pad("\\u2066x\\u2069", 15) + "\\x7f\n" +
      Pad("\\u200e", 11) + Pad("\\u2028", 11) + "\\ufeff\u200d" + std::string(15 - 7, ' ') +
      "\\u200b\n";
  EXPECT_EQ(p_->out.str(), want);
}

TEST_F(HostileTest, NodeTableCellsAreEscapedBeforeTheyAreAligned) {
  agent_.server().On(
      "POST", std::string(kNodeList),
      Reply{.body =
                Envelope(200, {.data = NodeRowsJson({{"10.0.0.5\x1b]0;title\x07", true, false},
                                                     {"a\r\n| forged | true | true |", false, true},
                                                     {"10.0.0.6:8800", true, true},
                                                     {"10.0.0.7\u2029\u200f", false, false}})})});
  ASSERT_EQ(Run({"node", "-l"}), 0);
  EXPECT_EQ(p_->out.str(), testing::BoxTable({"endpoint", "connect", "enable"},
                                             {{"10.0.0.5\\x1b]0;title\\x07", "true", "false"},
                                              {"a\\r\\n| forged | true | true |", "false", "true"},
                                              {"10.0.0.6:8800", "true", "true"},
                                              {"10.0.0.7\\u2029\\u200f", "false", "false"}}));
  EXPECT_NE(p_->out.str().find("| 10.0.0.6:8800                 | true    | true   |\n"),
            std::string::npos)
      << p_->out.str();
}

TEST_F(HostileTest, ErrorTextsFromServersAreEscapedAndOrdinaryOnesUnchanged) {
  const std::string osc52 = "Wrong password\x1b]52;c;ZXZpbA==\x07";
  const FailingCase cases[] = {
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
      {"node refusal", kRegisterNode,
       [&] {
         agent_.server().On(
             "POST", std::string(kNodeRegister),
             Reply{.body = Envelope(
                       500, {.msg = LanguageJson("no\r\nregister successfully.", "\u4e0d")})});
       },
       "no\\r\\nregister successfully.\n"},
      {"node refusal, ordinary", kRegisterNode,
       [&] {
         agent_.server().On(
             "POST", std::string(kNodeRegister),
             Reply{.body = Envelope(500, {.msg = LanguageJson("node exists", "\u4e0d")})});
       },
       "node exists\n"},
      {"log-in refusal", kLogin,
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
  EachFailsPrinting(cases);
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
      // Nor can a name that hides or turns around reach the progress line or the disk.
      {"/x\u200b.zip", R"(Invalid download path from the model service: "/x\u200b.zip")"},
      {"/x.zip?\u200f", R"(Invalid download path from the model service: "/x.zip?\u200f")"},
      {"/\ufeffx.zip", R"(Invalid download path from the model service: "/\ufeffx.zip")"},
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
      EXPECT_EQ(p_->out.str().find("Invalid download path"), std::string::npos) << c.path;
      continue;
    }
    EXPECT_EQ(status, 1) << c.path;
    EXPECT_EQ(p_->out.str(), c.out + "\n");
    EXPECT_TRUE(files_.requests().empty()) << c.path;
  }
}

// ---- The saved name comes from the path, is never hidden and fits -----------------------

// Refused names are refused before any request of the download, with nothing written.
TEST_F(HostileTest, TheSavedNameComesFromThePathIsNeverHiddenAndFitsBeforeAnyByte) {
  StoreAccount();
  const std::string dir = Scratch();
  ASSERT_FALSE(dir.empty());
  const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 40);
  // The longest hidden name beside NAME is ".NAME.tarn-partial.meta.tmp".
  const std::string longest_fit(static_cast<std::size_t>(name_max) - 23, 'n');
  const std::string file_url = files_.url();
  auto hidden = [&](const std::string& path, const std::string& name) {
    return "The file URL \"" + file_url + path + "\" names a hidden file: \"" + name + "\"";
  };
  auto too_long = [&](const std::string& name, const std::string& in) {
    return "The file name \"" + name + "\" is too long to save in " + in + ": at most " +
           std::to_string(name_max - 23) + " bytes";
  };
  struct Case {
    std::string path;
    std::string sub;    // under the scratch directory, for -d; need not exist
    std::string saved;  // the name saved under; "" when refused
    std::string out;    // the refusal, when refused
  } cases[] = {
      // A query or a fragment once gave the name, hidden or not.
      {"/files/x?n=/../.hidden", "", "x", ""},
      {"/files/granary_m.zip?sig=abc", "", "m.zip", ""},
      {"/files/m.zip#/.bashrc", "", "m.zip", ""},
      {"/files/" + longest_fit, "", longest_fit, ""},
      {"/files/.bashrc", "", "", hidden("/files/.bashrc", ".bashrc")},
      {"/files/granary_.hidden", "", "", hidden("/files/granary_.hidden", ".hidden")},
      {"/files/.m.zip.tarn-partial", "", "",
       hidden("/files/.m.zip.tarn-partial", ".m.zip.tarn-partial")},
      {"/files/" + longest_fit + "n", "", "", too_long(longest_fit + "n", dir)},
      {"/files/" + std::string(300, 'n'), "", "", too_long(std::string(300, 'n'), dir)},
      {"/files/" + std::string(300, 'n'), "/not/yet", "",
       too_long(std::string(300, 'n'), dir + "/not/yet")},
  };
  for (const auto& c : cases) {
    models_.DownloadPath(c.path);
    files_.ClearRequests();
    files_.On("GET", c.path.substr(0, c.path.find_first_of("?#")), Reply{.body = "data"});
    std::vector<std::string> args = kGet;
    args.insert(args.end(), {"-d", dir + c.sub});
    const int status = Run(args);
    if (!c.saved.empty()) {
      EXPECT_EQ(status, 0) << c.path << ": " << p_->out.str();
      EXPECT_EQ(Entries(dir), std::vector<std::string>{c.saved}) << c.path;
      std::filesystem::remove(dir + "/" + c.saved);
      continue;
    }
    EXPECT_EQ(status, 1) << c.path;
    EXPECT_EQ(p_->out.str(), c.out + "\n") << c.path;
    EXPECT_TRUE(files_.requests().empty()) << c.path;
    EXPECT_TRUE(Entries(dir).empty()) << c.path;
  }
}

// ---- A file answer whose length is in doubt is never taken ---------------------------------

// Taken at its last Content-Length, the first answer below once replaced a good file with 7
// bytes and reported success.
TEST_F(HostileTest, AFileAnswerWhoseLengthIsInDoubtIsRefusedAndTheOldFileKept) {
  StoreAccount();
  const std::string dir = Scratch();
  ASSERT_FALSE(dir.empty());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n";
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"two lengths", head + "Content-Length: 3145728\r\nContent-Length: 7\r\n\r\nfragment"},
      {"a length beside chunked", head + "Transfer-Encoding: chunked\r\nContent-Length: "
                                         "3145728\r\n\r\n7\r\nfragmen\r\n0\r\n\r\n"},
  };
  std::vector<std::string> args = kGet;
  args.insert(args.end(), {"-d", dir});
  for (const auto& c : cases) {
    std::ofstream(dir + "/model.zip") << "the old file";
    files_.On("GET", "/files/model.zip", Reply{.raw = c.raw});
    EXPECT_EQ(Run(args), 1) << c.name;
    EXPECT_EQ(p_->out.str(), Banner(dir) + std::string(kNetworkError) + "\n") << c.name;
    std::ifstream in(dir + "/model.zip");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the old file") << c.name;
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"model.zip"}) << c.name;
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

// ---- Stalls and trickles end, with the user's usual text --------------------------------------

// A request that gets no answer at all reads as the network hint; one whose answer stopped or
// trickled under the floor names the request and the floor, where a fixed text ("Invalid
// account", a bare "Unable to retrieve model list") would blame the account or hide the cause.
TEST_F(HostileTest, EveryCommandEndsWhenItsServerStallsOrTrickles) {
  ShortWindows();
  const std::string list_url = models_.url() + std::string(kCataloguePath);
  const std::string login_url = auth_.url() + std::string(kLoginPath);
  const Reply hang{.fault = Reply::Fault::HangBeforeHeaders};
  const Reply stall{.body = std::string(100000, ' '), .fault = Reply::Fault::StallBody};
  // A byte every 300 ms kept every command waiting while the floor was one byte a second.
  const Reply trickle{.stream = Drip("", ' ')};
  const FailingCase cases[] = {
      {"catalogue never answers",
       {"list"},
       [&] { models_.Catalogue(hang); },
       std::string(kNetworkError) + "\n"},
      {"catalogue body stops",
       {"list"},
       [&] { models_.Catalogue(stall); },
       "Unable to retrieve model list: Post \"" + list_url +
           "\": no data for 2 s while reading the body\n"},
      {"catalogue trickles",
       {"list"},
       [&] { models_.Catalogue(Reply{.stream = Drip(R"({"code":200,"data":{"list":[)", ' ')}); },
       "Unable to retrieve model list: Post \"" + list_url +
           "\": less than 1 KiB/s for 2 s while reading the body\n"},
      {"log-in never answers", kLogin, [&] { auth_.Script(hang); },
       std::string(kNetworkError) + "\n\n" + LoginHelpBlock()},
      {"log-in body stops", kLogin, [&] { auth_.Script(stall); },
       "Post \"" + login_url + "\": no data for 2 s while reading the body\n"},
      {"log-in trickles", kLogin, [&] { auth_.Script(trickle); },
       "Post \"" + login_url + "\": less than 1 KiB/s for 2 s while reading the body\n"},
      {"download reference never answers", kGet,
       [&] {
         StoreAccount();
         models_.DownloadReference(hang);
       },
       std::string(kNetworkError) + "\n"},
      {"download reference trickles", kGet,
       [&] {
         StoreAccount();
         models_.DownloadReference(trickle);
       },
       "less than 1 KiB/s for 2 s while reading the body\n"},
      // The node requests keep their own 15 s overall limit; a stall ends them sooner.
      {"node list never answers",
       {"node", "-l"},
       [&] { agent_.server().On("POST", std::string(kNodeList), hang); },
       "Post \"" + agent_.url() + "/api/v1/node/list\": no data for 2 s\n"},
      {"node register trickles", kRegisterNode,
       [&] { agent_.server().On("POST", std::string(kNodeRegister), trickle); },
       "less than 1 KiB/s for 2 s while reading the body\n"},
  };
  EachFailsPrinting(cases);
}

// A small request that keeps moving ends at its ceiling, and the line says so. The catalogue
// has no ceiling.
TEST_F(HostileTest, ASmallRequestPastItsCeilingSaysSo) {
  http::ClientOptions options;
  options.min_rate = 1;  // a byte every 300 ms stays above it
  options.small_timeout = 1s;
  WithClient(options);
  const std::string login_url = auth_.url() + std::string(kLoginPath);
  const Reply trickle{.stream = Drip("", ' ')};
  const FailingCase cases[] = {
      {"log-in", kLogin, [&] { auth_.Script(trickle); },
       "Post \"" + login_url + "\": timed out after 1 s while reading the body\n"},
      {"download reference", kGet,
       [&] {
         StoreAccount();
         models_.DownloadReference(trickle);
       },
       "timed out after 1 s while reading the body\n"},
  };
  EachFailsPrinting(cases);
}

// ---- Answers without end stop at their cap, naming it ---------------------------------------

TEST_F(HostileTest, EveryAnswerStopsAtItsCap) {
  const std::string list_url = models_.url() + std::string(kCataloguePath);
  const std::string login_url = auth_.url() + std::string(kLoginPath);
  const FailingCase cases[] = {
      {"catalogue of endless models",
       {"list"},
       [&] { models_.Catalogue(endless::CatalogueList()); },
       "Post \"" + list_url + "\": the answer is larger than the limit of 32 MiB\n"},
      {"catalogue string without end",
       {"list"},
       [&] { models_.Catalogue(endless::CatalogueString()); },
       "json: string longer than 16 MiB\n"},
      {"catalogue gzip bomb",
       {"list"},
       [&] { models_.Catalogue(endless::CatalogueGzipBomb()); },
       "Post \"" + list_url + "\": the answer is larger than the limit of 32 MiB\n"},
      {"log-in answer without end", kLogin, [&] { auth_.Script(endless::LoginMessage()); },
       "Post \"" + login_url + "\": the answer is larger than the limit of 16 MiB\n\n" +
           LoginHelpBlock()},
      {"log-in gzip bomb", kLogin, [&] { auth_.Script(endless::LoginGzipBomb()); },
       "Post \"" + login_url + "\": the answer is larger than the limit of 16 MiB\n\n" +
           LoginHelpBlock()},
      {"log-in answer declaring 2 GiB", kLogin,
       [&] { auth_.Script(Reply{.body = "{}", .declared_length = 2ull << 30}); },
       "Post \"" + login_url + "\": the answer is larger than the limit of 16 MiB\n\n" +
           LoginHelpBlock()},
      {"node list without end",
       {"node", "-l"},
       [&] { agent_.server().On("POST", std::string(kNodeList), endless::NodeList()); },
       "Post \"" + agent_.url() +
           "/api/v1/node/list\": the answer is larger than the limit "
           "of 16 MiB\n"},
      {"download reference without end", kGet,
       [&] {
         StoreAccount();
         models_.DownloadReference(endless::DownloadReference());
       },
       "Post \"" + models_.url() + std::string(kDownloadRefPath) +
           "\": the answer is larger than the limit of 16 MiB\n"},
  };
  EachFailsPrinting(cases);
}

}  // namespace
}  // namespace tarn::testing
