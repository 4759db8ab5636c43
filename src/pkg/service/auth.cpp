#include "pkg/service/auth.h"

namespace tarn::service {
AuthService::AuthService(Settings settings, std::ostream& out)
    : settings_(std::move(settings)), out_(out) {}
}  // namespace tarn::service
