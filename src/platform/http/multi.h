// Several streamed requests at once, driven from one thread through libcurl's multi interface.
//
// Each request runs on a TCP connection of its own: never multiplexed on one HTTP/2
// connection (HTTP/1.1 is asked for, and the multi handle is told not to multiplex), never
// pipelined behind another. A connection left idle by a request that ended may serve one
// added later. Each runs under its client's options (read when it is added) and its request's
// pace exactly as Client::Stream runs it: the same limits, floor, head checks and failures,
// with the same texts.
//
// One thread owns a Multi: it adds, cancels and runs. A body sink is called from inside Run. From
// there it may stop its own transfer (return false, as with Stream), and it may call Add or Cancel
// on this Multi: an added request starts once libcurl's current step is over, and a transfer
// cancelled there hears nothing more and is taken off libcurl at the same point (libcurl forbids
// removing a handle from inside its own callback). Run itself must not be called from a sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/http/client.h"

namespace tarn::http {

class Multi {
 public:
  using Id = std::uint64_t;
  struct Ended {
    Id id;
    HttpResult<long> result;  // what Client::Stream would have returned
  };

  // libcurl is loaded here, if no request has loaded it yet.
  explicit Multi(Client& client);
  // Cancels whatever still runs.
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Starts the request; its bytes go to `sink`, which must outlive the transfer (until Run
  // reports it, or Cancel returns). A request that cannot start (one Stream would refuse, or a
  // libcurl without the multi interface) is reported as ended by the next Run, with the
  // Transport failure that says why.
  Id Add(const Request& request, BodySink& sink);
  // Stops the transfer now and forgets it: Run never reports it, and its sink hears nothing
  // more and may go once Cancel returns. An id that is not running is ignored.
  void Cancel(Id id);
  // Drives every transfer and returns those that ended, each once. Waits up to `timeout` for
  // one to end; returns early when one does, and at the latest once the time is up (with an
  // empty list when nothing ended).
  std::vector<Ended> Run(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::http
