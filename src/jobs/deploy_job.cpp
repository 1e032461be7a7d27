#include "jobs.hpp"
#include "local_file.hpp"
#include "pelter/skins.hpp"

#include <algorithm>

namespace pelter {
namespace {

// A job whose window has gone keeps running; its lost messages are not an error.
void report(const Sender<DeployEvent>& events, DeployEvent::Variant event) {
    (void)events.send(DeployEvent{std::move(event)});
}

void fail(const Sender<DeployEvent>& events, std::string message) {
    report(events, DeployEvent::Failed{std::move(message)});
}

void run_create_skin(Session& session, const Sender<DeployEvent>& events,
                     const ConnectionSettings& settings) {
    report(events, DeployEvent::CreatingSkin{});
    if (auto created = create_skin(session, settings.skin_name); !created) {
        return fail(events, std::move(created.error()));
    }
    report(events, DeployEvent::Done{});
}

void run_clear_cache(Session& session, const Sender<DeployEvent>& events,
                     const ConnectionSettings& settings) {
    report(events, DeployEvent::ClearingCache{});
    if (auto cleared = clear_skin_cache(session, settings.skin_name); !cleared) {
        return fail(events, std::move(cleared.error()));
    }
    report(events, DeployEvent::Done{});
}

// Creates the skin unless the server already has one of exactly this name.
std::expected<void, std::string> ensure_skin(Session& session, const Sender<DeployEvent>& events,
                                             const std::string& skin_name) {
    report(events, DeployEvent::ListingSkins{});
    auto names = list_skins(session);
    if (!names) return std::unexpected(std::move(names.error()));
    if (std::ranges::find(*names, skin_name) != names->end()) {
        report(events, DeployEvent::UpdatingSkin{});
        return {};
    }
    report(events, DeployEvent::CreatingSkin{});
    return create_skin(session, skin_name);
}

DeployEvent::Done upload_all(Session& session, const Sender<DeployEvent>& events,
                             const std::string& skin_name, const std::vector<UploadItem>& items) {
    DeployEvent::Done counts{.total = items.size()};
    // No file of a shared name is uploaded: which one the server would keep is chance.
    const std::vector<std::string> collisions = find_name_collisions(items);
    std::uint64_t index = 0;
    for (const UploadItem& item : items) {
        report(events, DeployEvent::Uploading{item.name, ++index, counts.total});
        if (const std::string& collision = collisions[index - 1]; !collision.empty()) {
            report(events, DeployEvent::FileFailed{item.name, collision});
            ++counts.errors;
            continue;
        }
        auto content = read_local_file(item.path);
        if (!content) {
            report(events, DeployEvent::FileFailed{item.name, std::move(content.error())});
            ++counts.errors;
            continue;
        }
        if (auto stored = store_skin_file(session, skin_name, item.name, *content); !stored) {
            report(events, DeployEvent::FileFailed{item.name, std::move(stored.error())});
            ++counts.errors;
            continue;
        }
        ++counts.uploaded;
        counts.bytes += content->size();
    }
    return counts;
}

void run_full(Session& session, const Sender<DeployEvent>& events,
              const ConnectionSettings& settings) {
    const auto items = walk_source_dir(settings.source_dir);
    if (!items) return fail(events, items.error());
    if (auto ready = ensure_skin(session, events, settings.skin_name); !ready) {
        return fail(events, std::move(ready.error()));
    }
    const DeployEvent::Done counts = upload_all(session, events, settings.skin_name, *items);
    // The cache is cleared even when some files failed, so the rest takes effect.
    report(events, DeployEvent::ClearingCache{});
    if (auto cleared = clear_skin_cache(session, settings.skin_name); !cleared) {
        return fail(events, std::move(cleared.error()));
    }
    report(events, counts);
}

}  // namespace

std::expected<Session, std::string> connect_and_login(const ConnectionSettings& settings,
                                                      const Sender<DeployEvent>& events) {
    report(events, DeployEvent::Connecting{});
    auto session = connect(settings.server, settings.port, settings.timeouts);
    if (!session) {
        fail(events, session.error());
        return std::unexpected(std::move(session.error()));
    }
    if (auto logged_in = login(*session, settings.user, settings.password); !logged_in) {
        fail(events, logged_in.error());
        return std::unexpected(std::move(logged_in.error()));
    }
    report(events, DeployEvent::LoggedIn{});
    return session;
}

void run_deploy_job(Sender<DeployEvent> events, ConnectionSettings settings, DeployKind kind) {
    auto session = connect_and_login(settings, events);
    if (!session) return;  // already reported
    switch (kind) {
        case DeployKind::Full: return run_full(*session, events, settings);
        case DeployKind::CreateSkin: return run_create_skin(*session, events, settings);
        case DeployKind::ClearCache: return run_clear_cache(*session, events, settings);
    }
}

}  // namespace pelter
