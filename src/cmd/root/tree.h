// The command tree of tarn: the root and its four program commands with their flags.
#pragma once

#include <memory>

#include "cmd/root/run.h"
#include "platform/cli/command.h"

namespace tarn::cmd {

// What each program command runs; Execute binds the real run functions, the parser's fuzz
// target binds stubs.
struct RunFunctions {
  cli::RunFunction download, login, operation, modelList;
};

// The flags write into `flags`, which must outlive the tree.
std::unique_ptr<cli::Command> BuildTree(FlagValues& flags, RunFunctions runs);

}  // namespace tarn::cmd
