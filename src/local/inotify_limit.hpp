// The kernel's limits on inotify, and what to tell a user who reaches one:
// the setting's name, its value now, and how to raise it for now and for
// good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelter {

// The number of inotify watches one user may hold: the lower of the
// system's setting and the one of this user namespace (a container's may
// be lower); absent when neither can be read.
std::optional<std::uint64_t> inotify_watch_limit();

// "the limit of inotify watches (fs.inotify.max_user_watches, now 8192) is
// reached; raise it with ..." for a watch that needs `more` watches than
// it got.
std::string watch_limit_advice(std::optional<std::uint64_t> limit, std::uint64_t more);

// The same for the number of inotify instances (fs.inotify.max_user_instances).
std::string instance_limit_advice();

}  // namespace pelter
