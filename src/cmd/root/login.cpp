#include <ostream>
#include <string>

#include "cmd/root/run.h"
#include "pkg/service/auth.h"
#include "pkg/service/settings.h"
#include "platform/term/term.h"
#include "platform/text/unicode.h"

namespace tarn::cmd {
namespace {

// The addresses stay on the built-in service even when the agent names another endpoint:
// they are where accounts are made, not where tokens come from.
void WriteHelp(std::ostream& out) {
  const std::string base = service::Settings::BuiltIn().auth_url;
  out << "Need help?\n"
      << "  \u2022 Register a new account:  " << base << "/register\n"
      << "  \u2022 Forgot or reset your password: " << base << "/password_reset\n"
      << "\n"
      << "Tip: If you're using a shared machine, ensure your environment variables are set "
         "correctly.\n";
}

std::string PromptUser(std::ostream& out, int fd) {
  out << "Enter your username: " << std::flush;
  return std::string(text::TrimSpace(term::ReadLine(fd, 4096)));
}

std::string PromptPassword(std::ostream& out, int fd) {
  out << "Enter your password: " << std::flush;
  // A non-blocking descriptor would fail the first read at once instead of waiting for the
  // user; it stays blocking afterwards.
  (void)term::SetBlocking(fd);
  // Not being able to read is not reported: the log-in then goes ahead with what was typed,
  // and the service decides.
  std::string password = term::ReadSecretLine(fd).bytes;
  // Enter was not echoed, so the next output starts after an empty line.
  out << "\n\n" << std::flush;
  return password;
}

}  // namespace

int login(Env& env, const std::vector<std::string>&) {
  if (!LibrariesLoad(env.io, true)) return 1;
  std::ostream& out = env.io.out;
  std::string user = env.flags.user;
  if (user.empty()) user = PromptUser(out, env.io.in_fd);
  std::string password = env.flags.password;
  // Other local users can read the command line: once copied, the password leaves it.
  if (!password.empty() && env.io.forget_flag_value) {
    env.io.forget_flag_value("password", 'p', password);
  }
  if (password.empty()) password = PromptPassword(out, env.io.in_fd);

  service::LoginOutcome outcome;
  auto done = env.services.auth.Login(user, password, "", &outcome);
  if (!done) {
    // A request that ended at a limit says which; help with the account would mislead.
    if (outcome.at_limit) {
      PrintError(out, done.error());
      out << std::flush;
      return 1;
    }
    PrintError(out, done.error(), "\n\n");
    WriteHelp(out);
    out << std::flush;
    return 1;
  }
  out << "Login successfully.\n" << std::flush;
  return 0;
}

}  // namespace tarn::cmd
