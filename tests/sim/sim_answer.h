// How the simulated host answers one request: what an HTTP/1.1 server sends for a GET of one
// version of the file (200 with the whole file, 206 for a range it serves, 416 past the end,
// the whole file when If-Range does not match), with at most one of the plan's faults played
// on it. Pure: every draw comes from the Random handed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "sim/random.h"
#include "sim/sim_plan.h"

namespace tarn::sim {

struct Answer {
  enum class Kind {
    kHead,     // a head, then a body
    kNoHead,   // the connection is taken and nothing (or a head that never ends) comes
    kRefused,  // the connection is refused
    kHangUp,   // the connection is taken and closed without a word
  };
  Kind kind = Kind::kHead;
  bool drip_head = false;  // kNoHead: the head comes a byte at a time and never ends
  long status = 0;
  std::vector<http::Header> headers{};
  std::int64_t length = -1;  // the declared length the client hands its sink (-1: none)
  std::string refusal{};     // why the client refuses the head before its sink hears of it
  // The body: `prefix`, bytes [from, from + n) of `file`'s content, `suffix`.
  std::string prefix{};
  std::optional<Version> file{};
  std::int64_t from = 0;
  std::int64_t n = 0;
  std::string suffix{};
  // After `stop` body bytes (-1: all of them) the answer ends as `end` says.
  enum class End {
    kDone,   // the body is over (short of its length, the client says so)
    kReset,  // the connection is reset
    kStall,  // nothing more comes
  };
  std::int64_t stop = -1;
  End end = End::kDone;
  std::int64_t rate = 0;  // this answer's pace in bytes a second; 0: its connection's
  std::optional<Fault> fault{};
  std::string summary{};  // "206 bytes 0-99/100" and the fault, for records and traces

  std::int64_t body() const { return static_cast<std::int64_t>(prefix.size() + suffix.size()) + n; }
  std::int64_t last() const { return stop >= 0 ? stop : body(); }  // body bytes sent
  // Writes body bytes [at, at + count) to out.
  void Body(std::int64_t at, char* out, std::size_t count) const;
};

// What the host knows as a request arrives.
struct Arrival {
  const http::Request& request;
  const Version& version;  // served now
  const HostPlan& plan;
  bool over_cap = false;  // the connection is one past the plan's cap
  bool found = true;      // the request names the host's file
};

Answer AnswerOf(const Arrival& arrival, Random& rng);

// The version a gzip answer's bytes are: another seed, another length.
Version Encoded(const Version& v);

}  // namespace tarn::sim
