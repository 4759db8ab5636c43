/*
 * Reads HTTP/1.x requests off a socket and answers each through the Router base. The loop hands
 * each connection to Serve, which gathers bytes in one buffer, has ParseHead split the head into a
 * RecordedRequest, has ReadBody fill in the body, then passes the result to Dispatch and plays the
 * reply. The buffer outlives a request, so each step must erase just the bytes it used: what is
 * left belongs to the body or to the next request.
 */
#include "services/server.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/text/ascii.h"

namespace tarn::services {
namespace {

// Tested before each read, so the buffer can pass this by what one read adds.
constexpr std::size_t kMaxHead = 1 << 20;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the head; false when it is not HTTP.
bool ParseHead(std::string_view head, RecordedRequest& req, std::string& version) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  // Needs two separate spaces: "GET /a" fails, since the first space is also the last.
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
  // The head comes without its closing blank line, so the last header has no line break after it
  // and ends the loop.
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view h = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(Trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

Server::Server(ServerOptions options)
    : Router(options.max_body), loop_(options.name, options.port, std::move(options.tls)) {
  // Started in the body, once the Router base and loop_ exist, because Serve uses both.
  loop_.Start([this](int fd, std::size_t connection) { Serve(fd, connection); });
}

Server::~Server() {
  // Waiters are woken first, then the loop is stopped while the members Serve uses are still
  // alive.
  StopWaiting();
  loop_.Stop();
}

std::string Server::url() const {
  return std::string(loop_.secure() ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(loop_.port());
}

// The body after the head, chunked or of a declared length, into req.body; false when the
// connection ended first. Of a body past max_body, the bytes after the first one too many are
// read and dropped: the router sees enough to refuse it, and a large body is never held.
bool Server::ReadBody(int fd, std::string& buf, RecordedRequest& req) {
  const std::size_t keep = max_body() == 0 ? std::string::npos : max_body() + 1;
  // Moves n bytes out of buf but stores only what fits under keep. With max_body 10, keep is 11:
  // if the body holds 8 and n is 5, 3 are stored and 5 erased.
  auto take = [&](std::size_t n) {
    req.body.append(buf, 0, std::min(n, keep - std::min(keep, req.body.size())));
    buf.erase(0, n);
  };
  if (text::EqualsIgnoreCase(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!loop_.ReadMore(fd, buf)) return false;
      }
      // Parsing stops at the first character that is not a hex digit, so "1a;x" gives 26.
      const std::size_t size = std::strtoull(buf.substr(0, eol).c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        while ((eol = buf.find("\r\n")) != 0) {
          if (eol == std::string::npos) {
            if (!loop_.ReadMore(fd, buf)) return false;
            continue;
          }
          buf.erase(0, eol + 2);
        }
        buf.erase(0, 2);
        return true;
      }
      // The 2 is the line break that closes the chunk's data.
      while (buf.size() < size + 2) {
        if (!loop_.ReadMore(fd, buf)) return false;
      }
      take(size);
      buf.erase(0, 2);
    }
  }
  if (!req.HasHeader("Content-Length")) return true;
  std::size_t left = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
  while (left > 0) {
    if (buf.empty() && !loop_.ReadMore(fd, buf)) return false;
    // Never takes more than the declared length, so bytes of a following request stay in buf.
    const std::size_t n = std::min(left, buf.size());
    take(n);
    left -= n;
  }
  return true;
}

void Server::Serve(int fd, std::size_t connection) {
  std::string buf;
  for (bool keep_alive = true; keep_alive;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !loop_.ReadMore(fd, buf)) return;
      // Not HTTP at all (a TLS hello, say): answer as a plain server would, at once.
      if (buf[0] < 'A' || buf[0] > 'Z') {
        loop_.SendAll(fd, kBadRequest);
        return;
      }
    }
    RecordedRequest req;
    std::string version;
    if (!ParseHead(std::string_view(buf).substr(0, head_end), req, version)) {
      loop_.SendAll(fd, kBadRequest);
      return;
    }
    // Only after ParseHead, which reads through a view into buf. The 4 is the blank line's
    // "\r\n\r\n".
    buf.erase(0, head_end + 4);
    req.connection = connection;
    req.received = std::chrono::steady_clock::now();
    req.has_body_header = req.HasHeader("Content-Length") || req.HasHeader("Transfer-Encoding");
    const std::string connection_header = req.Header("Connection");
    // HTTP/1.1 stays open unless told "close"; other versions close unless told "keep-alive".
    keep_alive = version == "HTTP/1.1" ? !text::EqualsIgnoreCase(connection_header, "close")
                                       : text::EqualsIgnoreCase(connection_header, "keep-alive");
    // Must precede ReadBody: the client may hold its body back until this arrives.
    if (text::EqualsIgnoreCase(req.Header("Expect"), "100-continue")) {
      loop_.SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!ReadBody(fd, buf, req)) return;
    // Dispatch is an argument, so it finishes before Play begins.
    if (!Play(loop_, fd, req, Dispatch(req), keep_alive)) return;
  }
}

}  // namespace tarn::services
