// The one place where the program's parts are put together: tarn itself, tarn_harness and the
// in-process tests all build them here, from what differs between them (the settings, the
// HTTP client and where the transfer's display goes), so that no test runs a wiring of its own.
// Defined here in full, so that tests of the services alone build it without the command tree.
#pragma once

#include <utility>

#include "cmd/root/root.h"
#include "pkg/service/auth.h"
#include "pkg/service/catalogue.h"
#include "pkg/service/node.h"
#include "pkg/service/settings.h"
#include "pkg/service/transfer.h"
#include "platform/http/client.h"

namespace tarn::cmd {

class Parts {
 public:
  // `client` carries every request and outlives the parts. The services are built in the
  // order they need each other: `ps` reads the endpoints through `auth` (it never logs in),
  // `gr` logs in again through `auth` and hands its download to `ps`; `node` talks to the
  // agent alone.
  Parts(service::Settings settings, http::Client& client, service::Display display)
      : auth(settings, client),
        ps(settings, client, auth, std::move(display)),
        gr(settings, client, auth, ps),
        node(settings, client),
        settings_(std::move(settings)),
        services_{auth, gr, ps, node, settings_} {}
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  Services& services() { return services_; }
  const service::Settings& settings() const { return settings_; }

  service::AuthService auth;
  service::TransferService ps;
  service::CatalogueService gr;
  service::NodeService node;

 private:
  service::Settings settings_;
  Services services_;
};

}  // namespace tarn::cmd
