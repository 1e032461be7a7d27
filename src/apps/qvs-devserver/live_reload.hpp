// The preview's live reload: each HTML page it serves carries a small script
// that listens to its skin's event stream and reloads the page when that
// skin's cache is cleared, so that a browser on the preview shows each
// deploy or watch batch without a keypress.
//
// The event stream of a skin is GET /<skin>/?live-reload, answered with
// text/event-stream: a "retry" line, then "event: reload" (its data the skin,
// as its URL spells it) each time the skin's cache is cleared, and a comment line every 15 s so that a
// vanished browser is noticed. A query string cannot be part of a skin or
// file name (a "?" in a name comes percent-encoded), so the endpoint never
// hides a file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelter::devserver {

// Percent-encodes all but the unreserved characters of URLs: the result is
// safe in a path, a header, an HTML attribute and a script's string.
std::string url_component(std::string_view text);

// `page` with the live-reload script of `skin` put before its last </body>
// (else before its last </html>, either in any case); a document with
// neither is no whole page and is left as it is.
std::string with_live_reload(std::string_view page, std::string_view skin);

// The skin whose event stream a request head asks for; none when the head
// is not a GET of /<skin>/?live-reload. The skin is percent-decoded and not
// yet checked as a name.
std::optional<std::string> live_reload_request(std::string_view head);

// The open event streams, served by one thread of their own.
class EventStreams {
public:
    // Starts the thread, which runs until the process ends: keep the object
    // as long. None when the thread's wake-up descriptor cannot be made.
    static std::unique_ptr<EventStreams> start(std::size_t max_streams);
    virtual ~EventStreams() = default;

    // Takes over `fd`, a connection that asked for `skin`'s stream: answers
    // it (or refuses it with 503 when max_streams are open) and closes it
    // when the browser goes or a write fails.
    virtual void add(int fd, std::string skin) = 0;
    // Sends "reload" to the streams of `skin`; from any thread.
    virtual void cleared(std::string_view skin) = 0;
};

}  // namespace pelter::devserver
