#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/stand_in.h"

namespace tarn::http {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::StandIn;
using namespace std::chrono_literals;

// Proxy and certificate variables cleared for each test and restored after it, so the
// machine's own settings neither help nor spoil a test.
class ClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",   "NO_PROXY",
      "no_proxy",   "ALL_PROXY",  "all_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
  void SetUp() override {
    for (const char* v : kVars) {
      // getenv gives null for an unset variable, so only those that were set are kept, an empty
      // value included.
      if (const char* value = std::getenv(v)) saved_[v] = value;
    }
    Clear();
  }
  void TearDown() override {
    // Clearing first drops what the test set; only then do the saved values return, so a variable
    // that was unset before is unset again.
    Clear();
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static void Clear() {
    for (const char* v : kVars) ::unsetenv(v);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Works bit by bit, low bit first. 0u - (crc & 1u) is all ones when the lowest bit is set and zero
// otherwise, so the constant is mixed in without a branch. Empty input gives 0, as the final
// inversion undoes the starting value.
std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the low bytes of v, lowest first: v = 0x1234 with bytes = 2 adds 0x34, then 0x12.
void PutLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A real gzip member holding `text` in stored (uncompressed) deflate blocks.
std::string Gzip(std::string_view text) {
  // The length is passed because the literal holds NUL bytes; without it the string would end
  // after the third byte.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t i = 0;
  // Runs once even for empty text, since a deflate stream needs a final block.
  do {
    // A stored block keeps its length in 16 bits. A text of 70000 bytes becomes a block of 65535
    // with first byte 0 and a final one of 4465 with first byte 1.
    const std::size_t n = std::min<std::size_t>(65535, text.size() - i);
    out += static_cast<char>(i + n == text.size() ? 1 : 0);
    PutLe(out, static_cast<std::uint32_t>(n), 2);
    // The length again with its bits inverted, which an unpacker checks: n = 5 gives 05 00 FA FF.
    PutLe(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
    out.append(text.substr(i, n));
    i += n;
  } while (i < text.size());
  PutLe(out, Crc32(text), 4);
  PutLe(out, static_cast<std::uint32_t>(text.size()), 4);
  return out;
}

// A POST carries Content-Length even with no body, where it is 0, while GET and DELETE carry none.
// gzip is asked for unless the request's last field is false, as for a file download.
TEST_F(ClientTest, RequestsOnTheWire) {
  struct Case {
    const char* name;
    Request request;
    std::string body;             // as received
    std::string content_length;   // "" when none was sent
    std::string content_type;     // "" when none was sent
    std::string accept_encoding;  // "" when none was sent
  } cases[] = {
      {"JSON post",
       {"POST", "/a", {{"Content-Type", "application/json"}}, R"({"x":1})"},
       R"({"x":1})",
       "7",
       "application/json",
       "gzip"},
      {"empty post", {"POST", "/a", {}, ""}, "", "0", "", "gzip"},
      {"post without body", {"POST", "/a", {}, std::nullopt}, "", "0", "", "gzip"},
      {"get", {"GET", "/a", {}, std::nullopt}, "", "", "", "gzip"},
      {"delete", {"DELETE", "/a", {}, std::nullopt}, "", "", "", "gzip"},
      {"file download", {"GET", "/a", {}, std::nullopt, false}, "", "", "", ""},
      {"large post",
       {"POST", "/a", {}, std::string(3 << 20, 'x')},
       std::string(3 << 20, 'x'),
       std::to_string(3 << 20),
       "",
       "gzip"},
  };
  StandIn server;
  for (const char* method : {"POST", "GET", "DELETE"}) server.On(method, "/a", Reply{.body = "ok"});
  for (auto& c : cases) {
    server.ClearRequests();
    c.request.url = server.url() + c.request.url;
    auto r = Client::Shared().Send(c.request);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    const RecordedRequest& q = got[0];
    EXPECT_EQ(q.method, c.request.method) << c.name;
    EXPECT_EQ(q.target, "/a") << c.name;
    EXPECT_EQ(q.body, c.body) << c.name;
    EXPECT_EQ(q.Header("Content-Length"), c.content_length) << c.name;
    EXPECT_EQ(q.has_body_header, !c.content_length.empty()) << c.name;
    EXPECT_EQ(q.Header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(q.Header("Accept-Encoding"), c.accept_encoding) << c.name;
    // Nothing of the client's own beyond what HTTP needs.
    EXPECT_FALSE(q.HasHeader("User-Agent")) << c.name;
    // libcurl may add Expect: 100-continue to a large upload on its own, which the 3 MiB post
    // would bring out; Accept is likewise one of its defaults.
    EXPECT_FALSE(q.HasHeader("Expect")) << c.name;
    EXPECT_FALSE(q.HasHeader("Accept")) << c.name;
    EXPECT_FALSE(q.HasHeader("Transfer-Encoding")) << c.name;
    EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(server.port())) << c.name;
  }
}

TEST_F(ClientTest, HeadersAreSentAsGivenEvenEmpty) {
  StandIn server;
  server.On("POST", "/h", Reply{});
  Client fresh(5s);
  auto r = fresh.Send({"POST",
                       server.url() + "/h",
                       {{"VelmoKey", ""}, {"Authorization", "Bearer t"}, {"Accept", "text/plain"}},
                       "{}"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto q = server.requests().at(0);
  // Header gives an empty string for an absent field too, so presence needs its own check. libcurl
  // takes a header line with nothing after the colon as an order to leave that header out, so an
  // empty value needs separate handling.
  EXPECT_TRUE(q.HasHeader("VelmoKey"));
  EXPECT_EQ(q.Header("VelmoKey"), "");
  EXPECT_EQ(q.Header("Authorization"), "Bearer t");
  EXPECT_EQ(q.Header("Accept"), "text/plain");
}

// The server marks its reply as gzip both times, so the difference comes from the request alone:
// the last field false turns unpacking off, and the body stays byte for byte what was stored.
TEST_F(ClientTest, GzipIsUnpackedOnlyWhenAskedFor) {
  const std::string text = R"({"code":200,"data":"packed"})";
  StandIn server;
  server.On("GET", "/z", Reply{.body = Gzip(text), .headers = {{"Content-Encoding", "gzip"}}});
  auto api = Client::Shared().Send({"GET", server.url() + "/z"});
  ASSERT_TRUE(api.has_value()) << api.error().text;
  EXPECT_EQ(api->body, text);
  auto file = Client::Shared().Send({"GET", server.url() + "/z", {}, std::nullopt, false});
  ASSERT_TRUE(file.has_value()) << file.error().text;
  EXPECT_EQ(file->body, Gzip(text)) << "a download gets the bytes as stored";
}

TEST_F(ClientTest, ConnectionsAreReused) {
  StandIn server;
  server.On("GET", "/a", Reply{.body = "1"});
  server.On("POST", "/b", Reply{.body = "2"});
  Client fresh(5s);
  for (Client* client : {&Client::Shared(), &fresh}) {
    server.ClearRequests();
    ASSERT_TRUE(client->Send({"GET", server.url() + "/a"}).has_value());
    ASSERT_TRUE(client->Send({"POST", server.url() + "/b", {}, "{}"}).has_value());
    ASSERT_TRUE(client->Send({"GET", server.url() + "/a"}).has_value());
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].connection, got[1].connection);
    EXPECT_EQ(got[1].connection, got[2].connection);
    // A POST's method and body do not linger on the handle into the next GET.
    EXPECT_EQ(got[1].method, "POST");
    EXPECT_EQ(got[2].method, "GET");
    EXPECT_FALSE(got[2].has_body_header);
    EXPECT_EQ(got[2].body, "");
  }
}

// By default a status other than 200 counts as an answer, not a failure, and its body comes back
// empty. With read_any_status the 500 reply hands over its body as well.
TEST_F(ClientTest, StatusOtherThan200LeavesTheBodyUnread) {
  StandIn server;
  // The body never completes: reading it would end in the time-out instead of the status.
  server.On("POST", "/s", Reply{.status = 503, .body = "busy", .fault = Reply::Fault::StallBody});
  server.On("POST", "/any", Reply{.status = 500, .body = R"({"code":200})"});
  Client fresh(2s);
  auto r = fresh.Send({"POST", server.url() + "/s", {}, "{}"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "");
  auto any = fresh.Send({"POST", server.url() + "/any", {}, "{}"}, /*read_any_status=*/true);
  ASSERT_TRUE(any.has_value()) << any.error().text;
  EXPECT_EQ(any->status, 500);
  EXPECT_EQ(any->body, R"({"code":200})");
}

// A failure before the end of the head is Transport, and its text opens with the method in title
// case and the quoted URL; one after it is Body, without that opening. URLs that cannot be sent at
// all are Transport too.
TEST_F(ClientTest, FailuresAndTheirTexts) {
  StandIn server;
  const std::string body(100000, 'b');
  server.On("GET", "/close", Reply{.fault = Reply::Fault::CloseWithoutAnswer});
  server.On("GET", "/hang", Reply{.fault = Reply::Fault::HangBeforeHeaders});
  server.On("GET", "/cut", Reply{.body = body, .fault = Reply::Fault::CutBodyShort});
  server.On("GET", "/stall", Reply{.body = body, .fault = Reply::Fault::StallBody});
  server.On("GET", "/cutchunks",
            Reply{.body = body, .fault = Reply::Fault::CutBodyShort, .chunked = true});
  server.On("GET", "/nothttp", Reply{.raw = "garbage\r\n\r\n"});
  server.On("GET", "/cuthead", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Len"});
  const std::string closed = std::to_string(testing::ClosedPort());
  const std::string refused = "http://127.0.0.1:" + closed + "/x";
  const std::string base = server.url();
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Failure::Kind kind;
    std::string text;  // exact, or the start when it ends with "..."
    // Short only where the case is about the time-out; elsewhere a slow machine (or an
    // emulator starting TLS) must not turn the failure under test into a time-out.
    std::chrono::milliseconds timeout = 10s;
  } cases[] = {
      {"refused", "POST", refused, Failure::Kind::Transport,
       "Post \"" + refused + "\": connect to 127.0.0.1 port " + closed + ": connection refused"},
      {"closed without answer", "GET", base + "/close", Failure::Kind::Transport,
       "Get \"" + base + "/close\": the server closed the connection without answering"},
      {"no answer in time", "GET", base + "/hang", Failure::Kind::Transport,
       "Get \"" + base + "/hang\": timed out after 300 ms", 300ms},
      {"not HTTP", "GET", base + "/nothttp", Failure::Kind::Transport,
       "Get \"" + base + "/nothttp\": ..."},
      {"head cut short", "GET", base + "/cuthead", Failure::Kind::Transport,
       "Get \"" + base + "/cuthead\": the connection closed before the end of the answer's head"},
      {"body cut short", "GET", base + "/cut", Failure::Kind::Body,
       "unexpected EOF: the body ended after 50000 of 100000 bytes"},
      {"chunked body cut short", "GET", base + "/cutchunks", Failure::Kind::Body,
       "unexpected EOF..."},
      {"body stalls", "GET", base + "/stall", Failure::Kind::Body,
       "timed out after 300 ms while reading the body", 300ms},
      {"only a path", "DELETE", "/api/v1/gr/account", Failure::Kind::Transport,
       "Delete \"/api/v1/gr/account\": unsupported URL (no scheme)"},
      {"another scheme", "GET", "ftp://127.0.0.1/x", Failure::Kind::Transport,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"TLS to a plain server", "GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/x",
       Failure::Kind::Transport,
       "Get \"https://127.0.0.1:" + std::to_string(server.port()) +
           "/x\": TLS handshake failed: ..."},
  };
  for (const auto& c : cases) {
    Client fresh(c.timeout);
    auto r = fresh.Send({c.method, c.url});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
    if (c.text.ends_with("...")) {
      // The three dots are taken off before the comparison: "unexpected EOF..." accepts any text
      // that starts with "unexpected EOF".
      EXPECT_TRUE(r.error().text.starts_with(c.text.substr(0, c.text.size() - 3)))
          << c.name << ": " << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
  }
}

// A URL or header that came from a server must never add a line or a field to the request:
// such a request is refused and nothing reaches the server.
TEST_F(ClientTest, RequestsThatWouldSmuggleLinesAreRefused) {
  // The server would answer this path, so an empty record at the end means the refusal came before
  // sending.
  StandIn server;
  server.On("GET", "/a", Reply{.body = "ok"});
  const std::string url = server.url() + "/a";
  struct Case {
    const char* name;
    std::string url;
    // A NUL inside a value needs a string built with a length: "Bearer t\0x" with 10 keeps all ten
    // bytes, while a plain literal would stop at "Bearer t", which is a valid value.
    std::vector<Header> headers;
    // Control bytes are expected in escaped form, CR as \r and NUL as \x00, so that the text stays
    // on one line.
    std::string text;
  } cases[] = {
      {"CRLF in a header value",
       url,
       {{"Authorization", "Bearer t\r\nX-Injected: 1"}},
       "Get \"" + url + "\": invalid header field value for \"Authorization\""},
      {"bare LF in a header value",
       url,
       {{"Authorization", "Bearer t\nX-Injected: 1"}},
       "Get \"" + url + "\": invalid header field value for \"Authorization\""},
      {"NUL in a header value",
       url,
       {{"Authorization", std::string("Bearer t\0x", 10)}},
       "Get \"" + url + "\": invalid header field value for \"Authorization\""},
      {"header name with a colon",
       url,
       {{"X-Injected: 1\r\nAuthorization", "t"}},
       "Get \"" + url + "\": invalid header field name \"X-Injected: 1\\r\\nAuthorization\""},
      {"empty header name",
       url,
       {{"", "t"}},
       "Get \"" + url + "\": invalid header field name \"\""},
      {"NUL in the URL",
       url + std::string("\0b", 2),
       {},
       "Get \"" + url + "\\x00b\": invalid control character in URL"},
      {"CRLF in the URL",
       url + "\r\nX-Injected: 1",
       {},
       "Get \"" + url + "\\r\\nX-Injected: 1\": invalid control character in URL"},
      {"DEL in the URL",
       url + "\x7f",
       {},
       "Get \"" + url + "\\x7f\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    auto r = Client::Shared().Send({"GET", c.url, c.headers});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, Failure::Kind::Transport) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
  // Tabs and other bytes a value may hold still go through as given.
  auto ok = Client::Shared().Send({"GET", url, {{"X-Note", "a\tb \xc3\xa9"}}});
  // A tab and bytes above 0x7F must pass, so the check may not reject every unusual byte.
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(server.requests().back().Header("X-Note"), "a\tb \xc3\xa9");
}

TEST_F(ClientTest, ShortTimeOutOnlyForTheFreshClient) {
  StandIn server;
  server.On("GET", "/slow", Reply{.body = "late", .delay = 600ms});
  // 200 ms lies under the 600 ms delay of the reply, so this client gives up; the shared one has
  // to wait longer and gets the body.
  Client fresh(200ms);
  auto timed_out = fresh.Send({"GET", server.url() + "/slow"});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().text, "Get \"" + server.url() + "/slow\": timed out after 200 ms");
  auto shared = Client::Shared().Send({"GET", server.url() + "/slow"});
  ASSERT_TRUE(shared.has_value()) << shared.error().text;
  EXPECT_EQ(shared->body, "late");
}

TEST_F(ClientTest, CertificateStoreFromTheEnvironment) {
  StandIn server;
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  auto r =
      Client::Shared().Send({"GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("CA certificates"), std::string::npos) << r.error().text;
}

// Keeps what Stream hands over and lets a case steer it: read is the answer to OnResponse, where
// false leaves the body unread, and stop_after is the size at which OnData ends the transfer.
class Recorder : public BodySink {
 public:
  bool OnResponse(long s, std::int64_t length, const std::vector<http::Header>&) override {
    status = s;
    declared = length;
    return read;
  }
  bool OnData(std::string_view chunk) override {
    ++chunks;
    data.append(chunk);
    // The chunk is stored before the test, so with stop_after = 1 the first non-empty chunk is
    // kept and the transfer then ends; with SIZE_MAX it runs to the end.
    return data.size() < stop_after;
  }
  // Becomes the text of the failure when OnData returns false.
  std::string AbortText() const override { return "disk full"; }

  bool read = true;
  std::size_t stop_after = SIZE_MAX;
  long status = 0;
  // -1 stands for an unknown length, so -2 shows that OnResponse was not called.
  std::int64_t declared = -2;
  int chunks = 0;
  std::string data;
};

// A chunked reply declares no length and arrives as -1. The 404 is a success of Stream: its
// declared 4 bytes are reported, but the sink turns the body down and data stays empty.
TEST_F(ClientTest, StreamHandsOverStatusLengthAndChunks) {
  const std::string body(300000, 'd');
  StandIn server;
  server.On("GET", "/len", Reply{.body = body});
  server.On("GET", "/chunked", Reply{.body = body, .chunked = true});
  server.On("GET", "/missing", Reply{.status = 404, .body = "nope"});
  struct Case {
    const char* path;
    bool read;
    std::size_t stop_after;
    std::optional<std::string> failure;  // nullopt: success
    std::int64_t declared;
    // The three dots of the aborted case are not compared, because that case leaves the loop body
    // earlier.
    std::string data;
  } cases[] = {
      {"/len", true, SIZE_MAX, std::nullopt, 300000, body},
      {"/chunked", true, SIZE_MAX, std::nullopt, -1, body},
      {"/missing", false, SIZE_MAX, std::nullopt, 4, ""},
      {"/len", true, 1, "disk full", 300000, "..."},
  };
  for (const auto& c : cases) {
    Recorder sink;
    sink.read = c.read;
    sink.stop_after = c.stop_after;
    auto r = Client::Shared().Stream({"GET", server.url() + c.path, {}, std::nullopt, false}, sink);
    EXPECT_EQ(sink.declared, c.declared) << c.path;
    if (c.failure) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().kind, Failure::Kind::Body);
      EXPECT_EQ(r.error().text, *c.failure);
      // After false no further chunk may arrive, however much of the 300000 bytes is left.
      EXPECT_EQ(sink.chunks, 1);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
    EXPECT_EQ(*r, sink.status);
    EXPECT_EQ(sink.data, c.data) << c.path;
  }
}

// Whatever a sink throws, from either call, ends the request with a text and never unwinds
// through libcurl.
TEST_F(ClientTest, SinkExceptionsBecomeFailures) {
  StandIn server;
  server.On("GET", "/t", Reply{.body = "body"});
  enum class Where { Status, Data };
  enum class What { Error, NoMemory, Other };
  // Throws from one of the two calls, as where_ says; OnData throws without asking, since with
  // Status the exception from OnResponse has to end the request before it.
  class Thrower : public BodySink {
   public:
    Thrower(Where where, What what) : where_(where), what_(what) {}
    bool OnResponse(long, std::int64_t, const std::vector<http::Header>&) override {
      if (where_ == Where::Status) Throw();
      return true;
    }
    bool OnData(std::string_view) override {
      Throw();
      return true;
    }

   private:
    void Throw() const {
      if (what_ == What::Error) throw std::runtime_error("sink broke");
      if (what_ == What::NoMemory) throw std::bad_alloc();
      // An int is no std::exception, so this one gets through unless the client catches
      // everything.
      throw 42;
    }
    Where where_;
    What what_;
  };
  for (Where where : {Where::Status, Where::Data}) {
    for (auto [what, text] :
         {std::pair{What::Error, "sink broke"}, std::pair{What::NoMemory, "out of memory"},
          std::pair{What::Other, "unknown error"}}) {
      Thrower sink(where, what);
      auto r = Client::Shared().Stream({"GET", server.url() + "/t"}, sink);
      ASSERT_FALSE(r.has_value()) << text;
      // Body also when OnResponse threw, and the text comes without the method and URL.
      EXPECT_EQ(r.error().kind, Failure::Kind::Body) << text;
      EXPECT_EQ(r.error().text, text);
    }
  }
}

// A sink that makes a request of its own must not wait for the handle it is inside, on the
// shared client or on a fresh one.
TEST_F(ClientTest, RequestFromInsideAStream) {
  StandIn server;
  server.On("GET", "/outer", Reply{.body = "outer"});
  server.On("GET", "/inner", Reply{.body = "inner"});
  // Sends on the same client from inside OnData, while the outer transfer is still running. A
  // client that locked its one handle for the whole of Stream would wait for itself here forever.
  class Nested : public BodySink {
   public:
    Nested(Client& client, std::string url) : client_(client), url_(std::move(url)) {}
    bool OnResponse(long, std::int64_t, const std::vector<http::Header>&) override { return true; }
    bool OnData(std::string_view) override {
      auto r = client_.Send({"GET", url_});
      // Either outcome is kept as text, so a failure shows up in the comparison with "inner" after
      // the stream.
      inner = r ? r->body : r.error().text;
      return true;
    }
    std::string inner;

   private:
    Client& client_;
    std::string url_;
  };
  Client fresh(5s);
  for (Client* client : {&Client::Shared(), &fresh}) {
    Nested sink(*client, server.url() + "/inner");
    ASSERT_TRUE(client->Stream({"GET", server.url() + "/outer"}, sink).has_value());
    EXPECT_EQ(sink.inner, "inner");
    // The handle is free again afterwards and keeps its connection.
    server.ClearRequests();
    ASSERT_TRUE(client->Send({"GET", server.url() + "/inner"}).has_value());
    ASSERT_TRUE(client->Send({"GET", server.url() + "/inner"}).has_value());
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    // A nested request that left the handle marked as busy could show here as a second connection.
    EXPECT_EQ(got[0].connection, got[1].connection);
  }
}

// The two servers answer with different bodies, so the body tells which way a request went. Names
// under .invalid never resolve, so example.invalid can answer only through the proxy, and a
// request that goes direct fails with a resolve error.
TEST_F(ClientTest, ProxiesFromTheEnvironment) {
  StandIn proxy;
  StandIn origin;
  proxy.On("GET", "/x", Reply{.body = "from proxy"});
  origin.On("GET", "/x", Reply{.body = "from origin"});
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string result;        // body, or the start of the error text
    std::string proxy_target;  // what the proxy saw, "" when it saw nothing
  } cases[] = {
      {"upper case",
       {{"HTTP_PROXY", proxy.url()}},
       "http://example.invalid/x",
       "from proxy",
       "http://example.invalid/x"},
      {"lower case",
       {{"http_proxy", proxy.url()}},
       "http://example.invalid/x",
       "from proxy",
       "http://example.invalid/x"},
      {"upper case first",
       {{"HTTP_PROXY", proxy.url()}, {"http_proxy", "http://127.0.0.1:1"}},
       "http://example.invalid/x",
       "from proxy",
       "http://example.invalid/x"},
      {"loopback never proxied",
       {{"HTTP_PROXY", proxy.url()}},
       origin.url() + "/x",
       "from origin",
       ""},
      {"localhost never proxied",
       {{"HTTP_PROXY", proxy.url()}},
       "http://localhost:" + std::to_string(origin.port()) + "/x",
       "from origin",
       ""},
      {"upper-case localhost never proxied",
       {{"HTTP_PROXY", proxy.url()}},
       "http://LOCALHOST:" + std::to_string(origin.port()) + "/x",
       "from origin",
       ""},
      {"loopback never proxied even when no_proxy names others",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.invalid"}},
       origin.url() + "/x",
       "from origin",
       ""},
      {"no_proxy",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.invalid"}},
       "http://example.invalid/x",
       "Get \"http://example.invalid/x\": could not resolve host example.invalid",
       ""},
      {"https proxy is not for http",
       {{"HTTPS_PROXY", proxy.url()}},
       "http://example.invalid/x",
       "Get \"http://example.invalid/x\": could not resolve host example.invalid",
       ""},
  };
  for (const auto& c : cases) {
    Clear();
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    proxy.ClearRequests();
    // One shared client serves cases with different variables, so they have to be looked up for
    // each request and not once at the start.
    auto r = Client::Shared().Send({"GET", c.url});
    EXPECT_EQ(r ? r->body : r.error().text, c.result) << c.name;
    const auto seen = proxy.requests();
    if (c.proxy_target.empty()) {
      EXPECT_TRUE(seen.empty()) << c.name;
    } else {
      ASSERT_EQ(seen.size(), 1u) << c.name;
      // A proxy gets the whole URL as the target, while Host still names the origin.
      EXPECT_EQ(seen[0].target, c.proxy_target) << c.name;
      EXPECT_EQ(seen[0].Header("Host"), "example.invalid") << c.name;
    }
  }
  // The fully qualified spelling of localhost and names under localhost are loopback too.
  // Whether this machine resolves them varies; what matters is that the proxy never sees them.
  Clear();
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  // The trailing dot and the subdomain would slip past a plain comparison with "localhost".
  for (const char* host : {"localhost.", "granary.localhost"}) {
    proxy.ClearRequests();
    (void)Client::Shared().Send(
        {"GET", "http://" + std::string(host) + ":" + std::to_string(origin.port()) + "/x"});
    EXPECT_TRUE(proxy.requests().empty()) << host;
  }
}

// Codes without a registered phrase, and numbers that are no status at all such as 0 and -1, give
// an empty string and not an error.
TEST(ReasonPhrase, RegisteredCodesOnly) {
  struct Case {
    long status;
    const char* phrase;
  } cases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {413, "Content Too Large"},
      {422, "Unprocessable Content"},
      {100, "Continue"},
      {511, "Network Authentication Required"},
      {418, ""},
      {306, ""},
      {599, ""},
      {0, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonPhrase(c.status), c.phrase) << c.status;
}

// Field names compare in any case; the first of two fields of one name is the one found.
TEST(FindHeader, FirstFieldOfTheNameInAnyCase) {
  // Two fields share a name in different case but hold different values, so the result shows which
  // one was found: each spelling of ETag has to give the value of the first.
  const std::vector<Header> headers = {
      {"ETag", "\"a\""}, {"content-range", "bytes 0-1/2"}, {"etag", "\"b\""}, {"X-Empty", ""}};
  const struct {
    const char* name;
    const char* value;  // nullptr: not found
  } cases[] = {
      {"ETag", "\"a\""},  {"etag", "\"a\""},
      {"ETAG", "\"a\""},  {"Content-Range", "bytes 0-1/2"},
      {"x-empty", ""},    {"Content-Length", nullptr},
      {"ETag ", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    // The pointer tells an absent field from an empty one: X-Empty gives a field whose value is
    // empty, Content-Length gives null. The name is not trimmed, so "ETag " finds nothing.
    const Header* h = FindHeader(headers, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(h, nullptr) << c.name;
    } else {
      ASSERT_NE(h, nullptr) << c.name;
      EXPECT_EQ(h->value, c.value) << c.name;
    }
  }
  EXPECT_EQ(FindHeader({}, "ETag"), nullptr);
}

}  // namespace
}  // namespace tarn::http
