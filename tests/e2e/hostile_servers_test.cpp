// The harness binary as a user runs it, against stand-ins that misbehave on purpose, looked
// at from outside the process: how much memory it held at its peak, and what other users of
// the machine can read of its command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/agent.h"
#include "support/agent_node.h"
#include "support/auth_service.h"
#include "support/hostile.h"
#include "support/model_service.h"
#include "support/process.h"
#include "support/program.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr long kMiB = 1024;  // in the KiB that peak_rss_kib counts

class HostileE2e : public ::testing::Test {
 protected:
  HostileE2e() { agent_.ServeEndpoints(auth_.url(), models_.url()); }

  // Measured through tarn_peak unless watched: the harness's own peak memory.
  ProcessResult Run(const std::vector<std::string>& args, ProcessOptions options = {}) {
    options.measure_peak = !options.watch;
    options.env.push_back("TARN_TEST_AGENT_PORT=" + std::to_string(agent_.port()));
    options.env.push_back("TARN_TEST_FILE_HOST_URL=" + files_.url());
    // Above the bound checked below, so a catalogue that were held whole would show.
    options.env.push_back("TARN_TEST_CATALOGUE_LIMIT=" + std::to_string(256 << 20));
    return RunProcess(TARN_HARNESS, args, options);
  }

  void StoreAccount() {
    agent_.Store(SealedAccountJson("alice", "pw", service::Settings::BuiltIn().sealing_key));
    auth_.Script(Reply{.body = R"({"code":200,"data":{"access_token":"tok-1"}})"});
  }

  Agent agent_;
  AuthService auth_;
  ModelService models_;
  StandIn files_;
};

const std::vector<std::string> kGet = {"get", "-m",      "yolov6l", "-p",     "fp16",
                                       "-c",  "qcs8550", "-b",      "qnn2.23"};

TEST_F(HostileE2e, PeakMemoryStaysBelow64MiBAgainstAnswersWithoutEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> script;
    std::string out_starts;
  };
  const Case cases[] = {
      {"list, models without end",
       {"list"},
       [&] { models_.Catalogue(endless::CatalogueList()); },
       "Post \""},
      {"list, gzip bomb",
       {"list"},
       [&] { models_.Catalogue(endless::CatalogueGzipBomb()); },
       "Post \""},
      {"list, one string without end",
       {"list"},
       [&] { models_.Catalogue(endless::CatalogueString()); },
       "json: string longer than 16 MiB"},
      {"login, answer without end",
       {"login", "-u", "alice", "-p", "pw"},
       [&] { auth_.Script(endless::LoginMessage()); },
       "Post \""},
      {"login, gzip bomb",
       {"login", "-u", "alice", "-p", "pw"},
       [&] { auth_.Script(endless::LoginGzipBomb()); },
       "Post \""},
      {"get, account without end", kGet,
       [&] {
         models_.Catalogue({{"yolov6l", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}}}});
         agent_.ScriptAccount("GET", endless::AccountMessage());
       },
       "Invalid account, please login"},
      {"get, download reference without end", kGet,
       [&] {
         agent_.UnscriptAccount("GET");
         StoreAccount();
         models_.DownloadReference(endless::DownloadReference());
       },
       "Post \""},
      {"node list without end",
       {"node", "-l"},
       [&] { agent_.server().On("POST", std::string(kNodeList), endless::NodeList()); },
       "Post \""},
      {"node register, message without end",
       {"node", "-u", "h", "-k", "k"},
       [&] { agent_.server().On("POST", std::string(kNodeRegister), endless::NodeMessage()); },
       "Post \""},
  };
  for (const auto& c : cases) {
    c.script();
    const ProcessResult r = Run(c.args);
    ASSERT_TRUE(r.spawn_error.empty()) << r.spawn_error;
    ASSERT_GT(r.peak_rss_kib, 0) << c.name;
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << c.name << ": " << r.out.substr(0, 300);
    EXPECT_LT(r.peak_rss_kib, 64 * kMiB) << c.name;
  }
}

// The list is kept as its printed cells, never as records and answer text together.
TEST_F(HostileE2e, NodeListHoldsAtMostAboutTwiceItsAnswer) {
  auto answer = [](int rows) {
    std::vector<NodeRow> list;
    for (int i = 0; i < rows; ++i) {
      list.push_back({"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                          "." + std::to_string(i % 256) + ":8800",
                      i % 2 == 0, i % 3 == 0});
    }
    return Envelope(200, {.data = NodeRowsJson(list)});
  };
  const std::string small = answer(1);
  const std::string large = answer(200000);
  ASSERT_GT(large.size(), 10u << 20);
  ASSERT_LT(large.size(), 16u << 20);
  agent_.server().On("POST", std::string(kNodeList), Reply{.body = small});
  const ProcessResult base = Run({"node", "-l"});
  agent_.server().On("POST", std::string(kNodeList), Reply{.body = large});
  const ProcessResult big = Run({"node", "-l"});
  ASSERT_EQ(base.status, 0) << base.out;
  ASSERT_EQ(big.status, 0) << big.out.substr(0, 300);
  EXPECT_EQ(std::count(big.out.begin(), big.out.end(), '\n'), 200000 + 4);
  const long answer_kib = static_cast<long>(large.size() / 1024);
  EXPECT_LE(big.peak_rss_kib - base.peak_rss_kib, 2 * answer_kib)
      << "peak " << big.peak_rss_kib << " KiB, with a one-row answer " << base.peak_rss_kib
      << " KiB, answer " << answer_kib << " KiB";
}

// Once `login` has read -p, other users listing processes no longer see the password.
TEST_F(HostileE2e, ThePasswordLeavesTheCommandLineWhileLoginRuns) {
  // The agent holds the log-in at its first request, which comes after -p has been read.
  agent_.ScriptEndpoint(Reply{.fault = Reply::Fault::HangBeforeHeaders});
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the command line as /proc shows it, NULs as '|'
  } cases[] = {
      {{"login", "-u", "alice", "-p", "s3cret-pw"}, "|login|-u|alice|-p|xxxxxxxxx|"},
      {{"login", "--password=s3cret-pw", "-u", "alice"}, "|login|--password=xxxxxxxxx|-u|alice|"},
      {{"login", "-ps3cret-pw"}, "|login|-pxxxxxxxxx|"},
  };
  for (const auto& c : cases) {
    agent_.server().ClearRequests();
    std::string cmdline;
    ProcessOptions options;
    options.watch = [&](int pid) {
      // Bounded, so a harness that never asks cannot hold the test.
      for (int i = 0; i < 3000 && agent_.server().requests().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      ::kill(pid, SIGKILL);
    };
    const ProcessResult r = Run(c.args, options);
    ASSERT_TRUE(r.spawn_error.empty()) << r.spawn_error;
    EXPECT_EQ(r.signal, SIGKILL);
    ASSERT_EQ(agent_.server().requests().size(), 1u);
    EXPECT_EQ(cmdline.find("s3cret-pw"), std::string::npos);
    std::replace(cmdline.begin(), cmdline.end(), '\0', '|');
    EXPECT_EQ(cmdline.substr(cmdline.find('|')), c.want);
  }
}

}  // namespace
}  // namespace tarn::testing
