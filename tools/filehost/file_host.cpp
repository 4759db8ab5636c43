// Raw sockets: the faults here (a length that lies, a stall, a trickle, a connection cut at a
// byte) are what a library server will not do, and a large body must stream from a generator
// instead of a string.
#include "filehost/file_host.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "platform/http/client.h"
#include "platform/text/ascii.h"

namespace tarn::filehost {
namespace {

// Not a power of two, so a piece written at the wrong offset shows.
constexpr std::size_t kPeriod = (1u << 20) + 7;
constexpr std::size_t kMaxSend = 1u << 20;
// A generated body (FileReply::fill) goes out through a buffer of this size per connection.
constexpr std::size_t kFillPiece = 256u << 10;
// No request here carries more; a larger one closes the connection. Above what a server passed
// requests to (the sandbox's services) takes, so that it is the one to refuse them.
constexpr std::size_t kMaxRequest = 4u << 20;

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

// The piece a paced body goes out in: about 20 ms of it, so the pace shows early in a body.
std::int64_t PacePiece(std::int64_t rate) {
  return std::clamp<std::int64_t>(rate / 50, 1, 64 << 10);
}

// A header's value, none when absent: an If-Range left out is not one sent empty.
std::optional<std::string> FieldOf(const RecordedRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

// What a GET asks of the file, as this reply serves it.
struct Wanted {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  std::int64_t first = 0;
  std::int64_t end = 0;  // one past the last byte
};

// `if_range`: whether an If-Range that does not match turns the answer into the whole file, as
// a correct host does.
Wanted WantedOf(const FileReply& r, const RecordedRequest& req, bool if_range) {
  const Wanted whole{Wanted::kWhole, 0, r.size};
  const std::optional<std::string> field = FieldOf(req, "Range");
  if (!r.ranges || r.ignore_ranges || !field) return whole;
  std::string_view asked = *field;
  if (!asked.starts_with("bytes=")) return whole;
  asked.remove_prefix(6);
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) {
    return whole;  // not a range, or several: the whole file, as a plain GET
  }
  const std::string_view a = asked.substr(0, dash);
  const std::string_view b = asked.substr(dash + 1);
  const std::optional<std::int64_t> first = text::PlainDecimal(a);
  const std::optional<std::int64_t> last = text::PlainDecimal(b);
  if ((!a.empty() && !first) || (!b.empty() && !last) || (!first && !last) ||
      (first && last && *last < *first)) {
    return whole;  // a range that is not one is ignored
  }
  if (const auto validator = FieldOf(req, "If-Range"); validator && if_range) {
    const bool strong_tag = !r.etag.empty() && !r.etag.starts_with("W/") && *validator == r.etag;
    const bool same_date = !r.last_modified.empty() && *validator == r.last_modified;
    if (!strong_tag && !same_date) return whole;  // the file changed: the whole of it
  }
  if (!first) {  // the last n bytes
    if (*last == 0) return {Wanted::kUnsatisfiable};
    return {Wanted::kPart, std::max<std::int64_t>(0, r.size - *last), r.size};
  }
  if (*first >= r.size) return {Wanted::kUnsatisfiable};
  return {Wanted::kPart, *first, last ? std::min(r.size, *last + 1) : r.size};
}

}  // namespace

struct FileHost::Impl {
  explicit Impl(const FileHostOptions& o)
      : max_connections(o.max_connections), loop("file host", o.port, o.tls) {}

  // One connection's state: its pace and the buffer a generated body goes through.
  struct Connection {
    int fd;
    std::size_t id;
    bool paced = false;
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};
    std::vector<char> buffer{};
  };

  mutable std::mutex mu;
  std::map<std::string, FileReply> routes;
  std::map<std::string, int> dropped;  // answers cut at drop_at so far, per path
  std::map<std::string, int> busied;   // ranged GETs answered busy_status so far, per path
  std::map<std::string, int> faulted;  // ranged GETs a range fault reached so far, per path
  std::map<std::string, int> ranged;   // ranged GETs so far, per path
  std::map<std::string, int> gets;     // GETs so far, per path
  std::map<std::string, int> wholes;   // GETs without Range so far, per path

