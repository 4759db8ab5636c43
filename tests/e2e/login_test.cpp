// `login` as a user meets it: the harness binary on a pseudo-terminal, talking real HTTP to
// stand-in agent and authentication service.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "support/agent.h"
#include "support/auth_service.h"
#include "support/process.h"
#include "support/program.h"
#include "support/pty.h"
#include "tarn/build_config.h"

namespace tarn {
namespace {

namespace stand = tarn::testing;

// Options() hands this to the harness as TARN_TEST_SEALING_KEY; left unset, the harness would keep
// its built-in key.
constexpr const char* kKey = "T3stSealKey0abcd";
constexpr const char* kDigestKnot = "e865d423ea2072fefc04120a10811440";   // MD5 of knot904
constexpr const char* kDigestEmpty = "d41d8cd98f00b204e9800998ecf8427e";  // MD5 of ""

class LoginE2e : public ::testing::Test {
 protected:
  // Both members are already constructed when this body runs, so auth_.url() can be given to the
  // agent although auth_ is declared after it. The user is registered by the digest of the
  // password, not the password itself.
  LoginE2e() {
    agent_.ServeEndpoints(auth_.url(), "http://model.test");
    auth_.AddUser("alice", kDigestKnot);
  }

  stand::PtyOptions Options() {
    stand::PtyOptions options;
    options.env = {"TARN_TEST_AGENT_PORT=" + std::to_string(agent_.port()),
                   "TARN_TEST_AUTH_URL=" + auth_.url(), "TARN_TEST_MODEL_URL=http://model.test",
                   "TARN_TEST_FILE_HOST_URL=http://files.test",
                   std::string("TARN_TEST_SEALING_KEY=") + kKey};
    return options;
  }

  // Expects exactly one recorded log-in. Any other count comes back as text such as "<2 log-ins>",
  // which equals no digest, so the caller's comparison fails and shows the count.
  std::string SentDigest() {
    auto logins = auth_.Logins();
    if (logins.size() != 1) return "<" + std::to_string(logins.size()) + " log-ins>";
    return (*stand::ParseStringObject(logins[0].body))["password"];
  }

