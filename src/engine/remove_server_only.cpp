/*
 * Works out which of the skin's files a deploy should delete, and deletes them. choose_removals
 * compares the server's listing with the walked folder and fails with an error when too many names
 * would go. run_removal_step takes such names and goes on only while the deploy has no errors.
 * remove_files then sends one request per name through the transfer window and turns the outcomes
 * into events and counts. Requests are known by their index in the vector of names, so it must not
 * change while they run.
 */
#include "engine/remove_server_only.hpp"

#include "engine/transfer_window.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>
#include <utility>

namespace pelter {
namespace {

void report(const EventSink<DeployEvent>& events, DeployEvent::Variant event) {
    (void)events.send(DeployEvent{std::move(event)});
}

// Whether `name` is `entry` itself or lies below it ("lib" or "lib/" above "lib/x").
bool is_at_or_below(std::string_view name, std::string_view entry) {
    // Without its slash "lib/" compares like "lib"; a bare "/" becomes empty and matches nothing.
    if (entry.ends_with('/')) entry.remove_suffix(1);
    if (entry.empty()) return false;
    // The character after the prefix must be a slash: "lib/x" lies below "lib", "library.js" does
    // not.
    return name == entry || (name.size() > entry.size() && name.starts_with(entry) && name[entry.size()] == '/');
}

Error refusal_error(const DeployEvent::RemovalRefused& refused, std::string_view skin) {
    if (refused.limit_given) {
        return make_error(ErrorKind::Input,
                          fmt::format("refusing to remove {} of the {} files of skin '{}': more than --max-delete {} "
                                      "allows; nothing was changed",
                                      refused.files, refused.skin_files, skin, refused.limit));
    }
    // The value offered is the count itself, the smallest limit that lets this removal through,
    // since a count equal to the limit passes.
    return make_error(ErrorKind::Input,
                      fmt::format("refusing to remove {} of the {} files of skin '{}': more than half of the skin "
                                  "(a mistyped folder?); give --max-delete {} to allow it; nothing was changed",
                                  refused.files, refused.skin_files, skin, refused.files));
}

// A removal refused by the server itself, not lost on the way: what a server
// that does not know the form answers.
bool is_refusal(const Error& error) { return error.kind == ErrorKind::Refused; }

}  // namespace

bool kept_on_server(std::string_view name, const IgnoreRules& rules, const std::vector<SkippedEntry>& skipped) {
    if (is_excluded(rules, name, false)) return true;
    return std::ranges::any_of(skipped, [&](const SkippedEntry& entry) { return is_at_or_below(name, entry.name); });
}

std::vector<std::string> server_only_to_remove(const SourceTree& tree, const std::vector<SkinFile>& listed) {
    // Holds views of the tree's own names, not copies, so the tree must stay unchanged while the
    // set is in use.
    std::unordered_set<std::string_view> in_folder;
    for (const UploadItem& item : tree.items) in_folder.insert(item.name);
    // Excluded names count as present in the folder, so their server copies stay.
    for (const std::string& name : tree.excluded) in_folder.insert(name);
    std::vector<std::string> names;
    for (const SkinFile& file : listed) {
        if (in_folder.contains(file.name) || kept_on_server(file.name, tree.rules, tree.skipped)) continue;
        names.push_back(file.name);
    }
    return names;
}

std::uint64_t removal_limit(std::uint64_t skin_files, std::optional<std::uint64_t> max_delete) {
    // A skin of 7 files gives 3, and a skin of one file gives 0. A given 0 is a real limit that
    // refuses every removal; only an absent value falls back to half.
    return max_delete.value_or(skin_files / 2);
}

std::optional<Error> removal_refusal(std::uint64_t count, std::uint64_t skin_files,
                                     std::optional<std::uint64_t> max_delete, std::string_view skin) {
    const std::uint64_t limit = removal_limit(skin_files, max_delete);
    // With 10 files and no given limit, 5 removals pass and 6 are refused.
    if (count <= limit) return std::nullopt;
    return refusal_error({count, skin_files, limit, max_delete.has_value()}, skin);
}

std::expected<std::vector<std::string>, Error> choose_removals(Session& session, const EventSink<DeployEvent>& events,
                                                               const JobRequest& settings, const SourceTree& tree) {
    auto listed = list_skin_files(session, settings.skin_name);
    if (!listed) return std::unexpected(in_step(std::move(listed.error()), "list the skin's files"));
    std::vector<std::string> names = server_only_to_remove(tree, *listed);
    const std::uint64_t count = names.size();
    const std::uint64_t limit = removal_limit(listed->size(), settings.max_delete);
    if (count > limit) {
        const DeployEvent::RemovalRefused refused{count, listed->size(), limit, settings.max_delete.has_value()};
        // The event carries the numbers, the returned error the text; both are made from the same
        // `refused`, so they agree.
        report(events, refused);
        return std::unexpected(refusal_error(refused, settings.skin_name));
    }
    // Sent even when there is nothing to remove, with a count of 0.
    report(events, DeployEvent::RemovalPlanned{count, listed->size()});
    return names;
}

RemovalOutcome remove_files(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                            const std::vector<std::string>& names,
                            const std::function<void(const std::string&)>& forget, const std::stop_token& stop) {
    RemovalOutcome outcome;
    std::uint64_t refused = 0;
    const TransferSteps steps{
        .request = [&](Session& on, std::size_t i) -> std::expected<TransferRequest, Error> {
            TransferRequest removal{.command = remove_skin_file_request(on, settings.skin_name, names[i])};
            // The window counts this length against the job's bound on bytes in flight.
            removal.weight = removal.command.text.size();
            return removal;
        },
        .answered =
            [&](std::size_t i, const std::string&) {
                ++outcome.removed;
                // Called only once the server has answered the removal, so a refused or lost one
                // is not forgotten. It may be empty.
                if (forget) forget(names[i]);
                report(events, DeployEvent::Removed{names[i]});
            },
        .failed =
            [&](std::size_t i, Error error) {
                ++outcome.failed;
                // Must look at the error before the report below moves it away.
                if (is_refusal(error)) ++refused;
                report(events, DeployEvent::RemoveFailed{names[i], in_step(std::move(error), "remove")});
            },
        .reconnects = {.reconnecting =
                           [&](const ReconnectAttempt& attempt) {
                               report(events, DeployEvent::Reconnecting{attempt.error, attempt.delay, attempt.attempt,
                                                                        attempt.of});
                           },
                       .reconnected = [&] { report(events, DeployEvent::Reconnected{}); }}};
    // A removal costs nothing to build: the lost ones go again once all had their turn.
    const TransferOutcome sent = run_transfer(session, settings, names.size(), steps, ResendLost::AfterPass, stop);
    // After a stop, names unanswered or unsent are in neither count, so removed and failed
    // together can be fewer than the names.
    outcome.stopped = sent.stopped;
    // With 5 failures, all 5 refused and nothing removed, this is true; one success or one failure
    // of another kind makes it false. The test for `refused` above 0 keeps a run without any
    // outcome from matching as 0 equal to 0.
    const bool maybe_unsupported = outcome.removed == 0 && refused > 0 && refused == outcome.failed;
    report(events, DeployEvent::RemovalDone{outcome.removed, outcome.failed, maybe_unsupported});
    return outcome;
}

bool run_removal_step(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                      const std::vector<std::string>& names, const std::function<void(const std::string&)>& forget,
                      DeployEvent::Done& counts, const std::stop_token& stop) {
    // With no names there is no event at all, not even RemovalDone.
    if (names.empty()) return false;
    // The folder is not all on the server: what it lacks is not all it lacks.
    if (counts.errors > 0) {
        report(events, DeployEvent::RemovalHeld{names.size(), counts.errors});
        // False here means "not stopped": held removals are told by the event and leave the counts
        // as they were.
        return false;
    }
    const RemovalOutcome outcome = remove_files(session, events, settings, names, forget, stop);
    counts.removed += outcome.removed;
    // A failed removal becomes an error of the deploy. Both counts are added before the return, so
    // a stopped run still reports what it did.
    counts.errors += outcome.failed;
    return outcome.stopped;
}

}  // namespace pelter
