// A scripted HTTP server on 127.0.0.1 with an ephemeral port: the services' server
// (tools/services) under the tests' names. Real HTTP over real sockets, scripted answers per
// method and path, faults on demand (Reply), and a record of every request.
#pragma once

#include "services/server.h"

namespace tarn::testing {

using filehost::RecordedRequest;
using services::ClosedPort;  // a loopback port on which every connection is refused
using services::Reply;
using StandIn = services::Server;

}  // namespace tarn::testing
