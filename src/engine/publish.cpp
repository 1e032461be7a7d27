/*
 * Makes a skin the server-wide default or the default of chosen domains, keeps what it replaced in
 * a history, and undoes it from there. Publishing and rolling back both load the history and check
 * everything first, then set one scope after another, save the history and read the defaults again
 * for the outcome. A failed check leaves the server and the history as they were. A set that fails
 * ends the loop, but the scopes set before it are still saved before the error is returned.
 */
#include "engine/publish.hpp"

#include "record/deploy_record.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pelter {
namespace {

// An empty list gives one scope without a domain, so the callers' loops run once, for the
// server-wide default. With domains "a" and "b" there are two scopes, and the server-wide default
// is left alone.
std::vector<std::optional<std::string>> scopes_of(const std::vector<std::string>& domains) {
    if (domains.empty()) return {std::nullopt};
    return {domains.begin(), domains.end()};
}

// The default of `domain` (none: the server-wide one) as read; none when not set.
std::optional<std::string> current_default(const DefaultSkins& defaults, const std::optional<std::string>& domain) {
    if (!domain) return defaults.server_default;
    const auto found = std::ranges::find(defaults.domains, *domain, &DomainSkin::domain);
    // A domain the server does not list gives none as well, just like a listed one without a skin;
    // publish_skin rules the first case out through check_domains.
    return found == defaults.domains.end() ? std::nullopt : found->skin;
}

std::expected<void, Error> check_domains(const DefaultSkins& defaults, const std::vector<std::string>& domains) {
    for (const std::string& domain : domains)
        if (std::ranges::find(defaults.domains, domain, &DomainSkin::domain) == defaults.domains.end())
            return std::unexpected(make_error(ErrorKind::Input, fmt::format("no domain '{}' on the server", domain)));
    return {};
}

Error refusal(std::string text) { return make_error(ErrorKind::Input, std::move(text)); }

std::string skin_or_none(const std::optional<std::string>& skin) {
    return skin ? fmt::format("'{}'", *skin) : std::string("not set");
}

}  // namespace

std::expected<PublishPlace, Error> publish_place(const JobRequest& settings) {
    auto folder = record_folder_from_environment();
    if (!folder) return std::unexpected(std::move(folder.error()));
    return PublishPlace{std::move(*folder), {settings.server, settings.port}};
}

std::string scope_text(const std::optional<std::string>& domain) {
    return domain ? fmt::format("the default of domain '{}'", *domain) : std::string("the server-wide default");
}

std::expected<PublishOutcome, Error> publish_skin(Session& session, const PublishRequest& request,
                                                  const PublishPlace& place) {
    // Loaded before anything is set: a history that cannot be read ends the publish while there is
    // still nothing to record.
    auto history = load_publish_history(place.folder, place.key);
    if (!history) return std::unexpected(std::move(history.error()));
    auto before = read_defaults(session);
    if (!before) return std::unexpected(std::move(before.error()));
    if (std::ranges::find(before->skins, request.skin) == before->skins.end())
        return std::unexpected(refusal(fmt::format("no skin '{}' on the server", request.skin)));
    if (auto known = check_domains(*before, request.domains); !known) return std::unexpected(known.error());

    Publish publish{request.now, {}};
    std::optional<Error> failure;
    for (const std::optional<std::string>& domain : scopes_of(request.domains)) {
        const auto domain_view = domain ? std::optional<std::string_view>(*domain) : std::nullopt;
        if (auto set = set_default_skin(session, domain_view, request.skin); !set) {
            failure = in_step(std::move(set.error()), "set " + scope_text(domain));
            break;
        }
        // Added only once the server has accepted the set, so the history holds no change that did
        // not happen. The replaced skin comes from the defaults read before the loop: publishing
        // 'b' over 'a' records 'b' with previous 'a'.
        publish.changes.push_back({domain, request.skin, current_default(*before, domain), false});
    }
    // If the second of three domains fails, the first is saved and the third is not tried; if the
    // first fails, the history is not written at all.
    if (!publish.changes.empty()) {
        history->push_back(publish);
        // An error from the loop wins over one from saving, which is then dropped.
        if (auto saved = save_publish_history(place.folder, place.key, *history); !saved && !failure)
            failure = in_step(std::move(saved.error()), "published, but the history was not kept");
    }
    if (failure) return std::unexpected(std::move(*failure));
    auto after = read_defaults(session);
    if (!after) return std::unexpected(in_step(std::move(after.error()), "published; reading the defaults"));
    return PublishOutcome{std::move(publish), std::move(*after)};
}

