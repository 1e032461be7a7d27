/*
 * Serves skin files over HTTP. start_http_preview binds a listener and passes each GET request to
 * serve_file, which splits the path into a skin name and a file name, checks both, and answers
 * with the bytes from cached_skin_file. A malformed name gets 400, and an absent skin or file gets
 * 404. The listener runs on a detached thread and its handler holds the Server by reference, so
 * the Server must outlive all request handling.
 */
#include "http_preview.hpp"

#include "names.hpp"
#include "request_log.hpp"

#include <httplib.h>

#include <memory>
#include <thread>

namespace pelter::devserver {
namespace {

// Goes by the text after the last dot, compared case-sensitively: "a/site.css" gives "css", while
// "x.PNG" and a name without a dot fall through to the generic binary type.
std::string content_type(std::string_view file) {
    const std::size_t dot = file.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? "" : file.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},         {"txt", "text/plain; charset=utf-8"},
        {"png", "image/png"},                 {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
        {"svg", "image/svg+xml"},             {"ico", "image/x-icon"},
        {"webp", "image/webp"},               {"woff2", "font/woff2"},
    };
    for (const auto& [known, type] : TYPES)
        if (extension == known) return std::string(type);
    return "application/octet-stream";
}

void serve_file(Server& server, const httplib::Request& request, httplib::Response& response) {
    std::string_view path = request.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string skin(path.substr(0, slash));
    std::string file = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
    // "/blue" and "/blue/" both become index.html of skin "blue", and "/blue/docs/" becomes
    // "docs/index.html".
    if (file.empty() || file.ends_with('/')) file += "index.html";
    if (!check_single_name(skin, "skin name") || !split_file_name(file)) {
        response.status = 400;
        response.set_content("bad name\n", "text/plain");
        return;
    }
    // The cache remembers failed reads as null entries, so asking has_skin first keeps requests
    // for unknown skins from filling it.
    const auto content = has_skin(server.store, skin)
                             ? cached_skin_file(server.cache, server.store, skin, file)
                             : nullptr;
    if (!content) {
        response.status = 404;
        response.set_content("not found\n", "text/plain");
        return;
    }
    response.set_content(reinterpret_cast<const char*>(content->data()), content->size(), content_type(file));
}

}  // namespace

std::expected<std::uint16_t, std::string> start_http_preview(Server& server, const ListenAddress& address) {
    // Lives until the process ends, as the threads serving it do.
    auto* http = new httplib::Server;
    http->Get(R"(/.*)", [&server](const httplib::Request& request, httplib::Response& response) {
        serve_file(server, request, response);
    });
    http->set_logger([](const httplib::Request& request, const httplib::Response& response) {
        log_line("[http] " + request.method + " " + request.path + " " + std::to_string(response.status));
    });
    int port = address.port;
    if (address.port == 0) port = http->bind_to_any_port(address.host);
    else if (!http->bind_to_port(address.host, address.port)) port = -1;
    // Port 0 lets the system choose a free port; a failure of either kind of bind arrives here as
    // a non-positive number.
    if (port <= 0) {
        delete http;
        return std::unexpected("http preview: cannot listen on " + address_text(address));
    }
    // The socket is already bound at this point, so the caller learns of a bind error, or of the
    // port really chosen, before the thread starts.
    std::thread([http] { http->listen_after_bind(); }).detach();
    return static_cast<std::uint16_t>(port);
}

}  // namespace pelter::devserver
