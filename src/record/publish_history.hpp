// What each publish replaced, per server: the defaults it set and the ones
// they took the place of, so that a roll-back can put those back. The
// server itself remembers only the defaults of now.
//
// One file per server and port below the state folder
// ($XDG_STATE_HOME/pelter), named by the SHA-256 of the key and holding the
// key itself; the newest MAX_PUBLISHES publishes are kept.
#pragma once

#include "pelter/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

inline constexpr std::size_t MAX_PUBLISHES = 100;

struct PublishKey {
    std::string server;
    std::uint16_t port = 0;
};

// One default a publish set.
struct PublishChange {
    std::optional<std::string> domain;    // none: the server-wide default
    std::string skin;                     // what the publish set
    std::optional<std::string> previous;  // what it replaced; none: no default was set
    bool rolled_back = false;
    bool operator==(const PublishChange&) const = default;
};

struct Publish {
    std::int64_t time = 0;  // seconds since the epoch
    std::vector<PublishChange> changes;
    bool operator==(const Publish&) const = default;
};

using PublishHistory = std::vector<Publish>;  // oldest first

std::filesystem::path publish_history_path(const std::filesystem::path& folder, const PublishKey& key);

// The history of the key; empty when there is none. A file that is not one
// of this key's, or that cannot be read, is an error: a roll-back must not
// guess.
std::expected<PublishHistory, Error> load_publish_history(const std::filesystem::path& folder, const PublishKey& key);

// Writes the newest MAX_PUBLISHES of `history` whole (folders 0700, file 0600).
std::expected<void, Error> save_publish_history(const std::filesystem::path& folder, const PublishKey& key,
                                                const PublishHistory& history);

// The newest change of `domain` (none: the server-wide default) that is not
// rolled back yet; none when there is no such change.
PublishChange* last_change_of(PublishHistory& history, const std::optional<std::string>& domain);

}  // namespace pelter
