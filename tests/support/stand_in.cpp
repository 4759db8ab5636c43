// A small HTTP/1.1 server on raw sockets: a library server cannot cut a body short, stall it or
// close without answering on demand, and these faults are what the client tests are about.
// The sockets and threads are ServerLoop's.
#include "support/stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/http/client.h"
#include "filehost/server_loop.h"

namespace tarn::testing {
namespace {

using filehost::ServerLoop;
using Handler = std::function<Reply(const RecordedRequest&)>;

// Limits how much Serve gathers while no blank line has ended the head; it is tested before each
// read, so the last read may pass it.
constexpr std::size_t kMaxHead = 1 << 20;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 may be.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Clients ignore the phrase; the standard one keeps traces readable.
std::string_view Phrase(int status) {
  const std::string_view phrase = http::ReasonPhrase(status);
  return phrase.empty() ? "Status" : phrase;
}

// These answers carry no body by the rules of HTTP, so Answer adds neither a body nor framing
// headers for them.
bool NoBodyStatus(int status) {
  return status < 200 || status == 204 || status == 304;
}

std::string Chunked(std::string_view body) {
  // At least two chunks when there is anything, so readers meet a chunk boundary.
  std::string out;
  // A body of 10 bytes gives a piece of 6, so chunks of 6 and 4; one of 40000 hits the cap and
  // goes as 16384, 16384 and 7232. An empty body skips the loop and is the final chunk alone.
  const std::size_t piece =
      std::max<std::size_t>(1, std::min<std::size_t>(body.size() / 2 + 1, 16384));
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::size_t n = std::min(piece, body.size() - i);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body.substr(i, n));
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace

// State shared by the connection threads and the test's own thread. mu guards stopping, routes and
// records; cv is signalled after each new record and at stop.
struct StandIn::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;  // for WaitForRequests and a streamed answer
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> records;
  ServerLoop loop{"stand-in"};  // last: its threads go before the rest of Impl

  void Start() {
    loop.Start([this](int fd, std::size_t connection) { Serve(fd, connection); });
  }

