// The `gr` service: the catalogue listing (catalogue.cpp), variant selection (selection.cpp) and
// the download reference (download_reference.cpp). What is done with the file is not its
// business: the `get` use case (get.h) hands it to `ps`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/models/catalogue.h"
#include "pkg/service/auth.h"
#include "pkg/service/settings.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace tarn::service {

struct Selection {
  std::int64_t id = 0;  // the variant's PerformanceReferenceId
};

class CatalogueService {
 public:
  CatalogueService(Settings settings, http::Client& client, AuthService& auth);

  struct PageCounts {
    std::int64_t pages = 0;
    std::int64_t total = 0;
  };
  // The first page of the catalogue (up to 10000 models), filtered by name as typed. Each
  // model goes to `each` as soon as it is decoded, so that a large catalogue never has to be
  // held whole; the page's counts come once every model has gone. Models handed out before a
  // failure are to be discarded by the caller.
  Result<PageCounts> ModelList(const std::string& filter,
                               const std::function<void(models::ModelInfo&&)>& each);
  // The streaming request for a caller that must not be kept waiting (completion at a key
  // press): endpoint discovery and the catalogue request both end by `deadline`, each on a
  // client of its own with the service's client's limits and the time then left as its
  // overall time-out, so a slow agent leaves the service less time, never more. Asks for no
  // token and touches no stored account.
  Result<void> ModelList(const std::string& filter,
                         const std::function<void(models::ModelInfo&&)>& each,
                         std::chrono::steady_clock::time_point deadline);

  Result<std::string> parseDownloadUrl(std::int64_t id, const std::string& download_type);
  // The variant a download asks for, chosen while the catalogue streams in and nothing of it
  // kept: the first variant of a model named `model` (compared without case) whose precision
  // and backend equal those asked for and whose chipset ends with the one asked for. "Model
  // not found" when no variant matches.
  Result<Selection> downloadReq(const std::string& model, const std::string& precision,
                                const std::string& chipset, const std::string& backend);

 private:
  // The catalogue request to `model_endpoint` through `client`; the page's counts once every
  // model has gone to `each`.
  Result<PageCounts> listStream(http::Client& client, const std::string& model_endpoint,
                                const std::string& filter,
                                const std::function<void(models::ModelInfo&&)>& each);

  Settings settings_;
  http::Client& client_;
  AuthService& auth_;
};

}  // namespace tarn::service
