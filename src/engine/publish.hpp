// Publish and roll back: a skin made the server-wide default (or the default
// of some domains) in one step, with what it replaced kept in the publish
// history, and those defaults put back in one step. Both run on the
// caller's thread, on a logged-in session.
#pragma once

#include "engine/events.hpp"
#include "record/publish_history.hpp"

#include "pelter/error.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pelter {

// Where the history is kept, and for which server.
struct PublishPlace {
    std::filesystem::path folder;  // the state folder: record_folder()
    PublishKey key;
};

// The history's place for the server the settings name: the state folder
// (record_folder_from_environment) and the server and port as typed.
std::expected<PublishPlace, Error> publish_place(const JobRequest& settings);

struct PublishRequest {
    std::string skin;
    std::vector<std::string> domains;  // empty: the server-wide default
    std::int64_t now = 0;              // seconds since the epoch, for the history
};

struct PublishOutcome {
    Publish publish;        // the defaults set, and what each replaced
    DefaultSkins defaults;  // the server's defaults afterwards
};

// Checks that the skin is on the server and that every domain is known
// before it sets anything; then sets each default and adds what it replaced
// to the history. A default that fails to be set ends it, with the ones set
// before it in the history, so that a roll-back can undo them.
std::expected<PublishOutcome, Error> publish_skin(Session& session, const PublishRequest& request,
                                                  const PublishPlace& place);

struct RollbackOutcome {
    std::vector<PublishChange> restored;  // each with `previous` put back
    DefaultSkins defaults;                // the server's defaults afterwards
};

// The changes a roll-back of `domains` (empty: the server-wide default)
// would undo, newest first per scope; an error names the first scope that
// has nothing to roll back. Reads no server.
std::expected<std::vector<PublishChange>, Error> rollback_plan(const PublishHistory& history,
                                                               const std::vector<std::string>& domains);

// Puts back what the last publish of each scope replaced. Everything is
// checked before anything changes: a scope with nothing to roll back, a
// default changed since its publish (someone else set another skin), and a
// default that was not set before (the protocol can set a default, not unset
// one) each refuse the whole roll-back.
std::expected<RollbackOutcome, Error> roll_back(Session& session, const std::vector<std::string>& domains,
                                                const PublishPlace& place);

// "the server-wide default", or "the default of domain 'D'".
std::string scope_text(const std::optional<std::string>& domain);

}  // namespace pelter
