// Raw sockets: the faults here (a length that lies, a stall, a trickle) are what a library
// server will not do, and a large body must stream from a pattern instead of a string.
#include "support/file_host.h"

#include <strings.h>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "platform/http/client.h"
#include "support/server_loop.h"
#include "support/stand_in.h"

namespace tarn::testing {
namespace {

// Not a power of two, so a piece written at the wrong offset shows.
constexpr std::size_t kPeriod = (1u << 20) + 7;
constexpr std::size_t kMaxSend = 1u << 20;

const std::string& Pattern() {
  static const std::string pattern = [] {
    std::string p(kPeriod + kMaxSend, '\0');  // room to send kMaxSend from any offset
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::uint32_t x = static_cast<std::uint32_t>(i % kPeriod) * 2654435761u;
      p[i] = static_cast<char>(x >> 24);
    }
    return p;
  }();
  return pattern;
}

}  // namespace

struct FileHost::Impl {
  mutable std::mutex mu;
  std::map<std::string, FileReply> routes;
  std::map<std::string, int> dropped;  // answers cut at drop_at so far, per path
  std::map<std::string, int> busied;   // ranged GETs answered busy_status so far, per path
  std::condition_variable held_cv;
  int held = 0;           // answers waiting at their hold_at
  bool released = false;  // Release was called: holds are let go
  std::vector<RecordedRequest> records;
  bool stopping = false;         // for the holds, which wait on held_cv
  ServerLoop loop{"file host"};  // last: its threads go before the rest of Impl

