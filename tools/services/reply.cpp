// Raw bytes on purpose: a library server cannot cut a body short, stall it or close without
// answering on demand, and these faults are what the client tests are about.
#include "services/reply.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/http/client.h"

namespace tarn::services {
namespace {

// Clients ignore the phrase; the standard one keeps traces readable.
std::string_view Phrase(int status) {
  const std::string_view phrase = http::ReasonPhrase(status);
  return phrase.empty() ? "Status" : phrase;
}

bool NoBodyStatus(int status) {
  return status < 200 || status == 204 || status == 304;
}

std::string ChunkSize(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size;
}

std::string Chunked(std::string_view body) {
  // At least two chunks when there is anything, so readers meet a chunk boundary.
  std::string out;
  const std::size_t piece =
      std::max<std::size_t>(1, std::min<std::size_t>(body.size() / 2 + 1, 16384));
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::size_t n = std::min(piece, body.size() - i);
    out += ChunkSize(n);
    out.append(body.substr(i, n));
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

// The status line, Content-Type and the reply's own fields.
std::string HeadStart(const Reply& reply) {
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Phrase(reply.status)) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  return head;
}

struct Wire {
  std::string head;
  std::string chunks;  // the body framed in chunks, when the reply is chunked
  bool has_body;       // false for a HEAD and for a status without a body
  bool keep_alive;
};

// The body as it goes on the wire: the reply's own, unless it is framed in chunks. Not copied,
// since a catalogue answer may be tens of MB.
std::string_view BodyOf(const Wire& wire, const Reply& reply) {
  if (!wire.has_body) return {};
  return reply.chunked ? std::string_view(wire.chunks) : std::string_view(reply.body);
}

// The head and a part of the body in one piece: one send, so the body never waits behind the
// acknowledgement of a head sent alone.
std::string Joined(std::string_view head, std::string_view body) {
  std::string out;
  out.reserve(head.size() + body.size());
  out.append(head).append(body);
  return out;
}

// A HEAD answer carries the framing headers of the body it leaves out.
Wire WireOf(const Reply& reply, const RecordedRequest& req, bool keep_alive) {
  const bool status_has_body = !NoBodyStatus(reply.status);
  const bool send_body = status_has_body && req.method != "HEAD";
  Wire wire{HeadStart(reply), "", send_body, keep_alive};
  if (status_has_body) {
    if (reply.chunked) {
      wire.head += "Transfer-Encoding: chunked\r\n";
      if (send_body) wire.chunks = Chunked(reply.body);
    } else {
      wire.head +=
          "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) +
          "\r\n";
    }
  }
  // A declared length that is not the body's leaves the connection unusable after it.
  if (reply.declared_length) wire.keep_alive = false;
  if (!wire.keep_alive) wire.head += "Connection: close\r\n";
  wire.head += "\r\n";
  return wire;
}

// Sends a streamed answer until its source ends, the client goes away or the server stops
// (which fails the next send); the connection closes after it.
bool Pour(const filehost::ServerLoop& loop, int fd, const Reply& reply) {
  std::string head = HeadStart(reply);
  if (reply.declared_length) {
    head += "Content-Length: " + std::to_string(*reply.declared_length) + "\r\n";
  } else if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!loop.SendAll(fd, head)) return false;
  const bool chunked = reply.chunked && !reply.declared_length;
  std::function<std::string()> source = reply.stream;
  // A stopping loop fails a wait of no time: the source is not asked for more.
  while (loop.Wait(fd, POLLOUT, 0) >= 0) {
    const std::string piece = source();
    if (piece.empty()) break;
    if (chunked) {
      if (!loop.SendAll(fd, ChunkSize(piece.size())) || !loop.SendAll(fd, piece) ||
          !loop.SendAll(fd, "\r\n")) {
        return false;
      }
    } else if (!loop.SendAll(fd, piece)) {
      return false;
    }
  }
  if (chunked) loop.SendAll(fd, "0\r\n\r\n");
  return false;
}

}  // namespace

std::string AnswerBytes(const Reply& reply, const RecordedRequest& req) {
  const Wire wire = WireOf(reply, req, true);
  return Joined(wire.head, BodyOf(wire, reply));
}

bool Play(const filehost::ServerLoop& loop, int fd, const RecordedRequest& req, const Reply& reply,
          bool keep_alive) {
  using Fault = Reply::Fault;
  if (reply.delay.count() > 0 && !loop.Sleep(reply.delay)) return false;
  if (reply.fault == Fault::CloseWithoutAnswer) return false;
  if (!reply.raw.empty()) {
    loop.SendAll(fd, reply.raw);
    return false;
  }
  if (reply.fault == Fault::HangBeforeHeaders) {
    loop.WaitForStop();
    return false;
  }
  if (reply.stream) return Pour(loop, fd, reply);
  const Wire wire = WireOf(reply, req, keep_alive);
  const std::string_view body = BodyOf(wire, reply);
  if (reply.fault == Fault::CutBodyShort || reply.fault == Fault::StallBody) {
    if (!loop.SendAll(fd, Joined(wire.head, body.substr(0, body.size() / 2)))) return false;
    if (reply.fault == Fault::StallBody) loop.WaitForStop();
    return false;
  }
  if (reply.midway && wire.has_body) {
    if (!loop.SendAll(fd, wire.head) || !loop.SendAll(fd, body.substr(0, body.size() / 2))) {
      return false;
    }
    reply.midway();
    return loop.SendAll(fd, body.substr(body.size() / 2)) && wire.keep_alive;
  }
  return loop.SendAll(fd, Joined(wire.head, body)) && wire.keep_alive;
}

}  // namespace tarn::services
