/*
 * Builds the command tree: a root with four subcommands, each tied to its run function and to the
 * flag variables that parsing fills. BuildTree hands each helper the pieces it needs, and each
 * helper creates its command, moves the run function in and gives the command to the root. The
 * flags keep pointers into the caller's FlagValues, so one set of values serves the whole tree and
 * must stay alive as long as it does.
 */
#include "cmd/root/tree.h"

#include "tarn/build_config.h"

namespace tarn::cmd {
namespace {

using cli::Command;

// Takes `values` by reference and moves the four flag completers out of it, leaving `list_filter`
// untouched for AttachList.
void AttachGet(Command& root, FlagValues& v, cli::RunFunction run, ValueCompleters& values) {
  auto get = std::make_unique<Command>(
      "get -m <model> -p <precision> -c <chipset> -b <backend> [-d <local-dir>]",
      "Download models from the Granary");
  get->long_desc =
      "Download models from Granary. Available models can be listed using the 'tarn list' "
      "command.";
  get->example =
      "tarn get -m yolov6l -p fp16 -c qcs8550 -b qnn2.23\n"
      "tarn get -m YOLOv6l -p FP16 -c \"Qualcomm QCS8550\" -b QNN2.23\n"
      "tarn get -m \"Qwen2.5-VL-3B-Instruct (392x392)\" -p W4A16 -c \"Qualcomm QCS8550\" -b "
      "QNN2.36";
  get->suppress_flags_mark = true;
  get->run = std::move(run);
  cli::FlagSet& f = get->flags;
  // The completer is assigned to what AddText returns, within the same statement, so each flag and
  // its completion stay together.
  f.AddText("model", 'm', &v.model,
            "(required) the model name. Use 'tarn list' to check available models "
            "(case-insensitive), supporting shorthand (e.g., qcs8550) or full names (e.g., "
            "Qualcomm QCS8550)")
      .complete_value = std::move(values.model);
  f.AddText("precision", 'p', &v.precision,
            "(required) model precision. Use 'tarn list' to check available precision "
            "(case-insensitive)")
      .complete_value = std::move(values.precision);
  f.AddText("chipset", 'c', &v.chipset,
            "(required) the target chipset. Use 'tarn list' to check available chipset "
            "(case-insensitive)")
      .complete_value = std::move(values.chipset);
  f.AddText("backend", 'b', &v.backend,
            "(required) the backend type. Use 'tarn list' to check available backend "
            "(case-insensitive)")
      .complete_value = std::move(values.backend);
  // The values here are directories on disk, not catalogue entries, so the completer returns no
  // candidates, only the directive that limits completion to directories. TARN_FINAL_DIR is joined
  // to the help text at compile time and so has to be a string literal.
  f.AddText("local-dir", 'd', &v.local_dir,
            "(optional) custom directory to save downloaded files. Default: " TARN_FINAL_DIR)
      .complete_value = [](std::string_view) {
    return cli::Candidates{{}, cli::kDirectiveFilterDirs};
  };
  root.Add(std::move(get));
}

// Short names belong to one command's flag set, so 'p' can mean the password here and the
// precision under `get`. Both values stay empty when their flags are not given.
void AttachLogin(Command& root, FlagValues& v, cli::RunFunction run) {
  auto login = std::make_unique<Command>("login", "Login to Granary using your account");
  login->long_desc =
      "Login to Granary using your account credentials. Supports interactive input or "
      "command-line flags for username and password.";
  login->example = "tarn login\ntarn login -u user123 -p knot904";
  login->run = std::move(run);
  login->flags.AddText("user", 'u', &v.user, "username for Granary authentication");
  login->flags.AddText("password", 'p', &v.password, "password for Granary authentication");
  root.Add(std::move(login));
}

// The switches are plain independent booleans; nothing here stops several being given at once.
// `operation` settles it by testing enable or disable first, then list, delete and reconnect, and
// registers when none is set. So `-d -l` only lists, and `-e -n` enables.
void AttachNode(Command& root, FlagValues& v, cli::RunFunction run) {
  auto node = std::make_unique<Command>("node", "Velmo model management node operation");
  node->run = std::move(run);
  cli::FlagSet& f = node->flags;
  f.AddText("host", 'u', &v.host, "Pelta or Brix host");
  f.AddText("key", 'k', &v.key, "Pelta or Brix velmo key");
  // FlagValues starts this at 1, which is what the run function sees when the flag is left out.
  f.AddInt("type", 't', &v.type, "Pelta or Brix node type");
  f.AddSwitch("delete", 'd', &v.del, "delete integration node");
  f.AddSwitch("reconnect", 'r', &v.reconnect, "reconnect Pelta or Brix");
  f.AddSwitch("enable", 'e', &v.enable, "enable Pelta or Brix integration");
  f.AddSwitch("disable", 'n', &v.disable, "disable Pelta or Brix integration");
  f.AddSwitch("list", 'l', &v.list, "show integration list");
  root.Add(std::move(node));
}

// Needs no FlagValues because it adds no flags: the model name is a positional word, completed
// through `complete_args` instead of a flag's completer.
void AttachList(Command& root, cli::RunFunction run, cli::ArgsCompleter filter) {
  auto list = std::make_unique<Command>("list [model-name]", "List available models in Granary");
  list->long_desc =
      "List available models in Granary. Supports filtering by model name (fuzzy and "
      "case-insensitive match).";
  list->example = "tarn list\ntarn list yolo";
  list->suppress_flags_mark = true;
  list->run = std::move(run);
  list->complete_args = std::move(filter);
  root.Add(std::move(list));
}

}  // namespace

std::unique_ptr<Command> BuildTree(FlagValues& flags, RunFunctions runs,
                                   ValueCompleters completers) {
  auto root = std::make_unique<Command>("tarn", "Manage Velmo models through command line.");
  root->version = TARN_VERSION;
  // `completers` is passed as an lvalue and comes back with its four flag completers moved out.
  // Only `list_filter` may be used after this call, as the last helper does.
  AttachGet(*root, flags, std::move(runs.download), completers);
  AttachLogin(*root, flags, std::move(runs.login));
  AttachNode(*root, flags, std::move(runs.operation));
  AttachList(*root, std::move(runs.modelList), std::move(completers.list_filter));
  return root;
}

}  // namespace tarn::cmd
