// The run functions of the four program commands and the flag values they read.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/root/root.h"
#include "platform/core/result.h"

namespace tarn::cmd {

// Flag values of one run, set to their defaults before dispatch.
struct FlagValues {
  // get (model also holds the list filter)
  std::string model, precision, chipset, backend, local_dir;
  // login
  std::string user, password;
  // node
  std::string host, key;
  std::int64_t type = 1;
  bool del = false, reconnect = false, enable = false, disable = false, list = false;
};

struct Env {
  FlagValues& flags;
  Services& services;
  Io& io;
};

// Writes an error's text, then `end`. The text may hold what a server or the agent said, so
// control and bidirectional characters in it are shown as escapes, never acted on.
void PrintError(std::ostream& out, const Error& error, std::string_view end = "\n");

// Whether the libraries a command opens at run time load here: libcurl always, libcrypto too
// when `crypto` (the command seals or digests). When one does not, its line (the library and
// what to install) goes to standard output, as every failure of a command does, and the
// command is to end with status 1.
bool LibrariesLoad(Io& io, bool crypto);

// Each returns the exit status of the process.
int download(Env& env, const std::vector<std::string>& args);
int login(Env& env, const std::vector<std::string>& args);
int operation(Env& env, const std::vector<std::string>& args);
int modelList(Env& env, const std::vector<std::string>& args);

}  // namespace tarn::cmd
