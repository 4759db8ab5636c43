// Completion of catalogue values through the real command tree and services, against a
// stand-in agent and model service on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/agent.h"
#include "support/model_service.h"
#include "support/program.h"
#include "support/stand_in.h"

namespace {

using tarn::testing::CatalogueJson;
using tarn::testing::Envelope;
using tarn::testing::ModelRow;
using tarn::testing::Reply;

const std::string kTrace = "Completion ended with directive: ShellCompDirectiveNoFileComp\n";
const std::string kOrderedTrace =
    "Completion ended with directive: ShellCompDirectiveNoFileComp, "
    "ShellCompDirectiveKeepOrder\n";

// The stand-in does not filter by name, so every answer below holds every model: what the
// program offers is its own choice. Built to show mix-ups: names that differ only in case, a
// name that contains the typed word without starting with it, a chipset whose short form equals
// another's full name, values that no shell word can carry.
const std::vector<ModelRow> kCatalogue = {
    {"YOLOv6L",
     {{"fp16", "Qualcomm QCS8550", "qnn2.23", 1},
      {"int8", "Qualcomm QCS6490", "qnn2.23", 2},
      {"FP16", "QCS8550", "snpe2.23", 3},
      {"w8a16", "Qualcomm QCS8550", "QNN2.36", 4}}},
    {"yolov8n", {{"int8", "Rockchip RK3588", "rknn2.1", 5}}},
    {"tiny-yolo", {{"int4", "Qualcomm QCS8550", "qnn2.23", 6}}},
    {"yolov6l", {{"int16", "Qualcomm QCS8550", "qnn2.23", 7}}},
    {"Qwen2.5-VL-3B-Instruct (392x392)", {{"w4a16", "Qualcomm QCS8550", "QNN2.36", 8}}},
    {"it's \"quoted\"", {{"fp 16", "Vendor's \"X\"", "be\"1", 9}}},
    {"sam2_tiny", {}},
    {"yolo\tbroken", {{"in\nt8", "bad\u202Echip", " padded", 10}}},
    {"yolo\u202Etxt.exe", {{"fp32", "Qualcomm QCS8550", "qnn2.23", 11}}},
};

std::string Lines(const std::vector<std::string>& values, int directive) {
  std::string out;
  for (const auto& v : values) out += v + "\n";
  return out + ":" + std::to_string(directive) + "\n";
}

class CatalogueCompletionTest : public ::testing::Test {
 protected:
  CatalogueCompletionTest() {
    agent_.ServeEndpoints("http://127.0.0.1:1", models_.url());
    models_.Catalogue(kCatalogue);
  }

  // The words after __complete.
  int Complete(std::vector<std::string> words) { return Complete(p_, std::move(words)); }
  static int Complete(tarn::testing::Program& p, std::vector<std::string> words) {
    words.insert(words.begin(), "__complete");
    return p.Run(words);
  }

  // The program with a short completion budget, for the cases that spend it all: the default
  // budget leaves a loaded machine time to answer, and would cost each such case 2 s.
  static tarn::service::Settings ShortBudget(tarn::service::Settings settings) {
    settings.completion_budget = std::chrono::milliseconds(300);
    return settings;
  }

