#include "pkg/service/node.h"

namespace tarn::service {
NodeService::NodeService(Settings settings, std::ostream& out)
    : settings_(std::move(settings)), out_(out) {}
}  // namespace tarn::service
