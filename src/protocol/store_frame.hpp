// The text around the Base64 of a store request: what comes before the
// file's bytes and what after. The Base64 text needs no XML escaping, so the
// request is head + Base64 + tail, whether built whole or sent in pieces.
#pragma once

#include <string>
#include <string_view>

namespace pelter {

struct StoreFrame {
    std::string head;
    std::string tail;
};

StoreFrame store_request_frame(std::string_view id, std::string_view skin, std::string_view file);

}  // namespace pelter
