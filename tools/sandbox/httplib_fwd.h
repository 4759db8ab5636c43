// The names of cpp-httplib that the services' headers speak of, declared without the library
// itself, which only the sources that serve include.
#pragma once

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib
