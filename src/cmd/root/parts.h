// The one place where the program's parts are put together: tarn itself, tarn_harness and the
// in-process tests all build them here, from what differs between them (the settings, the
// HTTP client, the disk, the clock and where the transfer's display goes), so that no test
// runs a wiring of its own. Defined here in full, so that tests of the services alone build it
// without the command tree.
#pragma once

#include <utility>

#include "cmd/root/root.h"
#include "pkg/service/auth.h"
#include "pkg/service/catalogue.h"
#include "pkg/service/get.h"
#include "pkg/service/node.h"
#include "pkg/service/settings.h"
#include "pkg/service/transfer.h"
#include "platform/core/clock.h"
#include "platform/fs/disk.h"
#include "platform/http/client.h"

namespace tarn::cmd {

class Parts {
 public:
  // `client` carries every request, `disk` every file operation of a download and `clock` its
  // time (the transfer's and its progress line's); all outlive the parts. The services are
  // built in the order they need each other: `ps` reads the endpoints through `auth` (it never
  // logs in), `gr` logs in again through `auth`, and the `get` use case takes the file URL
  // from `gr` to `ps`; `node` talks to the agent alone.
  Parts(service::Settings settings, http::Client& client, service::Display display,
        fs::Disk& disk = fs::RealDisk(), tarn::Clock& clock = tarn::Clock::Real())
      : settings_(std::move(settings)),
        auth_(settings_, client),
        ps_(settings_, client, auth_, std::move(display), disk, clock),
        gr_(settings_, client, auth_),
        get_(settings_, gr_, ps_),
        node_(settings_, client),
        services_{auth_, gr_, ps_, get_, node_, settings_} {}
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // The services and their settings, as the command tree and the tests see them.
  Services& services() { return services_; }

 private:
  service::Settings settings_;
  service::AuthService auth_;
  service::TransferService ps_;
  service::CatalogueService gr_;
  service::GetService get_;
  service::NodeService node_;
  Services services_;
};

}  // namespace tarn::cmd
