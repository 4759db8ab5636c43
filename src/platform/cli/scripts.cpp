// Completion scripts. Each one asks the program itself for candidates through the hidden
// completion-request command, so the scripts never need regenerating when commands change.
// The scripts live in scripts/*.in, compiled in by the build. Placeholders: @PROG@ the
// program's name, @FUNC@ the same made safe for a function name, @REQUEST@ the hidden command
// to call (with or without descriptions).
#include <string>

#include "platform/cli/execute.h"
#include "tarn/completion_scripts.h"

namespace tarn::cli {
namespace {

constexpr std::string_view kBashHelp = R"text(Generate the autocompletion script for the bash shell.

To load completions in your current shell session:

	source <(@PROG@ completion bash)

To load completions for every new session, execute once:

	@PROG@ completion bash > /etc/bash_completion.d/@PROG@

You will need to start a new shell for this setup to take effect.
)text";

constexpr std::string_view kZshHelp = R"text(Generate the autocompletion script for the zsh shell.

If shell completion is not already enabled in your environment you will need
to enable it.  You can execute the following once:

	echo "autoload -U compinit; compinit" >> ~/.zshrc

To load completions in your current shell session:

	source <(@PROG@ completion zsh)

To load completions for every new session, save the script as _@PROG@ in a
directory of your fpath, for example:

	@PROG@ completion zsh > "${fpath[1]}/_@PROG@"

You will need to start a new shell (or run compinit again) for this setup to take effect.
)text";

constexpr std::string_view kFishHelp = R"text(Generate the autocompletion script for the fish shell.

To load completions in your current shell session:

	@PROG@ completion fish | source

To load completions for every new session, execute once:

	@PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish

You will need to start a new shell for this setup to take effect.
)text";

constexpr std::string_view kPowershellHelp =
    R"text(Generate the autocompletion script for powershell.

To load completions in your current shell session:

	@PROG@ completion powershell | Out-String | Invoke-Expression

To load completions for every new session, add the output of the above command
to your powershell profile.
)text";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string CompletionHelp(std::string_view shell, std::string_view program) {
  std::string help(shell == "bash"   ? kBashHelp
                   : shell == "zsh"  ? kZshHelp
                   : shell == "fish" ? kFishHelp
                                     : kPowershellHelp);
  ReplaceAll(help, "@PROG@", program);
  return help;
}

std::string CompletionScript(std::string_view shell, std::string_view program, bool descriptions) {
  std::string script(shell == "bash"   ? kBashScript
                     : shell == "zsh"  ? kZshScript
                     : shell == "fish" ? kFishScript
                                       : kPowershellScript);
  std::string func(program);
  for (char& c : func) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  ReplaceAll(script, "@FUNC@", func);
  ReplaceAll(script, "@PROG@", program);
  ReplaceAll(script, "@REQUEST@", descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return script;
}

}  // namespace tarn::cli