  tarn::testing::ModelService models_;
  tarn::testing::Agent agent_;
  tarn::testing::Program p_{tarn::testing::AgentAt(agent_.port())};
  tarn::testing::Program short_{ShortBudget(tarn::testing::AgentAt(agent_.port()))};
};

TEST_F(CatalogueCompletionTest, OffersTheValuesTheRestOfTheLineLeaves) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> values;
  } const cases[] = {
      // Names beginning with the typed word in any case, once each, in the catalogue's order.
      {{"get", "-m", "yo"}, {"YOLOv6L", "yolov8n"}},
      {{"get", "-m", "YOLOV8"}, {"yolov8n"}},
      {{"get", "--model", ""},
       {"YOLOv6L", "yolov8n", "tiny-yolo", "Qwen2.5-VL-3B-Instruct (392x392)", "it's \"quoted\"",
        "sam2_tiny"}},
      {{"get", "--model=qw"}, {"--model=Qwen2.5-VL-3B-Instruct (392x392)"}},
      {{"list", "it"}, {"it's \"quoted\""}},
      {{"list", "--", "t"}, {"tiny-yolo"}},
      {{"get", "-b", "qnn2.23", "-m", "ti"}, {"tiny-yolo"}},
      // Precisions of the model named in any case, each case-insensitively once.
      {{"get", "-m", "yolov6l", "-p", ""}, {"fp16", "int8", "w8a16", "int16"}},
      {{"get", "-m", "yolov6l", "-b", "QNN2.23", "-p", ""}, {"fp16", "int8", "int16"}},
      {{"get", "-m", "yolov6l", "-c", "qcs8550", "-b", "snpe2.23", "-p", ""}, {"FP16"}},
      {{"get", "-m", "yolov6l", "-c", "6490", "-p", "i"}, {"int8"}},
      {{"get", "-m", "yolov6l", "-c", "qualcomm", "-p", ""}, {}},
      {{"get", "-m", "yolov6", "-p", ""}, {}},  // a prefix of a name is no name
      // The flag being completed does not narrow its own values.
      {{"get", "-p", "int8", "-m", "yolov6l", "-p", ""}, {"fp16", "int8", "w8a16", "int16"}},
      {{"get", "-m", "yolov6l", "--precision=F"}, {"--precision=fp16"}},
      // Chipsets by full name and by last word.
      {{"get", "-m", "yolov6l", "-c", ""},
       {"Qualcomm QCS8550", "QCS8550", "Qualcomm QCS6490", "QCS6490"}},
      {{"get", "-p", "int8", "-c", ""},
       {"Qualcomm QCS6490", "QCS6490", "Rockchip RK3588", "RK3588"}},
      {{"get", "-c", "qcs"}, {"QCS8550", "QCS6490"}},
      {{"get", "-c", "v"}, {"Vendor's \"X\""}},
      {{"get", "-c", "\"x"}, {"\"X\""}},
      {{"get", "-c", "b"}, {}},
      // Backends.
      {{"get", "-m", "yolov6l", "-p", "fp16", "-c", "8550", "-b", ""}, {"qnn2.23", "snpe2.23"}},
      {{"get", "-b", "q"}, {"qnn2.23", "QNN2.36"}},
      {{"get", "-b", ""}, {"qnn2.23", "snpe2.23", "QNN2.36", "rknn2.1", "be\"1"}},
      {{"get", "-m", "it's \"quoted\"", "-b", ""}, {"be\"1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Complete(c.words), 0);
    EXPECT_EQ(p_.out.str(), Lines(c.values, 36)) << testing::PrintToString(c.words);
    EXPECT_EQ(p_.err.str(), kOrderedTrace);
  }
}

TEST_F(CatalogueCompletionTest, SendsTheTypedWordOrTheModelAsTheFilter) {
  struct Case {
    std::vector<std::string> words;
    std::string filter;
  } const cases[] = {
      {{"get", "-m", "YoLo"}, "YoLo"},
      {{"list", "two words"}, "two words"},
      {{"get", "-m", "YOLOv6L", "-c", ""}, "YOLOv6L"},
      {{"get", "-b", "qnn2.23", "-p", ""}, ""},
  };
  for (const auto& c : cases) {
    models_.server().ClearRequests();
    agent_.server().ClearRequests();
    Complete(c.words);
    const auto sent = models_.CatalogueRequests();
    ASSERT_EQ(sent.size(), 1u) << c.filter;
    EXPECT_EQ(sent[0].body, R"({"index":1,"limit":10000,"model_name":")" + c.filter + R"("})");
    // Only the endpoint is asked of the agent: no account read, no token, nothing cleared.
    EXPECT_TRUE(agent_.AccountRequests().empty()) << c.filter;
    EXPECT_EQ(agent_.server().requests().size(), 1u) << c.filter;
  }
}

TEST_F(CatalogueCompletionTest, AsksNothingWhereNothingIsOffered) {
  const std::vector<std::string> cases[] = {
      {"list", "yolo", ""},  // only the first word filters
      {"get", "-d", ""},    {"get", ""}, {"get", "-"}, {"login", "-u", ""},
  };
  for (const auto& words : cases) {
    Complete(words);
  }
  EXPECT_TRUE(models_.CatalogueRequests().empty());
  EXPECT_TRUE(agent_.server().requests().empty());
  Complete({"list", "yolo", ""});
  EXPECT_EQ(p_.out.str(), ":4\n");
}

// Answers forever, a little at a time, as a broken service may: only the budget ends it.
class EndlessService {
 public:
  EndlessService() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessService() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
          "1e\r\n{\"code\":200,\"data\":{\"models\":[\r\n";
      const std::string chunk = "3\r\n{},\r\n";
      bool alive = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (alive && !stop_) {
        alive = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
        usleep(1000);
      }
      close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string ClosedPort() {
  return std::to_string(tarn::testing::ClosedPort());
}

// Every failure offers nothing, no file names, shows no error, and leaves the account alone.
TEST_F(CatalogueCompletionTest, AnyFailureOffersNothing) {
  const std::string account = R"({"account":"a","password":"b","server_address":""})";
  agent_.Store(account);
  EndlessService endless;
  struct Case {
    const char* name;
    Reply catalogue;
    Reply endpoint{.status = 0};  // status 0: the agent names the stand-in model service
    bool slow = false;            // takes the whole budget
  } const cases[] = {
      {"service refuses with 500", {.status = 500, .body = CatalogueJson(kCatalogue)}},
      {"service answers garbage", {.body = "<html>busy</html>", .content_type = "text/html"}},
      {"service answers an error code", {.body = Envelope(500, {.message = "down"})}},
      {"service answers a list as data", {.body = Envelope(200, {.data = "[1,2]"})}},
      {"good models then a bad one",
       {.body =
            Envelope(200, {.data = R"({"models":[{"model_name":"yolov6l"},{"model_name":7}]})"})}},
      {"service cuts the answer short",
       {.body = CatalogueJson(kCatalogue), .fault = Reply::Fault::CutBodyShort}},
      {"service closes without answering", {.fault = Reply::Fault::CloseWithoutAnswer}},
      {"service hangs", {.fault = Reply::Fault::HangBeforeHeaders}, {.status = 0}, true},
      {"service stalls mid-answer",
       {.body = CatalogueJson(kCatalogue), .fault = Reply::Fault::StallBody},
       {.status = 0},
       true},
      {"agent hangs", {}, {.fault = Reply::Fault::HangBeforeHeaders}, true},
      {"agent names an endless service",
       {},
       {.body = tarn::testing::EndpointsBody("http://127.0.0.1:1", endless.url())},
       true},
      {"agent names an empty endpoint", {}, {.body = R"({"code":200,"data":{}})"}},
  };
  const std::vector<std::string> lines[] = {
      {"get", "-m", "yo"}, {"get", "-m", "yolov6l", "-p", ""}, {"list", ""}};
  for (const auto& c : cases) {
    models_.Catalogue(c.catalogue);
    if (c.endpoint.status != 0) agent_.ScriptEndpoint(c.endpoint);
    tarn::testing::Program& p = c.slow ? short_ : p_;
    for (const auto& words : lines) {
      if (c.slow && words != lines[1]) continue;  // one line shows it
      EXPECT_EQ(Complete(p, words), 0) << c.name;
      EXPECT_EQ(p.out.str(), ":4\n") << c.name << ": " << testing::PrintToString(words);
      EXPECT_EQ(p.err.str(), kTrace) << c.name;
    }
    agent_.ServeEndpoints("http://127.0.0.1:1", models_.url());
  }
  EXPECT_EQ(agent_.Stored(), account);
  EXPECT_TRUE(agent_.AccountRequests().empty());
}

TEST(CatalogueCompletionAgentDown, FallsBackToTheBuiltInServiceLikeList) {
  tarn::testing::ModelService models;
  models.Catalogue(kCatalogue);
  tarn::service::Settings settings = tarn::service::Settings::BuiltIn();
  settings.agent_port = ClosedPort();
  settings.model_url = "http://127.0.0.1:" + ClosedPort();
  {
    tarn::testing::Program p(settings);
    EXPECT_EQ(p.Run({"__complete", "get", "-m", "yo"}), 0);
    EXPECT_EQ(p.out.str(), ":4\n");
    EXPECT_EQ(p.err.str(), kTrace);
  }
  settings.model_url = models.url();
  tarn::testing::Program p(settings);
  EXPECT_EQ(p.Run({"__completeNoDesc", "get", "-m", "yolov8"}), 0);
  EXPECT_EQ(p.out.str(), "yolov8n\n:36\n");
}

}  // namespace