  void Stop() {
    {
      // Set under mu so that a waiter cannot test the flag, miss the notification and then sleep
      // on. It comes before loop.Stop so that Pour calls its source no more.
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    loop.Stop();
  }

  bool ReadMore(int fd, std::string& buf) { return loop.ReadMore(fd, buf); }
  bool SendAll(int fd, std::string_view data) { return loop.SendAll(fd, data); }

  // Reads a chunked body from buf (reading more as needed); false on a broken one.
  bool ReadChunked(int fd, std::string& buf, std::string& body) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf)) return false;
      }
      // strtoull stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x=1" gives 26.
      const std::size_t size = std::strtoull(buf.substr(0, eol).c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        while ((eol = buf.find("\r\n")) != 0) {
          // npos is not 0 either, so the loop is also entered when no full line is there yet, and
          // reads on. An empty line shows as a match at 0.
          if (eol == std::string::npos) {
            if (!ReadMore(fd, buf)) return false;
            continue;
          }
          buf.erase(0, eol + 2);
        }
        buf.erase(0, 2);
        return true;
      }
      // The 2 is the line break after the data. Waiting for it too lets the erase below leave buf
      // exactly at the next size line.
      while (buf.size() < size + 2) {
        if (!ReadMore(fd, buf)) return false;
      }
      body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  }

  // Parses the head; false when it is not HTTP.
  static bool ParseHead(std::string_view head, RecordedRequest& req, std::string& version) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    // The target lies between the first and last space, so both must exist and differ. In "GET /a
    // HTTP/1.1" they are at 3 and 6, which gives "/a".
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    version = line.substr(sp2 + 1);
    std::string_view target = req.target;
    if (const std::size_t scheme = target.find("://");
        scheme != std::string_view::npos && target.front() != '/') {
      const std::size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string_view::npos) req.query = target.substr(q + 1);

    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t eol = rest.find("\r\n");
      const std::string_view h = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
      const std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) return false;
      // Headers keep their order, spelling and repeats; only the blanks around the value go.
      req.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(Trim(h.substr(colon + 1))));
    }
    return true;
  }

  // Records the request before its handler runs, so a waiting test sees it even if the answer is
  // delayed or no route exists. The match is on exact method and path, without the query; HEAD
  // does not fall back to GET. The handler is copied out so that it runs without mu and may itself
  // call On or requests.
  Handler Route(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      records.push_back(req);
      const auto it = routes.find({req.method, req.path});
      if (it != routes.end()) handler = it->second;
    }
    cv.notify_all();
    return handler;
  }

  void Serve(int fd, std::size_t connection) {
    // Lives across requests: bytes that arrive beyond one request stay here as the start of the
    // next.
    std::string buf;
    for (bool keep_alive = true; keep_alive;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead || !ReadMore(fd, buf)) return;
        // Not HTTP at all (a TLS hello, say): answer as a plain server would, at once.
        if (buf[0] < 'A' || buf[0] > 'Z') {
          SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          return;
        }
      }
      RecordedRequest req;
      std::string version;
      if (!ParseHead(std::string_view(buf).substr(0, head_end), req, version)) {
        SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      buf.erase(0, head_end + 4);
      req.connection = connection;
      req.received = std::chrono::steady_clock::now();
      // Tells a request that declares an empty body from one that declares none; req.body is empty
      // in both.
      req.has_body_header = req.HasHeader("Content-Length") || req.HasHeader("Transfer-Encoding");
      const std::string connection_header = req.Header("Connection");
      // HTTP/1.1 keeps the connection unless told to close; any other version closes unless asked
      // to keep it.
      keep_alive = version == "HTTP/1.1" ? !EqualsIgnoreCase(connection_header, "close")
                                         : EqualsIgnoreCase(connection_header, "keep-alive");
      // Such a client may hold its body back until this arrives, so it must go out before the body
      // is read.
      if (EqualsIgnoreCase(req.Header("Expect"), "100-continue")) {
        SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (EqualsIgnoreCase(req.Header("Transfer-Encoding"), "chunked")) {
        if (!ReadChunked(fd, buf, req.body)) return;
      } else if (req.HasHeader("Content-Length")) {
        const std::size_t n = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
        while (buf.size() < n) {
          // A request whose body never arrives in full ends here, before Route, and so is not
          // recorded.
          if (!ReadMore(fd, buf)) return;
        }
        req.body = buf.substr(0, n);
        buf.erase(0, n);
      }

      const Handler handler = Route(req);
      Reply reply;
      if (!handler) {
        reply.status = 404;
        reply.content_type.clear();
      } else {
        try {
          // An exception that left the thread would end the whole test program, so it becomes a
          // 500 with its message.
          reply = handler(req);
        } catch (const std::exception& e) {
          reply = Reply{500, std::string("stand-in handler threw: ") + e.what(), "text/plain"};
        }
      }
      // Comes before every kind of answer, so a raw reply or a close without answer is delayed
      // too.
      if (reply.delay.count() > 0 && !loop.Sleep(reply.delay)) return;
      if (!Answer(fd, req, reply, keep_alive)) return;
    }
  }

  // Sends the reply or plays its fault; false when the connection must close.
  bool Answer(int fd, const RecordedRequest& req, const Reply& reply, bool keep_alive) {
    using Fault = Reply::Fault;
    // The order of these tests decides when a reply sets several things: closing beats raw, raw
    // beats the hang, and a stream beats the body faults and midway below.
    if (reply.fault == Fault::CloseWithoutAnswer) return false;
    if (!reply.raw.empty()) {
      SendAll(fd, reply.raw);
      return false;
    }
    if (reply.fault == Fault::HangBeforeHeaders) {
      loop.WaitForStop();
      return false;
    }
    if (reply.stream) return Pour(fd, reply);
    // A HEAD answer carries the framing headers of the body it leaves out.
    const bool status_has_body = !NoBodyStatus(reply.status);
    const bool send_body = status_has_body && req.method != "HEAD";
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(Phrase(reply.status)) + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    std::string wire_body;
    if (status_has_body) {
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
        if (send_body) wire_body = Chunked(reply.body);
      } else {
        // With 100 declared for a body of 10, the client is left waiting for 90 bytes until the
        // connection closes. A chunked reply ignores the declared length here, whereas Pour puts
        // it first.
        head +=
            "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) +
            "\r\n";
        if (send_body) wire_body = reply.body;
      }
    }
    // A declared length that is not the body's leaves the connection unusable after it.
    if (reply.declared_length) keep_alive = false;
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";

    if (reply.fault == Fault::CutBodyShort || reply.fault == Fault::StallBody) {
      // Half of the bytes on the wire, chunk framing included. A chunked body of 10 takes 25
      // bytes, so 12 go out: the first chunk of 6 whole, then the "4" of the next size line.
      if (!SendAll(fd, head + wire_body.substr(0, wire_body.size() / 2))) return false;
      if (reply.fault == Fault::StallBody) loop.WaitForStop();
      return false;
    }
    if (reply.midway && send_body) {
      const std::string_view body = wire_body;
      if (!SendAll(fd, head) || !SendAll(fd, body.substr(0, body.size() / 2))) return false;
      // Runs on this connection's thread without mu, once the first half has been handed to the
      // socket; a body of 11 is split 5 and 6.
      reply.midway();
      return SendAll(fd, body.substr(body.size() / 2)) && keep_alive;
    }
    // SendAll stands first so that the answer goes out even when the connection is to close.
    return SendAll(fd, head + wire_body) && keep_alive;
  }

  // Sends a streamed answer until its source ends, the client goes away or the server stops;
  // the connection closes after it.
  bool Pour(int fd, const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(Phrase(reply.status)) + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // With neither a length nor chunks, the closing of the connection is what marks the end of the
    // body.
    if (reply.declared_length) {
      head += "Content-Length: " + std::to_string(*reply.declared_length) + "\r\n";
    } else if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!SendAll(fd, head)) return false;
    const bool chunked = reply.chunked && !reply.declared_length;
    std::function<std::string()> source = reply.stream;
    char size[32];
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) return false;
      }
      const std::string piece = source();
      // An empty piece means the end, so a source with nothing to give yet must wait rather than
      // return one. As a chunk it would read as the final one anyway.
      if (piece.empty()) break;
      if (chunked) {
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!SendAll(fd, size) || !SendAll(fd, piece) || !SendAll(fd, "\r\n")) return false;
      } else if (!SendAll(fd, piece)) {
        return false;
      }
    }
    // Reached only when the source ended by itself. The early returns leave the final chunk out,
    // so the client can tell that the body was cut.
    if (chunked) SendAll(fd, "0\r\n\r\n");
    return false;
  }
};

StandIn::StandIn() : impl_(std::make_unique<Impl>()) {
  // Connections are served from here on; a request that arrives before its route is added gets a
  // 404.
  impl_->Start();
}

StandIn::~StandIn() {
  impl_->Stop();
}

int StandIn::port() const {
  return impl_->loop.port();
}

std::string StandIn::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->loop.port());
}

void StandIn::On(std::string method, std::string path, Reply reply) {
  // Each request gets its own copy of the reply, so state that a stream holds by value starts
  // afresh every time.
  On(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void StandIn::On(std::string method, std::string path,
                 std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier handler for the same pair; a request that already copied the old one
  // finishes with it.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> StandIn::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<RecordedRequest> StandIn::requests(std::string_view method,
                                               std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void StandIn::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

bool StandIn::WaitForRequests(std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  // There is no time limit: only enough records or a stop ends the wait. The count is of records
  // held now, so ClearRequests sets it back to zero.
  impl_->cv.wait(lock, [&] { return impl_->records.size() >= n || impl_->stopping; });
  return impl_->records.size() >= n;
}

std::size_t StandIn::connections() const {
  // Can differ from the number of requests, as one connection kept alive may carry several.
  return impl_->loop.accepted();
}

}  // namespace tarn::testing