  stand::Agent agent_;
  stand::AuthService auth_;
};

TEST_F(LoginE2e, PromptsAndReadsThePasswordWithoutEcho) {
  struct Case {
    const char* name;
    std::string password_keys;
  };
  // Every case must end as knot904, whose digest is checked below: in "knot90x\b4" the erase
  // removes the x before the 4 is added. The 0x7f literal is split in two because a hex escape
  // swallows all hex digits after it, so "\x7f4" would be a single escape. In the last case, end
  // of input on an empty line must not finish the prompt.
  for (const auto& c : {
           Case{"typed", "knot904\r"},
           Case{"corrected with backspace", "knot90x\b4\r"},
           Case{"corrected with the erase key",
                "knot90x\x7f"
                "4\r"},
           Case{"end of input typed first", "\x04knot904\r"},
       }) {
    SCOPED_TRACE(c.name);
    // SentDigest() accepts one log-in only, so those of the previous case have to go first.
    auth_.server().ClearRequests();
    stand::PtyProcess tarn(TARN_HARNESS, {"login"}, Options());
    ASSERT_TRUE(tarn.WaitFor("Enter your username: "));
    // The user is registered without blanks, yet this entry must log in.
    tarn.Type("  alice \r");
    ASSERT_TRUE(tarn.WaitFor("Enter your password: "));
    // Keys typed while the terminal still echoes would appear on the screen and fail the check for
    // "knot" below.
    ASSERT_TRUE(tarn.AwaitEchoOff());
    tarn.Type(c.password_keys);
    auto exit = tarn.Wait();
    EXPECT_EQ(exit.code(), 0);
    // Of the three blanks before the name, one belongs to the prompt and two are the echo of what
    // was typed.
    EXPECT_EQ(tarn.Text(),
              "Enter your username:   alice \nEnter your password: \n\nLogin successfully.\n");
    // All the typed passwords contain "knot", so this also catches an echo of only part of one.
    EXPECT_EQ(tarn.Screen().find("knot"), std::string::npos);
    // Terminal settings outlive the process that changed them, so this shows that the program put
    // echo back.
    EXPECT_TRUE(tarn.EchoOn());
    EXPECT_EQ(SentDigest(), kDigestKnot);
  }
}

TEST_F(LoginE2e, EndsWithTheStatusOfTheLogIn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string password_keys;  // typed at the password prompt, if there is one
    bool store_fails;
    int status;
    std::string text;
  };
  const std::string prompt = "Enter your password: \n\n";
  const Case cases[] = {
      {"both flags",
       {"login", "-u", "alice", "-p", "knot904"},
       "",
       false,
       0,
       "Login successfully.\n"},
      {"refused",
       {"login", "-u", "alice"},
       "knot90\r",
       false,
       1,
       prompt + std::string(stand::kRefusalText) + "\n\n" + stand::LoginHelpBlock()},
      {"accepted but not stored",
       {"login", "-u", "alice"},
       "knot904\r",
       true,
       1,
       prompt + "Authentication server is internal server error\n\n" + stand::LoginHelpBlock()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand::Reply refuse;
    refuse.status = 500;
    if (c.store_fails) {
      agent_.ScriptAccount("POST", refuse);
    } else {
      // The agent serves all the cases, so a reply scripted for one must not answer a later one.
      agent_.UnscriptAccount("POST");
    }
    stand::PtyProcess tarn(TARN_HARNESS, c.args, Options());
    // Without keys there is no prompt and echo never goes off, so waiting for it would fail the
    // case.
    if (!c.password_keys.empty()) {
      ASSERT_TRUE(tarn.AwaitEchoOff());
      tarn.Type(c.password_keys);
    }
    auto exit = tarn.Wait();
    EXPECT_EQ(exit.code(), c.status);
    EXPECT_EQ(tarn.Text(), c.text);
    // "knot90" is also the start of "knot904", so one search covers both passwords.
    for (const char* secret : {"knot90", kDigestKnot}) {
      EXPECT_EQ(tarn.Screen().find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(agent_.Stored().has_value(), c.status == 0);
    // The first case leaves an account stored; kept, it would break the check that a refused
    // log-in stores nothing.
    agent_.Clear();
  }
}

TEST_F(LoginE2e, PipedInputGivesTheFirstLineAndNoPassword) {
  auto options = Options();
  options.stdin_data = "alice\nknot904\n";
  stand::PtyProcess tarn(TARN_HARNESS, {"login"}, options);
  auto exit = tarn.Wait();
  EXPECT_EQ(exit.code(), 1);
  // Piped input is not echoed, so no line end separates the two prompts.
  EXPECT_EQ(tarn.Text(), "Enter your username: Enter your password: \n\n" +
                             std::string(stand::kRefusalText) + "\n\n" + stand::LoginHelpBlock());
  // The second piped line is not taken as the password: what is sent is the digest of an empty
  // one.
  EXPECT_EQ(SentDigest(), kDigestEmpty);
}

TEST_F(LoginE2e, NonBlockingStandardInputStillWaitsForThePassword) {
  auto options = Options();
  options.nonblocking_stdin = true;
  stand::PtyProcess tarn(TARN_HARNESS, {"login", "-u", "alice"}, options);
  // Typing starts only once the prompt is waiting, so a read can find no input yet. On a
  // non-blocking descriptor that read fails with EAGAIN, which must not count as end of input.
  ASSERT_TRUE(tarn.AwaitEchoOff());
  tarn.Type("knot904\r");
  EXPECT_EQ(tarn.Wait().code(), 0);
  EXPECT_EQ(tarn.Text(), "Enter your password: \n\nLogin successfully.\n");
}

TEST_F(LoginE2e, InterruptedAtThePasswordPromptLeavesEchoOn) {
  struct Case {
    const char* name;
    std::string keys;  // empty: the signal comes from kill
    int signal;
  };
  // The terminal itself turns the bytes 0x03 and 0x1c into SIGINT and SIGQUIT; the other two
  // signals have no key and are sent with kill. "kn" before Ctrl-C leaves a half-typed password
  // behind.
  for (const auto& c : {Case{"Ctrl-C", "kn\x03", SIGINT}, Case{"Ctrl-\\", "\x1c", SIGQUIT},
                        Case{"SIGTERM", "", SIGTERM}, Case{"SIGHUP", "", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    stand::PtyProcess tarn(TARN_HARNESS, {"login", "-u", "alice"}, Options());
    ASSERT_TRUE(tarn.AwaitEchoOff());
    if (c.keys.empty()) {
      kill(tarn.pid(), c.signal);
    } else {
      tarn.Type(c.keys);
    }
    auto exit = tarn.Wait();
    // The program must die of the signal itself, not exit with a status of its own, so that a
    // parent such as a shell can tell it was interrupted.
    EXPECT_EQ(exit.signal(), c.signal) << exit.status;
    EXPECT_TRUE(tarn.EchoOn());
    EXPECT_TRUE(auth_.Logins().empty());
  }
}

TEST_F(LoginE2e, AClosedTerminalEndsThePasswordPrompt) {
  // Closing the terminal hangs it up: the program dies of SIGHUP as any other would, echo
  // restored. Run with SIGHUP ignored, it must not read nothing forever: it goes on with what
  // was collected (the unfinished line never reached it) and the log-in is refused.
  struct Case {
    const char* name;
    bool ignore_hangup;
  };
  for (const auto& c : {Case{"plain", false}, Case{"SIGHUP ignored", true}}) {
    SCOPED_TRACE(c.name);
    auth_.server().ClearRequests();
    std::unique_ptr<stand::PtyProcess> tarn;
    if (c.ignore_hangup) {
      // sh takes the argument after the script as $0, here the harness. An ignored signal stays
      // ignored across exec, and exec keeps the process id, so Wait() sees the harness's own end.
      tarn = std::make_unique<stand::PtyProcess>(
          "/bin/sh",
          std::vector<std::string>{"-c", "trap '' HUP; exec \"$0\" login -u alice", TARN_HARNESS},
          Options());
    } else {
      tarn = std::make_unique<stand::PtyProcess>(
          TARN_HARNESS, std::vector<std::string>{"login", "-u", "alice"}, Options());
    }
    ASSERT_TRUE(tarn->AwaitEchoOff());
    tarn->Type("knot");
    tarn->CloseTerminal();
    auto exit = tarn->Wait();
    ASSERT_FALSE(exit.hung);
    if (c.ignore_hangup) {
      EXPECT_EQ(exit.code(), 1);
      EXPECT_EQ(SentDigest(), kDigestEmpty);
    } else {
      EXPECT_EQ(exit.signal(), SIGHUP);
      EXPECT_TRUE(auth_.Logins().empty());
    }
  }
}

TEST_F(LoginE2e, WithoutLibcryptoTheLogInSaysWhatToInstallAndAsksNothing) {
  // Where the loader finds the library; a private mount namespace hides it from tarn alone.
  void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  // The link map gives the full path of the file the loader chose, which is what has to be covered
  // up.
  ASSERT_NE(handle, nullptr);
  struct link_map* map = nullptr;
  ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  std::string path = map->l_name;
  stand::ProcessOptions options;
  options.env = Options().env;
  // Inside the new namespace /dev/null is bound over the library, so the loader finds a file it
  // cannot load. Status 99 is kept for a failed mount, to tell it from an ending of tarn.
  auto run = stand::RunProcess(
      "/usr/bin/unshare",
      {"--mount", "sh", "-c",
       "mount --bind /dev/null \"$1\" || exit 99; exec \"$0\" login -u alice -p knot904",
       TARN_HARNESS, path},
      options);
  if (run.status == 99 || run.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no private mount namespace here: " << run.err;
  }
  // One line, where the command's failures go, that names the library and what to install,
  // whichever of the two sonames the machine would have; libcurl, which needs libcrypto too,
  // is not blamed.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "cannot load libcrypto.so.3 or libcrypto.so.1.1: install OpenSSL 3 or 1.1.1 (Debian, "
            "Ubuntu: the package libssl3, or libssl1.1 on older releases)\n");
  EXPECT_TRUE(auth_.Logins().empty());
}

TEST(Binary, DoesNotLinkLibcrypto) {
  FILE* pipe = popen("readelf -d " TARN_BINARY, "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) dynamic.append(buf, n);
  // pclose returns the command's wait status, so a missing or failing readelf stops the test here.
  ASSERT_EQ(pclose(pipe), 0);
  // Without this, output that lists no dependencies at all would pass the next check and prove
  // nothing.
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libcrypto"), std::string::npos) << dynamic;
}

}  // namespace
}  // namespace tarn
