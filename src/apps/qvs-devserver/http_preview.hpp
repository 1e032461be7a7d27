// The HTTP preview: GET /<skin>/<file> served from the skin cache.
#pragma once

#include "apps/qvs-devserver/listener.hpp"
#include "apps/qvs-devserver/server.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace pelter::devserver {

// Binds the address and serves on threads of its own until the process ends;
// gives the bound port.
std::expected<std::uint16_t, std::string> start_http_preview(Server& server, const ListenAddress& address);

}  // namespace pelter::devserver
