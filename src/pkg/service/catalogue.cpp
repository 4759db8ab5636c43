#include "pkg/service/catalogue.h"

namespace tarn::service {
CatalogueService::CatalogueService(Settings settings, AuthService& auth, TransferService& ps,
                                   std::ostream& out)
    : settings_(std::move(settings)), auth_(auth), ps_(ps), out_(out) {}
}  // namespace tarn::service
