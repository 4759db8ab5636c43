// The model service (catalogue and download references) and the file host that serves the
// files those references name, on one address as the real service keeps them together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth.h"
#include "catalogue.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarn::sandbox {

// Faults of the file host, to show what a download does when the host misbehaves.
struct FileFaults {
  std::int64_t drop_at = -1;   // the first answer that reaches this byte ends there, unclean
  bool ignore_ranges = false;  // every GET gets 200 and the whole file
  bool wrong_range = false;    // a 206 starts 4096 bytes later than asked
  bool new_validator = false;  // another file under the same name: other bytes, other validators
};

class ModelService {
 public:
  // `file_rate`: bytes per second each file download is held to; 0 for no limit.
  ModelService(const Catalogue& catalogue, const TokenBook& tokens, std::size_t file_size,
               std::size_t file_rate = 0, FileFaults faults = {});
  void Mount(httplib::Server& server);

 private:
  void List(const httplib::Request& req, httplib::Response& res) const;
  void DownloadReference(const httplib::Request& req, httplib::Response& res) const;
  void File(const httplib::Request& req, httplib::Response& res) const;

  const Catalogue& catalogue_;
  const TokenBook& tokens_;
  const std::size_t file_size_;
  const std::size_t file_rate_;
  const FileFaults faults_;
  mutable std::atomic<bool> dropped_{false};
};

// Byte `offset` of the generated file `name`: the same for every request, so a download can be
// checked against a second one or resumed at any offset.
// The plain definition the served bytes must match; FillFile is what serves them.
unsigned char FileByte(std::string_view name, std::size_t offset);

// What FillFile needs of the name, worked out once per file rather than once per byte.
std::uint64_t FileSeed(std::string_view name);
// Bytes [offset, offset + size) of the file whose seed is `seed`, a whole word at a time.
void FillFile(std::uint64_t seed, std::size_t offset, char* out, std::size_t size);
// Compares FillFile with FileByte over starts and lengths on and off word boundaries; the first
// difference, or nothing when they agree.
std::optional<std::string> CheckFillFile();

}  // namespace tarn::sandbox
