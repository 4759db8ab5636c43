// The model service: catalogue pages filtered by model name, and the path of a variant's file
// for a holder of a token the log-in service handed out.
#pragma once

#include "services/catalogue.h"
#include "services/login.h"
#include "services/router.h"

namespace tarn::services {

class Models {
 public:
  Models(const Catalogue& catalogue, const TokenBook& tokens, Router::LogLine log = {});

  void Mount(Router& router);
  Reply List(const RecordedRequest& req) const;
  Reply DownloadReference(const RecordedRequest& req) const;

 private:
  void Note(const std::string& line) const;

  const Catalogue& catalogue_;
  const TokenBook& tokens_;
  Router::LogLine log_;
};

}  // namespace tarn::services
