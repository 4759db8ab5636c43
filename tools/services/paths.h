// Where each request of the wire goes: the local agent's paths, the log-in service's and the
// model service's, named once for the services, the sandbox and the tests.
#pragma once

#include <array>
#include <string_view>

namespace tarn::services {

// The local agent.
inline constexpr std::string_view kAccountPath = "/api/v1/gr/account";
inline constexpr std::string_view kEndpointPath = "/api/v1/gr/endpoint";
inline constexpr std::string_view kRenamePath = "/api/v1/gr/rename";
inline constexpr std::string_view kNodeRegister = "/api/v1/node/register";
inline constexpr std::string_view kNodeRemove = "/api/v1/node/remove";
inline constexpr std::string_view kNodeReconnect = "/api/v1/node/reconnect";
inline constexpr std::string_view kNodeRefreshEnable = "/api/v1/node/refresh-enable";
inline constexpr std::string_view kNodeList = "/api/v1/node/list";
inline constexpr std::array<std::string_view, 5> kNodePaths = {
    kNodeRegister, kNodeRemove, kNodeReconnect, kNodeRefreshEnable, kNodeList};

// The authentication service.
inline constexpr std::string_view kLoginPath = "/api/v1/user/login";

// The model service.
inline constexpr std::string_view kCataloguePath = "/api/v1/model/front-end/list";
inline constexpr std::string_view kDownloadRefPath = "/api/v1/performance-reference/download";

}  // namespace tarn::services
