/*
 * Turns a command line into an exit status. The process entry builds the parts from the settings,
 * the shared HTTP client and the standard streams, then passes the words after the program name to
 * the in-process entry. That one makes fresh flags and a fresh command tree for each call, so
 * nothing parsed in one run reaches the next. The tree writes into the flags, and the bound run
 * functions read them back through one shared Env.
 */
#include "cmd/root/root.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "cmd/root/catalogue_completion.h"
#include "cmd/root/parts.h"
#include "cmd/root/run.h"
#include "cmd/root/tree.h"
#include "pkg/service/auth.h"
#include "pkg/service/catalogue.h"
#include "pkg/service/node.h"
#include "pkg/service/settings.h"
#include "pkg/service/transfer.h"
#include "platform/cli/execute.h"
#include "platform/cli/scrub.h"
#include "platform/http/client.h"
#include "platform/text/printable.h"

namespace tarn::cmd {

void PrintError(std::ostream& out, const Error& error, std::string_view end) {
  text::WritePrintable(out, error.text);
  out << end;
}

int Execute(const std::vector<std::string>& args, Services& services, Io& io) {
  // A completion request answers a key press: whatever the agent or the service does, it gives
  // up once its budget is spent, and offers nothing.
  const auto deadline = std::chrono::steady_clock::now() + services.settings.completion_budget;
  // The tree and the run functions hold references to `flags` and `env`, so both are declared
  // before `root` and are destroyed after it.
  FlagValues flags;
  Env env{flags, services, io};
  RunFunctions runs{
      .download = [&env](const std::vector<std::string>& a) { return download(env, a); },
      .login = [&env](const std::vector<std::string>& a) { return login(env, a); },
      .operation = [&env](const std::vector<std::string>& a) { return operation(env, a); },
      .modelList = [&env](const std::vector<std::string>& a) { return modelList(env, a); },
  };
  // The deadline is a fixed point in time copied into the closure, so building the tree already
  // counts against the budget and repeated lookups share it.
  CatalogueSource catalogue = [&services, deadline](const std::string& filter,
                                                    const ModelSink& each) {
    return services.gr.ModelList(filter, each, deadline);
  };
  const std::unique_ptr<cli::Command> root =
      BuildTree(flags, std::move(runs), CatalogueCompleters(flags, std::move(catalogue)));
  return cli::Execute(*root, args, cli::Streams{io.out, io.err});
}

int Execute(int argc, char** argv, const service::Settings& built_in) {
  // The one variable of its own the program reads: how many connections a download opens.
  service::Settings settings = built_in;
  // Must come before Parts is built, since Parts takes its own copy of the settings and would not
  // see a later change.
  service::TakeConnections(settings.split, std::getenv("TARN_CONNECTIONS"));
  Parts parts(settings, http::Client::Shared(), service::Display::Stdout());
  Io io{std::cout, std::cerr, 0,
        [argc, argv](std::string_view name, char shorthand, std::string_view value) {
          // Works on the real argument memory; `args` below holds copies made before dispatch, so
          // the words being parsed stay intact.
          cli::ScrubFlagValue(argc, argv, name, shorthand, value);
        }};
  // Skips the program name, yet stays in range when argc is 0: argc 3 gives two words, argc 1 or 0
  // gives none.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = Execute(args, parts.services(), io);
  std::cout.flush();
  return status;
}

int Execute(int argc, char** argv) {
  return Execute(argc, argv, service::Settings::BuiltIn());
}

}  // namespace tarn::cmd
