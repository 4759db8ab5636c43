// A fresh directory of a test's own, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tarn::testing {

class TempDir {
 public:
  // PARENT/PREFIX-XXXXXX; a test whose directory cannot be made fails at once.
  explicit TempDir(std::string_view prefix = "tarn-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string name = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory like " + name);
    }
    path_ = std::move(name);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarn::testing
