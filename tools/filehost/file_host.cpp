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

// The one range a Range field asks for, as written: its first byte, its last byte, or both
// ("-n": the last n bytes). None for anything else: another unit, several ranges, or a range
// that is not one.
struct OneRange {
  std::optional<std::int64_t> first, last;
};
std::optional<OneRange> RangeIn(std::string_view asked) {
  if (!asked.starts_with("bytes=")) return std::nullopt;
  asked.remove_prefix(6);
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view a = asked.substr(0, dash);
  const std::string_view b = asked.substr(dash + 1);
  const OneRange r{text::PlainDecimal(a), text::PlainDecimal(b)};
  if ((!a.empty() && !r.first) || (!b.empty() && !r.last) || (!r.first && !r.last) ||
      (r.first && r.last && *r.last < *r.first)) {
    return std::nullopt;
  }
  return r;
}

// The bytes [first, end) a GET with one range asks of a file of `size` bytes.
std::optional<std::pair<std::int64_t, std::int64_t>> SpanAsked(const RecordedRequest& req,
                                                               std::int64_t size) {
  const std::optional<std::string> field = FieldOf(req, "Range");
  const std::optional<OneRange> one = field ? RangeIn(*field) : std::nullopt;
  if (!one) return std::nullopt;
  if (!one->first) return std::make_pair(std::max<std::int64_t>(0, size - *one->last), size);
  return std::make_pair(*one->first, one->last ? std::min(size, *one->last + 1) : size);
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
  // Not a range, several, or a range that is not one: the whole file, as a plain GET.
  const std::optional<OneRange> one = RangeIn(*field);
  if (!one) return whole;
  const std::optional<std::int64_t> first = one->first;
  const std::optional<std::int64_t> last = one->last;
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

// How one answer goes, beyond its reply.
struct How {
  bool if_range = true;  // an If-Range that does not match gets the whole file
  bool coded = false;    // a packed whole answer: Content-Encoding: gzip on its 200
  bool stall = false;    // the head, then nothing until a release, a cut or the stop
};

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
    std::size_t record = 0;  // the record of the request being answered
    std::string fault{};     // the scripted fault it met
  };

  mutable std::mutex mu;
  std::map<std::string, FileReply> routes;
  std::map<std::string, int> dropped;  // answers cut at drop_at so far, per path
  std::map<std::string, int> busied;   // ranged GETs answered busy_status so far, per path
  std::map<std::string, int> faulted;  // ranged GETs a range fault reached so far, per path
  std::map<std::string, int> ranged;   // ranged GETs so far, per path
  std::map<std::string, int> gets;     // GETs so far, per path
  std::map<std::string, int> wholes;   // GETs without Range so far, per path
  std::map<std::string, int> reached;  // GETs the busy answers reached so far, per path
  std::map<std::string, int> hung;     // ranged GETs closed unanswered so far, per path
  std::map<std::string, int> coded;    // packed answers so far, per path
  std::map<std::string, int> twins;    // GETs for the rest of the slow answer's range, per path
  std::map<std::string, int> twin_faulted;  // twins given the twin fault so far, per path
  // The bytes [first, end) the slow answer was asked for, per path.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> slow;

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
  bool cut = false;       // Cut was called: answers end, requests get 404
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

  // Waits at a hold until the host stops, is cut or Release; false when stopping or cut.
  bool Hold() {
    std::unique_lock lock(mu);
    ++held;
    held_cv.notify_all();
    held_cv.wait(lock, [&] { return released || stopping || cut; });
    return !stopping && !cut;
  }

  // Fills in the record of the request being answered on c: its status and fault, and the
  // time its answer ended when it has.
  void Mark(const Connection& c, int status, bool ended) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    RecordedRequest& r = records[c.record];
    r.status = status;
    r.fault = c.fault;
    if (ended) r.ended = now;
    held_cv.notify_all();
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
    const Script script = Plan(c, r, req, is_ranged);
    if (script.wait.count() > 0 && !loop.Sleep(script.wait)) return false;
    if (script.hang_up) {
      status = 0;
      return false;
    }
    if (script.refusal.status != 0) {
      status = script.refusal.status;
      return SendStatus(c, status, script.refusal.fields, head);
    }
    const FileReply& faulty = script.reply;
    // Counted while it is sent, so that a late answer can wait for every other to end.
    {
      std::unique_lock lock(mu);
      if (faulty.late && is_ranged) {
        held_cv.wait(lock, [&] { return answering == 0 || stopping || cut; });
        if (stopping || cut) return false;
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
    return AnswerFile(c, faulty, req, head, script.how, status);
  }

  // A status and its fields, sent instead of the file.
  struct Refusal {
    int status = 0;
    std::string fields{};
  };

  // How a GET is answered: the reply as it stands for it, and what comes instead of it or
  // before it.
  struct Script {
    FileReply reply;
    How how{};
    Refusal refusal{};
    bool hang_up = false;              // closed without any answer
    std::chrono::milliseconds wait{};  // before its head
  };

  // What this GET meets: the file as it stands (changed, or on a second back-end), the pause
  // before its head, and the faults that reach it, each counted here.
  Script Plan(Connection& c, const FileReply& r, const RecordedRequest& req, bool is_ranged) {
    Script s{.reply = r};
    std::lock_guard lock(mu);
    const int nth = is_ranged ? ++ranged[req.path] : 0;  // counted from 1
    // GETs before this one: what decides which change the file has gone through.
    const int before = gets[req.path]++;
    const int wholes_before = is_ranged ? wholes[req.path] : wholes[req.path]++;
    const bool twin = is_ranged && IsTwin(r, req, nth);
    const int twins_seen = twin ? ++twins[req.path] : twins[req.path];
    if (!r.second_tag.empty() && c.id % 2 == 0) s.reply.etag = r.second_tag;
    for (const FileReply::Change& change : r.changes) {
      const bool come = change.twins ? twins_seen > change.at
                                     : (change.wholes ? wholes_before : before) >= change.at;
      if (!come) continue;
      s.reply.etag = change.etag;
      s.reply.seed = change.seed;
      s.reply.size = change.size >= 0 ? change.size : r.size;
      s.how.if_range = r.change_honours_if_range;
    }
    if (r.slow_answer > 0 && nth == r.slow_answer) {
      s.reply.pace = r.slow_pace;
      c.fault = "slow";
    }
    if (is_ranged && !r.head_waits.empty()) {
      s.wait = r.head_waits[static_cast<std::size_t>(nth - 1) % r.head_waits.size()];
    }
    s.refusal = Busy(r, req, is_ranged);
    if (s.refusal.status != 0) {
      c.fault = "busy";
      return s;
    }
    if (is_ranged) RangeFaults(s, r, req);
    if (is_ranged && Counted(hung[req.path], r.hang_ups)) {
      s.hang_up = true;
      c.fault = "hang-up";
    } else if ((is_ranged ? r.coded_ranged : r.coded_wholes) &&
               Counted(coded[req.path], r.coded_answers)) {
      s.how.coded = true;
      s.reply.ignore_ranges = true;
      s.reply.seed = r.coded_seed;
      s.reply.fill = nullptr;
      c.fault = "coded";
    } else if (twin && r.twin_fault != FileReply::Fault::kNone &&
               Counted(twin_faulted[req.path], r.twin_faults)) {
      c.fault = "twin";
      AimAtTwin(r, s);
    }
    return s;
  }

  // The range faults of a reply with `range_faults` reach only its first so many ranged GETs.
  // Under mu.
  void RangeFaults(Script& s, const FileReply& r, const RecordedRequest& req) {
    const bool any_fault = r.ignore_ranges || r.shift_start != 0 || !r.content_encoding.empty() ||
                           r.multipart || r.wrong_total != 0 || r.unsatisfiable || r.late;
    if (!any_fault || r.range_faults < 0) return;
    if (int& done = faulted[req.path]; done < r.range_faults) {
      ++done;
      return;
    }
    FileReply& f = s.reply;
    f.ignore_ranges = f.multipart = f.unsatisfiable = f.late = false;
    f.shift_start = f.wrong_total = 0;
    f.content_encoding.clear();
  }

  // One more of a fault that reaches the first `most` (-1: every one), counted in `done`:
  // whether this one is among them. Under mu.
  static bool Counted(int& done, int most) {
    if (most >= 0 && done >= most) return false;
    ++done;
    return true;
  }

  // Whether a ranged GET asks for the rest of the slow answer's range: it starts inside that
  // range and ends where it ends. The slow answer's own range is noted here. Under mu.
  bool IsTwin(const FileReply& r, const RecordedRequest& req, int nth) {
    const auto asked = SpanAsked(req, r.size);
    if (!asked) return false;
    if (r.slow_answer > 0 && nth == r.slow_answer) {
      slow[req.path] = *asked;
      return false;
    }
    const auto it = slow.find(req.path);
    return it != slow.end() && asked->first > it->second.first &&
           asked->first < it->second.second && asked->second == it->second.second;
  }

  // The busy answer this GET gets, if any. Under mu.
  Refusal Busy(const FileReply& r, const RecordedRequest& req, bool is_ranged) {
    using Reach = FileReply::Reach;
    const bool reach = is_ranged ? r.busy_reach != Reach::kWholes : r.busy_reach != Reach::kRanged;
    if (r.busy_status == 0 || !reach || ++reached[req.path] <= r.busy_spared) return {};
    int& done = busied[req.path];
    if (!Counted(done, r.busy_answers)) return {};
    const bool with_retry_after =
        !r.retry_after.empty() && (r.retry_afters < 0 || done <= r.retry_afters);
    return {r.busy_status, (with_retry_after ? "Retry-After: " + r.retry_after + "\r\n" : "") +
                               (r.location.empty() ? "" : "Location: " + r.location + "\r\n")};
  }

  // The twin fault, played on this answer.
  static void AimAtTwin(const FileReply& r, Script& s) {
    FileReply& faulty = s.reply;
    const std::string retry_after =
        r.retry_after.empty() ? "" : "Retry-After: " + r.retry_after + "\r\n";
    switch (r.twin_fault) {
      case FileReply::Fault::kNone:
        break;
      case FileReply::Fault::kWhole:
        faulty.ignore_ranges = true;
        break;
      case FileReply::Fault::kUnsatisfiable:
        faulty.unsatisfiable = true;
        break;
      case FileReply::Fault::kWrongTotal:
        faulty.wrong_total = 4096;
        break;
      case FileReply::Fault::kMultipart:
        faulty.multipart = true;
        break;
      case FileReply::Fault::kGzip:
        faulty.content_encoding = "gzip";
        break;
      case FileReply::Fault::kRedirect:
        s.refusal = {302, "Location: " + r.location + "\r\n"};
        break;
      case FileReply::Fault::kTooMany:
        s.refusal = {429, retry_after};
        break;
      case FileReply::Fault::kUnavailable:
        s.refusal = {503, retry_after};
        break;
      case FileReply::Fault::kHangUp:
        s.hang_up = true;
        break;
      case FileReply::Fault::kStall:
        s.how.stall = true;
        break;
    }
  }

  bool AnswerFile(Connection& c, const FileReply& r, const RecordedRequest& req, bool head,
                  const How& how, int& status) {
    std::string head_line = "HTTP/1.1 200 OK\r\n";
    std::string fields;
    const Wanted wanted = WantedOf(r, req, how.if_range);
    const bool untagged = r.untagged_ranges && wanted.kind == Wanted::kPart;
    if (r.ranges) fields += "Accept-Ranges: bytes\r\n";
    if (!r.etag.empty() && !untagged) fields += "ETag: " + r.etag + "\r\n";
    if (!r.last_modified.empty()) fields += "Last-Modified: " + r.last_modified + "\r\n";
    if (how.coded) fields += "Content-Encoding: gzip\r\n";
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
    if (how.stall) {
      Mark(c, status, false);
      Hold();
      return false;
    }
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

  // Whether the host was cut off: the request is then answered 404 and its connection closes.
  bool Cut(const RecordedRequest& req) {
    {
      std::lock_guard lock(mu);
      if (!cut) return false;
    }
    Note(req, 404);
    return true;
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
        c.record = records.size();
        records.push_back(req);
        held_cv.notify_all();
      }
      if (!read) {
        if (!req.method.empty()) Mark(c, 0, true);
        return;
      }
      c.fault.clear();
      if (over) {
        Note(req, 503);
        SendAll(
            c,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        Mark(c, 503, true);
        return;
      }
      if (Cut(req)) {
        SendStatus(c, 404, "Connection: close\r\n", req.method == "HEAD");
        Mark(c, 404, true);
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
        const bool sent_all = !answer.empty() && SendAll(c, answer);
        Mark(c, 0, true);
        if (!sent_all) return;
      } else {
        int status = 0;
        const bool go_on = Answer(c, reply.value_or(FileReply{.status = 404}), req, status);
        Mark(c, status, true);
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
  impl_->reached.erase(path);
  impl_->hung.erase(path);
  impl_->coded.erase(path);
  impl_->twins.erase(path);
  impl_->twin_faulted.erase(path);
  impl_->slow.erase(path);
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

bool FileHost::WaitEnded(std::size_t n, std::chrono::milliseconds grace) {
  std::unique_lock lock(impl_->mu);
  return impl_->held_cv.wait_for(lock, grace, [&] {
    const auto& records = impl_->records;
    return records.size() >= n &&
           std::all_of(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n),
                       [](const RecordedRequest& r) { return r.ended != decltype(r.ended){}; });
  });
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

void FileHost::Cut() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cut = true;
    impl_->held_cv.notify_all();
  }
  impl_->loop.HangUp();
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