  void Start() {
    Pattern();
    loop.Start([this](int fd, std::size_t) { Serve(fd); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      held_cv.notify_all();
    }
    loop.Stop();
  }

  bool SendAll(int fd, std::string_view data) { return loop.SendAll(fd, data); }

  // Body bytes [from, to) of the pattern, framed as a chunk when chunked.
  bool SendBody(int fd, std::int64_t from, std::int64_t to, bool chunked, std::uint32_t seed) {
    if (chunked && to > from) {
      char size[32];
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(to - from));
      if (!SendAll(fd, size)) return false;
    }
    const std::string& p = Pattern();
    for (std::int64_t off = from; off < to;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - off, kMaxSend));
      const auto at = static_cast<std::size_t>((off + static_cast<std::int64_t>(seed)) %
                                               static_cast<std::int64_t>(kPeriod));
      if (!SendAll(fd, std::string_view(p).substr(at, n))) {
        return false;
      }
      off += static_cast<std::int64_t>(n);
    }
    return !chunked || to == from || SendAll(fd, "\r\n");
  }

  // A header's value, none when absent: an If-Range left out is not one sent empty.
  static std::optional<std::string> FieldOf(const RecordedRequest& req, std::string_view name) {
    for (const auto& [k, v] : req.headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }

  // The first byte a ranged GET asks for, when the reply serves it; -1 for the whole file.
  static std::int64_t RangeStart(const FileReply& r, const RecordedRequest& req) {
    const std::string range = FieldOf(req, "Range").value_or("");
    if (!r.ranges || r.ignore_ranges || !range.starts_with("bytes=") || !range.ends_with("-")) {
      return -1;
    }
    const std::string digits = range.substr(6, range.size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    const std::string validator = r.etag.empty() ? r.last_modified : r.etag;
    if (const auto if_range = FieldOf(req, "If-Range");
        if_range && (*if_range != validator || validator.starts_with("W/"))) {
      return -1;  // the file changed: the whole of it
    }
    return std::stoll(digits);
  }

  // Waits at a hold until the host stops or Release; false when stopping.
  bool Hold() {
    std::unique_lock lock(mu);
    ++held;
    held_cv.notify_all();
    held_cv.wait(lock, [&] { return released || stopping; });
    return !stopping;
  }

  // An answer of `status` with its reason phrase for a body, `fields` (each line ending in
  // CRLF) among its headers.
  bool SendStatus(int fd, int status, const std::string& fields) {
    const std::string reason(http::ReasonPhrase(status));
    return SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + fields +
                           "Content-Type: text/plain\r\nContent-Length: " +
                           std::to_string(reason.size() + 1) + "\r\n\r\n" + reason + "\n");
  }

  // Plays the reply; false when the connection must close.
  bool Answer(int fd, const FileReply& r, const RecordedRequest& req) {
    bool cut = false;  // this answer is cut at drop_at
    {
      std::lock_guard lock(mu);
      int& done = dropped[req.path];
      if (r.dead_after_drop && r.drop_at >= 0 && r.drops >= 0 && done >= r.drops) return false;
    }
    if (r.status != 200) return SendStatus(fd, r.status, "");
    bool busy = false;  // this ranged GET is one of the first busy_answers
    if (r.busy_status != 0 && FieldOf(req, "Range")) {
      std::lock_guard lock(mu);
      if (int& done = busied[req.path]; done < r.busy_answers) {
        ++done;
        busy = true;
      }
    }
    if (busy) {
      return SendStatus(fd, r.busy_status,
                        r.retry_after.empty() ? "" : "Retry-After: " + r.retry_after + "\r\n");
    }
    std::string head = "HTTP/1.1 200 OK\r\n";
    std::string fields;
    if (r.ranges) fields += "Accept-Ranges: bytes\r\n";
    if (!r.etag.empty()) fields += "ETag: " + r.etag + "\r\n";
    if (!r.last_modified.empty()) fields += "Last-Modified: " + r.last_modified + "\r\n";
    const std::int64_t asked = RangeStart(r, req);
    if (asked >= r.size) {
      return SendStatus(fd, 416,
                        fields + "Content-Range: bytes */" + std::to_string(r.size) + "\r\n");
    }
    std::int64_t from = 0;
    if (asked >= 0) {
      from = std::min(r.size, asked + r.shift_start);
      head = "HTTP/1.1 206 Partial Content\r\n";
      fields += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(r.size - 1) +
                "/" + std::to_string(r.size) + "\r\n";
      if (!r.content_encoding.empty()) fields += "Content-Encoding: " + r.content_encoding + "\r\n";
    }
    head += "Content-Type: application/octet-stream\r\n" + fields;
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      const std::int64_t length = r.declared >= 0 && from == 0 ? r.declared : r.size - from;
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!SendAll(fd, head + "\r\n")) return false;
    std::int64_t end = r.stall_after >= 0 ? std::min(r.stall_after, r.size) : r.size;
    if (r.drop_at > from && r.drop_at < end) {
      std::lock_guard lock(mu);
      int& done = dropped[req.path];
      if (r.drops < 0 || done < r.drops) {
        ++done;
        cut = true;
        end = r.drop_at;
      }
    }
    const std::int64_t piece = r.piece > 0 ? r.piece : end;
    for (std::int64_t off = from; off < end;) {
      std::int64_t next = std::min(end, off + piece);
      if (r.hold_at > off && r.hold_at < next) next = r.hold_at;
      if (!SendBody(fd, off, next, r.chunked, r.seed)) return false;
      off = next;
      if (off == r.hold_at && !Hold()) return false;
      if (r.pause.count() > 0 && off < end && !loop.Sleep(r.pause)) return false;
    }
    if (cut) return false;
    if (r.overrun > 0 && from > 0 && !SendBody(fd, end, end + r.overrun, r.chunked, r.seed)) {
      return false;
    }
    if (r.stall_after >= 0) {
      loop.WaitForStop();
      return false;
    }
    if (r.chunked) return SendAll(fd, "0\r\n\r\n");
    return r.declared < 0 || r.declared == r.size;  // a longer declared length: close early
  }

  void Serve(int fd) {
    std::string buf;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!loop.ReadMore(fd, buf)) return;
      }
      RecordedRequest req;
      req.received = std::chrono::steady_clock::now();
      const std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      const std::size_t eol = head.find("\r\n");
      const std::string line = head.substr(0, eol);
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (std::size_t at = eol; at != std::string::npos && at + 2 < head.size();) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string h =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const std::size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::size_t v = colon + 1;
          while (v < h.size() && h[v] == ' ') ++v;
          req.headers.emplace_back(h.substr(0, colon), h.substr(v));
        }
        at = next;
      }
      FileReply reply{.status = 404};
      {
        std::lock_guard lock(mu);
        records.push_back(req);
        if (auto it = routes.find(req.path); it != routes.end() && req.method == "GET") {
          reply = it->second;
        }
      }
      if (!Answer(fd, reply, req)) return;
    }
  }
};

FileHost::FileHost() : impl_(std::make_unique<Impl>()) {
  impl_->Start();
}

FileHost::~FileHost() {
  impl_->Stop();
}

std::string FileHost::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->loop.port());
}

void FileHost::Serve(std::string path, FileReply reply) {
  std::lock_guard lock(impl_->mu);
  // A new script counts its faults from the start: the drops of an earlier one are spent.
  impl_->dropped.erase(path);
  impl_->busied.erase(path);
  impl_->routes[std::move(path)] = reply;
}

std::vector<RecordedRequest> FileHost::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

bool FileHost::WaitHeld(std::chrono::milliseconds grace) {
  std::unique_lock lock(impl_->mu);
  return impl_->held_cv.wait_for(lock, grace, [&] { return impl_->held > 0; });
}

void FileHost::Release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->held_cv.notify_all();
}

std::string FileHost::Content(std::int64_t size, std::uint32_t seed) {
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  const std::string& p = Pattern();
  for (std::int64_t off = 0; off < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - off, kMaxSend));
    const auto at = static_cast<std::size_t>((off + static_cast<std::int64_t>(seed)) %
                                             static_cast<std::int64_t>(kPeriod));
    out.append(std::string_view(p).substr(at, n));
    off += static_cast<std::int64_t>(n);
  }
  return out;
}

std::string FileHost::RefusingUrl() {
  return "http://127.0.0.1:" + std::to_string(ClosedPort());
}

}  // namespace tarn::testing
