// The services' server (the tests' stand-in), checked with a bare socket client so that its faults
// are seen as bytes on the wire, independent of the HTTP client it exists to test.
#include "services/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::services {
namespace {

class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Socket() { ::close(fd_); }

  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Everything until the server closes.
  std::string ReadToEnd() {
    std::string out = std::move(buf_);
    buf_.clear();
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd_, tmp, sizeof tmp, 0)) > 0) out.append(tmp, static_cast<std::size_t>(n));
    return out;
  }

  // Exactly n bytes, or fewer when the connection ends first.
  std::string ReadExactly(std::size_t n) {
    while (buf_.size() < n && More()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // One response framed by Content-Length; nullopt when the connection ends first.
  std::optional<std::string> ReadResponse() {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return std::nullopt;
    }
    const std::string head = buf_.substr(0, head_end + 4);
    std::size_t length = 0;
    if (const auto p = head.find("Content-Length: "); p != std::string::npos) {
      length = std::stoul(head.substr(p + 16));
    }
    while (buf_.size() < head.size() + length) {
      if (!More()) return std::nullopt;
    }
    std::string out = buf_.substr(0, head.size() + length);
    buf_.erase(0, out.size());
    return out;
  }

 private:
  bool More() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

TEST(Server, RecordsRequestsAndAnswersScripts) {
  Server server;
  server.On("POST", "/api/x",
            Reply{.status = 201, .body = "{\"a\":1}", .headers = {{"X-Extra", "1"}}});
  Socket s(server.port());
  s.Send(
      "POST /api/x?q=1&r=2 HTTP/1.1\r\nHost: h\r\nVelmoKey: \r\nContent-Length: 5\r\n\r\nhello"
      "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");

  EXPECT_EQ(s.ReadResponse().value_or(""),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Extra: 1\r\n"
            "Content-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(s.ReadResponse().value_or(""), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(s.ReadResponse().has_value()) << "keep-alive: a third answer on the same connection";

  const auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/api/x");
  EXPECT_EQ(all[0].query, "q=1&r=2");
  EXPECT_EQ(all[0].target, "/api/x?q=1&r=2");
  EXPECT_EQ(all[0].body, "hello");
  EXPECT_TRUE(all[0].has_body_header);
  EXPECT_TRUE(all[0].HasHeader("velmokey"));
  EXPECT_EQ(all[0].Header("VELMOKEY"), "");
  EXPECT_EQ(all[0].Header("host"), "h");
  EXPECT_FALSE(all[1].has_body_header);
  EXPECT_EQ(all[2].body, "abcde");
  EXPECT_EQ(all[0].connection, all[2].connection);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests("POST", "/api/x").size(), 2u);
  server.ClearRequests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(Server, AbsoluteTargetAsAProxySeesIt) {
  Server server;
  server.On("GET", "/x", Reply{.body = "via proxy"});
  Socket s(server.port());
  s.Send("GET http://example.invalid/x?y HTTP/1.1\r\nHost: example.invalid\r\n\r\n");
  EXPECT_NE(s.ReadResponse().value_or("").find("via proxy"), std::string::npos);
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.target, "http://example.invalid/x?y");
  EXPECT_EQ(r.path, "/x");
  EXPECT_EQ(r.query, "y");
}

TEST(Server, FaultsOnTheWire) {
  using Fault = Reply::Fault;
  const std::string body = "0123456789";
  struct Case {
    const char* name;
    Fault fault;
    bool chunked;
    std::string expected;  // what the client receives before the connection ends
  } cases[] = {
      {"close without answer", Fault::CloseWithoutAnswer, false, ""},
      {"hang before headers", Fault::HangBeforeHeaders, false, ""},
      {"cut body short", Fault::CutBodyShort, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\n01234"},
      {"stall body", Fault::StallBody, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\n01234"},
      {"chunked answer", Fault::None, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto server = std::make_unique<Server>();
    server->On(
        "GET", "/f",
        Reply{.body = body, .content_type = "text/plain", .fault = c.fault, .chunked = c.chunked});
    Socket s(server->port());
    s.Send("GET /f HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The hanging faults end only when the server stops; stopping must not wait for them. The
    // server stops once the client holds what the fault sends before it hangs: the request
    // recorded for a hang before the head, the head and half the body for a stall.
    std::string received;
    if (c.fault == Fault::HangBeforeHeaders) {
      ASSERT_TRUE(server->WaitForRequests(1)) << c.name;
      server.reset();
    } else if (c.fault == Fault::StallBody) {
      received = s.ReadExactly(c.expected.size());
      server.reset();
    }
    received += s.ReadToEnd();
    EXPECT_EQ(received, c.expected) << c.name;
  }
}

TEST(Server, DelayAndStopWhileDelaying) {
  auto server = std::make_unique<Server>();
  server->On("GET", "/slow", Reply{.body = "late", .delay = std::chrono::hours(1)});
  Socket s(server->port());
  s.Send("GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server->WaitForRequests(1));
  server.reset();  // returns although the reply is an hour away
  EXPECT_EQ(s.ReadToEnd(), "");
}

TEST(Server, ReadsABodyPastItsLimitAndRefusesIt) {
  Server server({.max_body = 3});
  server.On("POST", "/x", Reply{.body = "ok", .content_type = "text/plain"});
  server.Refuse([](int status, const RecordedRequest& req) {
    return Reply{.status = status, .body = req.method + " " + req.path, .content_type = "t"};
  });
  Socket s(server.port());
  s.Send(
      "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo"
      "GET /none HTTP/1.1\r\n\r\n");
  const std::string too_large =
      "HTTP/1.1 413 Content Too Large\r\nContent-Type: t\r\nContent-Length: 7\r\n\r\nPOST /x";
  EXPECT_EQ(s.ReadResponse().value_or(""), too_large);
  EXPECT_EQ(s.ReadResponse().value_or(""), too_large) << "chunked";
  EXPECT_EQ(s.ReadResponse().value_or(""),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(s.ReadResponse().value_or(""),
            "HTTP/1.1 404 Not Found\r\nContent-Type: t\r\nContent-Length: 9\r\n\r\nGET /none");
  // Of a body past the limit, only what tells that it is past it is kept.
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].body, "hell");
  EXPECT_EQ(all[1].body, "abcd");
  EXPECT_EQ(all[2].body, "two");
}

// What the file host of the sandbox sends back for a request it passes on to the services.
TEST(Server, AnswersARequestAnotherServerReadAsBytesAndLogsIt) {
  Router router;
  std::vector<std::string> log;
  router.Log([&](const std::string& line) { log.push_back(line); });
  router.On("GET", "/x", Reply{.body = "hi", .headers = {{"X-A", "1"}}});
  router.On("HEAD", "/x", Reply{.body = "hi"});
  router.On("GET", "/faulty", Reply{.body = "whole", .fault = Reply::Fault::CutBodyShort});
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"GET", "/x",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\nContent-Length: "
       "2\r\n\r\nhi"},
      {"HEAD", "/x",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
      {"GET", "/none", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      // Faults are for the server's own connections; passed on, the reply goes out whole.
      {"GET", "/faulty",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nwhole"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.Answer({.method = c.method, .path = c.path}), c.want) << c.method << c.path;
  }
  EXPECT_EQ(log, (std::vector<std::string>{"GET /x -> 200", "HEAD /x -> 200", "GET /none -> 404",
                                           "GET /faulty -> 200"}));
  EXPECT_EQ(router.requests().size(), 4u);
}

}  // namespace
}  // namespace tarn::services