std::expected<std::vector<PublishChange>, Error> rollback_plan(const PublishHistory& history,
                                                               const std::vector<std::string>& domains) {
    // last_change_of gives a pointer into the history it is passed, one that roll_back writes
    // through, so the const history is copied for it. The plan takes copies of the changes because
    // those pointers die with this local history.
    PublishHistory copy = history;
    std::vector<PublishChange> plan;
    for (const std::optional<std::string>& domain : scopes_of(domains)) {
        const PublishChange* change = last_change_of(copy, domain);
        if (change == nullptr)
            return std::unexpected(
                refusal(fmt::format("nothing to roll back: no publish of {} is kept", scope_text(domain))));
        plan.push_back(*change);
    }
    return plan;
}

std::expected<RollbackOutcome, Error> roll_back(Session& session, const std::vector<std::string>& domains,
                                                const PublishPlace& place) {
    auto history = load_publish_history(place.folder, place.key);
    if (!history) return std::unexpected(std::move(history.error()));
    auto plan = rollback_plan(*history, domains);
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto now = read_defaults(session);
    if (!now) return std::unexpected(std::move(now.error()));
    // A loop of its own, ahead of the one that sets, so that a refusal for the last scope comes
    // before the first has been touched.
    for (const PublishChange& change : *plan) {
        const std::optional<std::string> current = current_default(*now, change.domain);
        // If 'b' was published over 'a' and the default is now 'c', putting 'a' back would
        // overwrite a later choice. A default that is no longer set differs too.
        if (current != change.skin)
            return std::unexpected(refusal(fmt::format("{} is {} now, not '{}' as published: nothing rolled back",
                                                       scope_text(change.domain), skin_or_none(current), change.skin)));
        // The setting loop below dereferences `previous` unchecked and relies on this test.
        if (!change.previous)
            return std::unexpected(refusal(
                fmt::format("{} was not set before the publish, and the server can set a default but not unset it: "
                            "nothing rolled back (set-default chooses another skin)",
                            scope_text(change.domain))));
    }
    RollbackOutcome outcome;
    std::optional<Error> failure;
    for (const PublishChange& change : *plan) {
        const auto domain_view = change.domain ? std::optional<std::string_view>(*change.domain) : std::nullopt;
        if (auto set = set_default_skin(session, domain_view, *change.previous); !set) {
            failure = in_step(std::move(set.error()), "set " + scope_text(change.domain));
            break;
        }
        // The plan holds copies, so the mark goes on the entry in the loaded history, which is
        // what gets saved, and only after the server has taken the old skin back.
        last_change_of(*history, change.domain)->rolled_back = true;
        outcome.restored.push_back(change);
    }
    if (!outcome.restored.empty()) {
        if (auto saved = save_publish_history(place.folder, place.key, *history); !saved && !failure)
            failure = in_step(std::move(saved.error()), "rolled back, but the history was not kept");
    }
    if (failure) return std::unexpected(std::move(*failure));
    auto after = read_defaults(session);
    if (!after) return std::unexpected(in_step(std::move(after.error()), "rolled back; reading the defaults"));
    outcome.defaults = std::move(*after);
    return outcome;
}

}  // namespace pelter
