// Several streamed requests at once, driven from one thread: what a download over several
// connections needs of the network. Multi (multi.h) is the one over libcurl; a simulation puts
// a host of its own behind the same calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/http/client.h"

namespace tarn::http {

class Transfers {
 public:
  using Id = std::uint64_t;
  struct Ended {
    Id id;
    HttpResult<long> result;  // what Client::Stream would have returned
  };

  virtual ~Transfers() = default;
  // Starts the request; its bytes go to `sink`, which must outlive the transfer (until Run
  // reports it, or Cancel returns). A request that cannot start is reported as ended by the
  // next Run, with the Transport failure that says why.
  virtual Id Add(const Request& request, BodySink& sink) = 0;
  // Stops the transfer now and forgets it: Run never reports it, and its sink hears nothing
  // more and may go once Cancel returns. An id that is not running is ignored.
  virtual void Cancel(Id id) = 0;
  // Drives every transfer and returns those that ended, each once. Waits up to `timeout` for
  // one to end; returns early when one does, and at the latest once the time is up (with an
  // empty list when nothing ended).
  virtual std::vector<Ended> Run(std::chrono::milliseconds timeout) = 0;
};

}  // namespace tarn::http
