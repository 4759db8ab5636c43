// The command tree of tarn and its entry point.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::service {
class AuthService;
class CatalogueService;
class TransferService;
class GetService;
class NodeService;
struct Settings;
}  // namespace tarn::service

namespace tarn::cmd {

// The service singletons, created once at start (see Parts), the `get` use case that joins
// `gr` and `ps`, and the settings they share.
struct Services {
  service::AuthService& auth;
  service::CatalogueService& gr;
  service::TransferService& ps;
  service::GetService& get;
  service::NodeService& node;
  const service::Settings& settings;
};

struct Io {
  std::ostream& out;
  std::ostream& err;
  int in_fd = 0;  // standard input: the user-name reader and the password's terminal
  // Called with a flag's long name, short name and the value it was given once that value
  // has been read, to take it out of the process's argument area; unset in-process.
  std::function<void(std::string_view name, char shorthand, std::string_view value)>
      forget_flag_value{};
};

// Entry of the real process: built-in settings, the shared HTTP client, standard streams.
// Returns the exit status.
int Execute(int argc, char** argv);
// The same entry with the parts built from `settings` instead of the built-in values.
int Execute(int argc, char** argv, const service::Settings& settings);
// Dispatches `args` (the words after the program name) through a freshly built tree.
int Execute(const std::vector<std::string>& args, Services& services, Io& io);

}  // namespace tarn::cmd
