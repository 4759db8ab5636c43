// tarn's command tree with run functions that only note they ran: for tests of the texts the
// tree prints by itself (help, usage, reports, completion answers).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/tree.h"
#include "platform/cli/execute.h"

namespace tarn::cmd {

struct Outcome {
  std::string out, err;
  int status;
  bool ran;
};

inline Outcome DispatchToStubs(const std::vector<std::string>& args) {
  FlagValues flags;
  bool ran = false;
  auto stub = [&ran](const std::vector<std::string>&) {
    ran = true;
    return 0;
  };
  auto root = BuildTree(flags, RunFunctions{stub, stub, stub, stub});
  std::ostringstream out, err;
  const int status = cli::Execute(*root, args, cli::Streams{out, err});
  return {out.str(), err.str(), status, ran};
}

}  // namespace tarn::cmd
