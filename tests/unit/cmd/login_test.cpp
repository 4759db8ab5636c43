// The `login` command run in-process through the real command tree, with standard input a
// pipe, against stand-in agent and authentication service. The terminal side (prompt without
// echo, signals) is covered end to end on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/agent.h"
#include "support/auth_service.h"
#include "support/program.h"
#include "tarn/build_config.h"

namespace tarn::cmd {
namespace {

namespace stand = tarn::testing;

constexpr const char* kDigestKnot = "e865d423ea2072fefc04120a10811440";   // MD5 of knot904
constexpr const char* kDigestEmpty = "d41d8cd98f00b204e9800998ecf8427e";  // MD5 of ""

// Standard input as a pipe holding `input`, then closed.
class Stdin {
 public:
  // The whole input is written before anyone reads, so it must fit in the pipe's buffer or this
  // write would block for good.
  explicit Stdin(const std::string& input) {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end closed, a reader gets end of file after the last byte. Left open, a read
    // past the input, here or in Rest, would wait forever.
    close(fds_[1]);
  }
  ~Stdin() { close(fds_[0]); }
  int fd() const { return fds_[0]; }
  // Drains the pipe and returns what the command left in it, so it must come after Run, and a
  // second call gives an empty string.
  std::string Rest() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2];
};

// Member order matters: p_ is built from agent_.port(), and out_ and err_ refer to streams inside
// p_. Destruction runs in reverse, so the program goes before the two services it talks to.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    agent_.ServeEndpoints(auth_.url(), "http://model.test");
    auth_.AddUser("alice", kDigestKnot);
    // Let an empty name and an empty password through, to see what was sent.
    auth_.AddUser("", kDigestEmpty);
    auth_.AddUser("carol", kDigestEmpty);
  }

  static service::Settings MakeSettings(int agent_port) {
    service::Settings s = stand::AgentAt(agent_port);
    s.sealing_key = "T3stSealKey0abcd";
    return s;
  }

  int Run(const std::vector<std::string>& args, const Stdin& in) { return p_.Run(args, in.fd()); }

  // The account and password digest the service was sent.
  std::pair<std::string, std::string> Sent() {
    // Expects exactly one login since the requests were last cleared, so a second attempt within
    // one run fails here too.
    auto logins = auth_.Logins();
    EXPECT_EQ(logins.size(), 1u);
    if (logins.empty()) return {};
    auto body = stand::ParseStringObject(logins[0].body);
    EXPECT_TRUE(body);
    return {(*body)["account"], (*body)["password"]};
  }

  stand::Agent agent_;
  stand::AuthService auth_;
  stand::Program p_{MakeSettings(agent_.port())};
  std::ostringstream& out_ = p_.out;
  std::ostringstream& err_ = p_.err;
};

// Each case pins the exit status, the whole output, the credentials sent and the bytes left in
// standard input. With both flags given the pipe stays untouched, so "bob\nsecret\n" is still
// there afterwards. With only the password flag, "  alice\t\nbob\n" gives the account alice, and
// the bob line is gone from the pipe though nothing used it.
TEST_F(LoginTest, PromptsOnlyForWhatTheFlagsLeaveOut) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string shown;
    std::string account, digest;
    std::string left_unread;
  };
  const std::string ok = "Login successfully.\n";
  // In the piped-lines case carol answers the first prompt, but knot904 is not taken as the
  // password: the digest sent is that of the empty string, which is why the fixture registers
  // carol with it.
  const Case cases[] = {
      {"both flags",
       {"login", "-u", "alice", "-p", "knot904"},
       "bob\nsecret\n",
       ok,
       "alice",
       kDigestKnot,
       "bob\nsecret\n"},
      {"long flags",
       {"login", "--user=alice", "--password", "knot904"},
       "",
       ok,
       "alice",
       kDigestKnot,
       ""},
      {"password flag only",
       {"login", "-p", "knot904"},
       "  alice\t\nbob\n",
       "Enter your username: " + ok,
       "alice",
       kDigestKnot,
       ""},
      {"Unicode blanks trimmed",
       {"login", "-p", "knot904"},
       "\u3000alice\u00a0\r\n",
       "Enter your username: " + ok,
       "alice",
       kDigestKnot,
       ""},
      {"empty flag counts as absent",
       {"login", "-u=", "-p", "knot904"},
       "alice\n",
       "Enter your username: " + ok,
       "alice",
       kDigestKnot,
       ""},
      {"end of input at the user prompt",
       {"login", "-p="},
       "",
       "Enter your username: Enter your password: \n\n" + ok,
       "",
       kDigestEmpty,
       ""},
      {"piped lines: the password needs a terminal",
       {"login"},
       "carol\nknot904\n",
       "Enter your username: Enter your password: \n\n" + ok,
       "carol",
       kDigestEmpty,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One program and one service serve all the cases, so output and recorded requests are reset
    // before each run.
    out_.str("");
    auth_.server().ClearRequests();
    Stdin in(c.input);
    EXPECT_EQ(Run(c.args, in), 0) << out_.str();
    EXPECT_EQ(out_.str(), c.shown);
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(Sent(), std::make_pair(c.account, c.digest));
    EXPECT_EQ(in.Rest(), c.left_unread);
  }
}

TEST_F(LoginTest, FailuresShowTheReasonAndTheHelpBlock) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string prompts;
    std::string reason;
  };
  const Case cases[] = {
      {"refused",
       {"login", "-u", "alice", "-p", "wrong"},
       "",
       "",
       std::string(stand::kRefusalText)},
      {"refused after prompts",
       {"login"},
       "alice\n",
       "Enter your username: Enter your password: \n\n",
       std::string(stand::kRefusalText)},
      {"agent will not store",
       {"login", "-u", "alice", "-p", "knot904"},
       "",
       "",
       "Authentication server is internal server error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    // The expected reason also picks the setup: rfind with position 0 matches only at the start,
    // so a reason beginning with "Authentication" makes the agent answer the store with 500. The
    // credentials in that case are right, so the failure has to come from the agent.
    if (c.reason.rfind("Authentication", 0) == 0) {
      stand::Reply refuse;
      refuse.status = 500;
      agent_.ScriptAccount("POST", refuse);
    }
    Stdin in(c.input);
    EXPECT_EQ(Run(c.args, in), 1);
    EXPECT_EQ(out_.str(), c.prompts + c.reason + "\n\n" + stand::LoginHelpBlock());
    for (const char* secret : {"knot904", kDigestKnot, "wrong"}) {
      EXPECT_EQ(out_.str().find(secret), std::string::npos) << secret;
    }
  }
  // Holds for the three runs together: a login that fails at either stage leaves nothing stored
  // and never asks for the account.
  EXPECT_FALSE(agent_.Stored());
  EXPECT_TRUE(agent_.AccountRequests("GET").empty());
}

TEST_F(LoginTest, SuccessStoresTheAccountForLaterOperations) {
  Stdin in("");
  ASSERT_EQ(Run({"login", "-u", "alice", "-p", "knot904"}, in), 0);
  auto stored = p_.services().auth.ReadAccount();
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->account, "alice");
  EXPECT_EQ(stored->password, "knot904");
  EXPECT_EQ(stored->server_address, "");
  ASSERT_TRUE(agent_.Stored());
  // The agent's copy must not contain the plain password, though ReadAccount has just given it
  // back, so it is kept in a form the program can reverse.
  EXPECT_EQ(agent_.Stored()->find("knot904"), std::string::npos);
}

}  // namespace
}  // namespace tarn::cmd
