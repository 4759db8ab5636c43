#include "pkg/service/transfer.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "pkg/models/account.h"
#include "pkg/models/catalogue.h"
#include "pkg/service/requests.h"
#include "pkg/transfer/driver.h"
#include "pkg/transfer/file_name.h"
#include "pkg/utils/errors.h"
#include "platform/fs/path.h"
#include "platform/fs/stale.h"
#include "platform/fs/temporaries.h"
#include "platform/http/multi.h"
#include "platform/json/json.h"
#include "platform/term/signals.h"

namespace tarn::service {
namespace {

constexpr const char* kRenamePath = "/api/v1/gr/rename";
constexpr std::string_view kMoveFailed = "The download failed, please try again later";

}  // namespace

TransferService::TransferService(Settings settings, http::Client& client, AuthService& auth,
                                 Display display, fs::Disk& disk, tarn::Clock& clock)
    : settings_(std::move(settings)),
      client_(client),
      auth_(auth),
      display_(std::move(display)),
      disk_(disk),
      clock_(clock) {}

std::string TransferService::ResolvePath() {
  const auto home = fs::HomeDir();
  if (!home) return ".";
  return fs::Join(*home, "/.cache/granary");
}

progress::Options TransferService::newPs() const {
  progress::Options o;
  o.clock = &clock_;
  o.write = display_.write;
  o.terminal_width = display_.width;
  o.tracker_length = 25;
  o.auto_stop = true;
  return o;
}

Result<void> TransferService::Download(const std::string& file_url, const std::string& local_dir) {
  auto saved = transfer::SaveName(file_url);
  if (!saved) return Fail(std::move(saved.error()));
  const std::string& name = *saved;
  const bool local = !local_dir.empty();
  const std::string write_dir = local ? local_dir : ResolvePath();
  if (auto fits = transfer::NameFits(write_dir, name); !fits) return fits;
  std::string display_dir = local ? local_dir : settings_.final_dir;
  if (!display_dir.starts_with('/')) display_dir = fs::Clean(display_dir);
  const std::string staged = fs::Join(write_dir, name);
  const std::string final_path = fs::Join(display_dir, name);
  // The agent runs elsewhere, in a directory of its own: it needs the whole path.
  std::string move_src;
  if (!local) {
    auto absolute = fs::Absolute(staged);
    if (!absolute) return Fail(std::move(absolute.error()));
    move_src = std::move(*absolute);
  }

  const models::GranaryConf conf = auth_.ReadEndpoint();
  display_.write("Downloading model from " + conf.ModelEndpoint + " to directory: " + display_dir +
                 "\n\n");

  auto made = fs::MkdirAll(disk_, write_dir, 0777);
  if (!made) return Fail(std::move(made.error()));
  fs::RemoveStalePartials(
      disk_, write_dir,
      {std::string(transfer::kPartialSuffix), std::string(transfer::kSidecarSuffix),
       std::string(transfer::kSidecarTempSuffix)},
      settings_.resume.stale_after.count());
  // From here a signal ends the process only after the partial file is gone, or synced and
  // recorded when it is kept.
  const term::SignalGuard guard({.before_dying =
                                     [this] {
                                       fs::RemoveTemporaries();
                                       display_.write("\n");
                                     },
                                 .on_continue = {}});
  const fs::PartialPaths paths{staged, fs::Join(write_dir, transfer::PartialName(name)),
                               fs::Join(write_dir, transfer::SidecarName(name)),
                               fs::Join(write_dir, transfer::SidecarTempName(name))};
  auto part =
      fs::PartialFile::Open(disk_, paths, {.durable_every = settings_.resume.durable_every});
  if (!part) return Fail(std::move(part.error()));
  Result<void> copied = withRenderer([&](progress::Renderer& pw) {
    http::Multi connections(client_);
    return transfer::fetchResumable(transfer::Transfer{
        connections, settings_.resume, settings_.split, clock_, **part, pw, file_url, name});
  });
  part->reset();
  if (!copied) {
    // A failure after the tracker finished (putting the file in place) is shown only now,
    // below the tracker's final line: above it, that line would read as the last word.
    if (!copied.error().reported) {
      display_.write(copied.error().text + "\n");
      copied.error().reported = true;
    }
    return copied;
  }
  // The file's own name was made durable as it was put in place; the directories made for it
  // are only once each one's parent is synced, else a power cut could take the file away with
  // its directory. The file is complete either way: a failure here fails nothing.
  for (const std::string& dir : *made) (void)disk_.SyncDir(fs::DirOf(dir));

  if (!local) {
    if (auto moved = notifyRename(move_src, final_path); !moved) return moved;
    // The agent has moved the file: normally nothing is left. Never a recursive removal.
    (void)disk_.Remove(staged);
  }
  display_.write("\nDownload complete!\n");
  return {};
}

Result<void> TransferService::withRenderer(
    const std::function<Result<void>(progress::Renderer&)>& task) {
  progress::Renderer pw(newPs());
  std::thread renderer([&pw] { pw.Render(); });
  Result<void> copied;
  std::thread transfer([&] { copied = task(pw); });
  transfer.join();
  // The task has either finished its tracker, which ends rendering once it is drawn, or
  // stopped the renderer itself. A stop from here could come before the renderer has begun
  // and so leave the finished tracker undrawn; a redraw asked for now only draws the last
  // line at once instead of at the next tick.
  pw.RedrawNow();
  renderer.join();
  return copied;
}

Result<void> TransferService::notifyRename(const std::string& src, const std::string& dst) {
  const std::string body = json::Encode(models::GranaryRenameReq{.Src = src, .Dst = dst});
  const auto sent = client_.Send(JsonPost(settings_.AgentUrl(kRenamePath), body));
  if (!sent)
    return Fail(
        utils::RequestFailure(sent.error(), utils::Wording::kNetworkHint, utils::kNetworkError));
  if (sent->status != 200) return Fail(utils::MakeError(kMoveFailed));
  return {};
}

}  // namespace tarn::service
