// Feeds arbitrary command lines to tarn's tree: the input is split into words at NUL bytes.
// Any crash, hang, sanitizer report or broken invariant below is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/tree.h"
#include "platform/cli/execute.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) args.clear();

  tarn::cmd::FlagValues flags;
  auto stub = [](const std::vector<std::string>&) { return 0; };
  auto root = tarn::cmd::BuildTree(flags, tarn::cmd::RunFunctions{stub, stub, stub, stub});
  std::ostringstream out, err;
  const int status = tarn::cli::Execute(*root, args, tarn::cli::Streams{out, err});

  // A failure is always reported on both streams; success never writes "Error: ".
  if (status != 0 && status != 1) std::abort();
  if (status == 1 && (err.str().rfind("Error: ", 0) != 0 || out.str().empty())) std::abort();
  if (status == 0 && err.str().rfind("Error: ", 0) == 0) std::abort();
  return 0;
}