  int answering = 0;  // file answers being sent now, for the late ones (on held_cv)
  std::atomic<std::int64_t> sent{0};
  Resolver resolver;
  Other other;
  std::function<void(const std::string&)> log;
  std::size_t max_connections;
  std::size_t open = 0;  // connections being served
  std::condition_variable held_cv;
  int held = 0;           // answers waiting at their hold_at
  bool released = false;  // Release was called: holds are let go
  std::vector<RecordedRequest> records;
  bool stopping = false;  // for the holds, which wait on held_cv
  ServerLoop loop;        // last: its threads go before the rest of Impl

  void Start() {
    Pattern();
    loop.Start([this](int fd, std::size_t id) {
      Connection c{.fd = fd, .id = id};
      ServeConnection(c);
    });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      held_cv.notify_all();
    }
    loop.Stop();
  }

  bool SendAll(const Connection& c, std::string_view data) { return loop.SendAll(c.fd, data); }

  // Waits until n more body bytes may go on this connection at `rate` bytes a second: a
  // token bucket that holds one piece, so an idle connection gains no burst beyond it.
  bool Pace(Connection& c, std::int64_t rate, std::int64_t n) {
    if (rate <= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto cap = static_cast<double>(PacePiece(rate));
    if (!c.paced) {
      c.paced = true;
      c.tokens = cap;
      c.last = now;
    }
    const double elapsed = std::chrono::duration<double>(now - c.last).count();
    c.tokens =
        std::min(cap, c.tokens + elapsed * static_cast<double>(rate)) - static_cast<double>(n);
    c.last = now;
    if (c.tokens >= 0) return true;
    // The time slept is credited at the next refill, so oversleeping does not slow the pace.
    return loop.Sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(-c.tokens / static_cast<double>(rate))));
  }

  // Body bytes [from, to) of the file, framed as a chunk when chunked.
  bool SendBody(Connection& c, const FileReply& r, std::int64_t from, std::int64_t to) {
    if (r.chunked && to > from) {
      char size[32];
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(to - from));
      if (!SendAll(c, size)) return false;
    }
    std::int64_t most = r.fill ? kFillPiece : kMaxSend;
    if (r.pace > 0) most = std::min(most, PacePiece(r.pace));
    const std::string& p = Pattern();
    for (std::int64_t off = from; off < to;) {
      const auto n = static_cast<std::size_t>(std::min(to - off, most));
      if (!Pace(c, r.pace, static_cast<std::int64_t>(n))) return false;
      std::string_view bytes;
      if (r.fill) {
        c.buffer.resize(std::max(c.buffer.size(), n));
        r.fill(off, c.buffer.data(), n);
        bytes = std::string_view(c.buffer.data(), n);
      } else {
        const auto at = static_cast<std::size_t>((off + static_cast<std::int64_t>(r.seed)) %
                                                 static_cast<std::int64_t>(kPeriod));
        bytes = std::string_view(p).substr(at, n);
      }
      if (!SendAll(c, bytes)) return false;
      sent += static_cast<std::int64_t>(n);
      off += static_cast<std::int64_t>(n);
    }
    return !r.chunked || to == from || SendAll(c, "\r\n");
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
  bool SendStatus(const Connection& c, int status, const std::string& fields, bool head) {
    const std::string reason(http::ReasonPhrase(status));
    return SendAll(
        c, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + fields +
               "Content-Type: text/plain\r\nContent-Length: " + std::to_string(reason.size() + 1) +
               "\r\n\r\n" + (head ? "" : reason + "\n"));
  }

  // Plays the reply, setting the status it answered; false when the connection must close.
  bool Answer(Connection& c, const FileReply& r, const RecordedRequest& req, int& status) {
    const bool head = req.method == "HEAD";
    status = r.status;
    {
      std::lock_guard lock(mu);
      int& done = dropped[req.path];
      if (r.dead_after_drop && r.drop_at >= 0 && r.drops >= 0 && done >= r.drops) {
        status = 0;
        return false;
      }
    }
    if (r.status != 200) return SendStatus(c, r.status, "", head);
    const bool is_ranged = FieldOf(req, "Range").has_value();
    FileReply faulty = r;
    bool busy = false;     // this ranged GET is one of the first busy_answers
    bool if_range = true;  // an If-Range that does not match gets the whole file
    {
      std::lock_guard lock(mu);
      const int nth = is_ranged ? ++ranged[req.path] : 0;  // counted from 1
      // GETs before this one: what decides which change the file has gone through.
      const int before = gets[req.path]++;
      const int wholes_before = is_ranged ? wholes[req.path] : wholes[req.path]++;
      for (const FileReply::Change& change : r.changes) {
        if ((change.wholes ? wholes_before : before) < change.at) continue;
        faulty.etag = change.etag;
        faulty.seed = change.seed;
        faulty.size = change.size >= 0 ? change.size : r.size;
        if_range = r.change_honours_if_range;
      }
      if (r.slow_answer > 0 && nth == r.slow_answer) faulty.pace = r.slow_pace;
      if (r.busy_status != 0 && is_ranged) {
        if (int& done = busied[req.path]; r.busy_answers < 0 || done < r.busy_answers) {
          ++done;
          busy = true;
        }
      }
      // The range faults of a reply with `range_faults` reach only its first so many ranged
      // GETs.
      const bool any_fault = r.ignore_ranges || r.shift_start != 0 || !r.content_encoding.empty() ||
                             r.multipart || r.wrong_total != 0 || r.unsatisfiable || r.late;
      if (is_ranged && any_fault && !busy && r.range_faults >= 0) {
        if (int& done = faulted[req.path]; done < r.range_faults) {
          ++done;
        } else {
          faulty.ignore_ranges = faulty.multipart = faulty.unsatisfiable = faulty.late = false;
          faulty.shift_start = faulty.wrong_total = 0;
          faulty.content_encoding.clear();
        }
      }
    }
    if (busy) {
      status = r.busy_status;
      return SendStatus(c, r.busy_status,
                        (r.retry_after.empty() ? "" : "Retry-After: " + r.retry_after + "\r\n") +
                            (r.location.empty() ? "" : "Location: " + r.location + "\r\n"),
                        head);
    }
    // Counted while it is sent, so that a late answer can wait for every other to end.
    {
      std::unique_lock lock(mu);
      if (faulty.late && is_ranged) {
        held_cv.wait(lock, [&] { return answering == 0 || stopping; });
        if (stopping) return false;
      }
      ++answering;
    }
    struct Done {
      Impl* impl;
      ~Done() {
        std::lock_guard lock(impl->mu);
        --impl->answering;
        impl->held_cv.notify_all();
      }
    } done{this};
    return AnswerFile(c, faulty, req, head, if_range, status);
  }

  bool AnswerFile(Connection& c, const FileReply& r, const RecordedRequest& req, bool head,
                  bool if_range, int& status) {
    std::string head_line = "HTTP/1.1 200 OK\r\n";
    std::string fields;
    if (r.ranges) fields += "Accept-Ranges: bytes\r\n";
    if (!r.etag.empty()) fields += "ETag: " + r.etag + "\r\n";
    if (!r.last_modified.empty()) fields += "Last-Modified: " + r.last_modified + "\r\n";
    const Wanted wanted = WantedOf(r, req, if_range);
    if (wanted.kind == Wanted::kUnsatisfiable ||
        (wanted.kind == Wanted::kPart && r.unsatisfiable)) {
      status = 416;
      return SendStatus(c, 416,
                        fields + "Content-Range: bytes */" + std::to_string(r.size) + "\r\n", head);
    }
    std::int64_t from = 0;
    std::int64_t end = r.size;  // one past the last byte of this answer
    std::string content_type = r.content_type;
    // A multipart answer's one part: its head before the bytes, its boundary after.
    std::string part_head, part_tail;
    if (wanted.kind == Wanted::kPart) {
      end = wanted.end;
      from = std::min(end, wanted.first + r.shift_start);
      status = 206;
      head_line = "HTTP/1.1 206 Partial Content\r\n";
      const std::string range = "bytes " + std::to_string(from) + "-" + std::to_string(end - 1) +
                                "/" + std::to_string(r.size + r.wrong_total);
      if (r.multipart) {
        constexpr std::string_view kBoundary = "tarn-file-host-boundary";
        content_type = "multipart/byteranges; boundary=" + std::string(kBoundary);
        part_head = "--" + std::string(kBoundary) + "\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Range: " + range + "\r\n\r\n";
        part_tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
      } else {
        fields += "Content-Range: " + range + "\r\n";
      }
      if (!r.content_encoding.empty()) fields += "Content-Encoding: " + r.content_encoding + "\r\n";
    }
    std::string message = head_line + "Content-Type: " + content_type + "\r\n" + fields;
    if (r.chunked) {
      message += "Transfer-Encoding: chunked\r\n";
    } else {
      const std::int64_t length = r.declared >= 0 && from == 0 ? r.declared : end - from;
      message +=
          "Content-Length: " +
          std::to_string(length + static_cast<std::int64_t>(part_head.size() + part_tail.size())) +
          "\r\n";
    }
    if (!SendAll(c, message + "\r\n")) return false;
    if (head) return true;
    if (!part_head.empty() && !SendAll(c, part_head)) return false;
    std::int64_t stop = r.stall_after >= 0 ? std::min(r.stall_after, end) : end;
    if (r.halve_ranges && status == 206) {
      const std::int64_t half = from + (end - from) / 2;
      if (!SendBody(c, r, from, half)) return false;
      return false;
    }
    bool cut = false;  // this answer is cut at drop_at
    if (r.drop_at > from && r.drop_at < stop) {
      std::lock_guard lock(mu);
      int& done = dropped[req.path];
      if (r.drops < 0 || done < r.drops) {
        ++done;
        cut = true;
        stop = r.drop_at;
      }
    }
    const std::int64_t piece = r.piece > 0 ? r.piece : stop;
    for (std::int64_t off = from; off < stop;) {
      std::int64_t next = std::min(stop, off + piece);
      if (r.hold_at > off && r.hold_at < next) next = r.hold_at;
      if (!SendBody(c, r, off, next)) return false;
      off = next;
      if (off == r.hold_at && !Hold()) return false;
      if (r.pause.count() > 0 && off < stop && !loop.Sleep(r.pause)) return false;
    }
    if (cut) return false;
    if (r.overrun > 0 && status == 206 && !SendBody(c, r, stop, stop + r.overrun)) return false;
    if (!part_tail.empty() && !SendAll(c, part_tail)) return false;
    if (r.stall_after >= 0) {
      loop.WaitForStop();
      return false;
    }
    if (r.chunked) return SendAll(c, "0\r\n\r\n");
    return r.declared < 0 || r.declared == r.size;  // a longer declared length: close early
  }

  // Reads one request from the connection; false when it closed or sent what is no request.
  bool Read(Connection& c, std::string& buf, RecordedRequest& req) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxRequest || !loop.ReadMore(c.fd, buf)) return false;
    }
    req.received = std::chrono::steady_clock::now();
    req.connection = c.id;
    const std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    const std::size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return false;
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
    req.has_body_header = req.HasHeader("Content-Length") || req.HasHeader("Transfer-Encoding");
    if (req.has_body_header && ::strcasecmp(req.Header("Expect").c_str(), "100-continue") == 0 &&
        !loop.SendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    if (req.HasHeader("Transfer-Encoding")) return ReadChunked(c, buf, req.body);
    if (const auto length = FieldOf(req, "Content-Length")) {
      const std::optional<std::int64_t> n = text::PlainDecimal(*length);
      if (!n || static_cast<std::size_t>(*n) > kMaxRequest) return false;
      while (buf.size() < static_cast<std::size_t>(*n)) {
        if (!loop.ReadMore(c.fd, buf)) return false;
      }
      req.body = buf.substr(0, static_cast<std::size_t>(*n));
      buf.erase(0, static_cast<std::size_t>(*n));
    }
    return true;
  }

  // A chunked request body into body; false when the connection closed first or it is too
  // large.
  bool ReadChunked(Connection& c, std::string& buf, std::string& body) {
    auto line = [&](std::string& out) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (buf.size() > kMaxRequest || !loop.ReadMore(c.fd, buf)) return false;
      }
      out = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      return true;
    };
    for (std::string size_line;;) {
      if (!line(size_line)) return false;
      std::size_t size = 0;
      const auto [end, ec] =
          std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
      if (ec != std::errc() || end == size_line.data() || body.size() + size > kMaxRequest) {
        return false;
      }
      if (size == 0) {
        for (std::string trailer;;) {  // up to the empty line that ends the trailers
          if (!line(trailer)) return false;
          if (trailer.empty()) return true;
        }
      }
      while (buf.size() < size + 2) {
        if (!loop.ReadMore(c.fd, buf)) return false;
      }
      body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  }

  void Note(const RecordedRequest& req, int status) {
    if (!log) return;
    log(req.method + " " + req.path + " -> " +
        (status == 0 ? std::string("closed unanswered") : std::to_string(status)));
  }

  void ServeConnection(Connection& c) {
    bool over = false;  // past the cap on open connections
    {
      std::lock_guard lock(mu);
      ++open;
      over = max_connections != 0 && open > max_connections;
    }
    struct Leave {
      Impl* impl;
      ~Leave() {
        std::lock_guard lock(impl->mu);
        --impl->open;
      }
    } leave{this};
    std::string buf;
    for (;;) {
      RecordedRequest req;
      const bool read = Read(c, buf, req);
      if (!req.method.empty()) {
        std::lock_guard lock(mu);
        records.push_back(req);
        held_cv.notify_all();
      }
      if (!read) return;
      if (over) {
        Note(req, 503);
        SendAll(
            c,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      std::optional<FileReply> reply;
      Resolver resolve;
      Other answer_other;
      {
        std::lock_guard lock(mu);
        if (auto it = routes.find(req.path);
            it != routes.end() && (req.method == "GET" || req.method == "HEAD")) {
          reply = it->second;
        }
        resolve = resolver;
        answer_other = other;
      }
      if (!reply && resolve) reply = resolve(req);
      if (!reply && answer_other) {
        const std::string answer = answer_other(req);
        if (answer.empty() || !SendAll(c, answer)) return;
      } else {
        int status = 0;
        const bool go_on = Answer(c, reply.value_or(FileReply{.status = 404}), req, status);
        Note(req, status);
        if (!go_on) return;
      }
      if (::strcasecmp(req.Header("Connection").c_str(), "close") == 0) return;
    }
  }
};

FileHost::FileHost(FileHostOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->Start();
}

FileHost::~FileHost() {
  impl_->Stop();
}

std::string FileHost::url() const {
  return std::string(impl_->loop.secure() ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->loop.port());
}

int FileHost::port() const {
  return impl_->loop.port();
}

void FileHost::Serve(std::string path, FileReply reply) {
  std::lock_guard lock(impl_->mu);
  // A new script counts its faults from the start: the drops of an earlier one are spent.
  impl_->dropped.erase(path);
  impl_->busied.erase(path);
  impl_->faulted.erase(path);
  impl_->ranged.erase(path);
  impl_->gets.erase(path);
  impl_->wholes.erase(path);
  impl_->routes[std::move(path)] = std::move(reply);
}

void FileHost::Resolve(Resolver resolver) {
  std::lock_guard lock(impl_->mu);
  impl_->resolver = std::move(resolver);
}

void FileHost::Otherwise(Other other) {
  std::lock_guard lock(impl_->mu);
  impl_->other = std::move(other);
}

void FileHost::Log(std::function<void(const std::string&)> log) {
  std::lock_guard lock(impl_->mu);
  impl_->log = std::move(log);
}

void FileHost::SetMaxConnections(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->max_connections = n;
}

std::vector<RecordedRequest> FileHost::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::int64_t FileHost::sent() const {
  return impl_->sent;
}

bool FileHost::WaitRequests(std::size_t n, std::chrono::milliseconds grace) {
  std::unique_lock lock(impl_->mu);
  return impl_->held_cv.wait_for(lock, grace, [&] { return impl_->records.size() >= n; });
}

bool FileHost::WaitHeld(std::chrono::milliseconds grace) {
  return WaitHeld(1, grace);
}

bool FileHost::WaitHeld(int n, std::chrono::milliseconds grace) {
  std::unique_lock lock(impl_->mu);
  return impl_->held_cv.wait_for(lock, grace, [&] { return impl_->held >= n; });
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

}  // namespace tarn::filehost
