// The model service (catalogue and download references) and the file host that serves the
// files those references name, on one address as the real service keeps them together.
#pragma once

#include <cstddef>
#include <string>

#include "auth.h"
#include "catalogue.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarn::sandbox {

class ModelService {
 public:
  ModelService(const Catalogue& catalogue, const TokenBook& tokens, std::size_t file_size);
  void Mount(httplib::Server& server);

 private:
  void List(const httplib::Request& req, httplib::Response& res) const;
  void DownloadReference(const httplib::Request& req, httplib::Response& res) const;
  void File(const httplib::Request& req, httplib::Response& res) const;

  const Catalogue& catalogue_;
  const TokenBook& tokens_;
  const std::size_t file_size_;
};

// Byte `offset` of the generated file `name`: the same for every request, so a download can be
// checked against a second one or resumed at any offset.
unsigned char FileByte(std::string_view name, std::size_t offset);

}  // namespace tarn::sandbox
