#include "jobs.hpp"
#include "file_digest.hpp"
#include "local_file.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <deque>

namespace pelter {
namespace {

// A job whose window has gone keeps running; its lost messages are not an error.
void report(const Sender<DeployEvent>& events, DeployEvent::Variant event) {
    (void)events.send(DeployEvent{std::move(event)});
}

void fail(const Sender<DeployEvent>& events, std::string message) {
    report(events, DeployEvent::Failed{std::move(message)});
}

void stopped(const Sender<DeployEvent>& events, DeployEvent::Done counts = {}) {
    report(events, DeployEvent::Stopped{counts});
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

// A store whose request has gone out and whose reply is still due.
struct StoreInFlight {
    const UploadItem* item;
    Ticket ticket;
    std::uint64_t request_bytes;
    std::uint64_t content_bytes;
    std::string sha256;  // of the content, when the deploy's hooks want it
};

// The stores of a deploy, several in flight on one connection within the
// window: the client sends only while the window has room and otherwise
// reads the oldest reply, so that neither side can be left writing to a
// peer that is not reading.
class StoreWindow {
public:
    StoreWindow(Session& session, const Sender<DeployEvent>& events, RequestWindow window,
                DeployEvent::Done& counts, const DeployHooks& hooks)
        : dispatcher_(session), events_(events), window_(window), counts_(counts), hooks_(hooks) {}

    // Room for one more request, by count.
    void make_room() {
        while (in_flight_.size() >= std::max<std::size_t>(window_.requests, 1)) collect_oldest();
    }

    // Sends the store of `item` once its bytes fit; a failure to send is the
    // file's, reported after every store before it has been answered.
    // `progress` follows the writing of a long request.
    void send(const UploadItem& item, CommandRequest request, std::uint64_t content_bytes, std::string sha256,
              const WriteProgress& progress) {
        const std::uint64_t size = request.text.size();
        while (!in_flight_.empty() && bytes_ + size > window_.bytes) collect_oldest();
        auto ticket = dispatcher_.send(request.text, std::move(request.id), progress);
        if (!ticket) {
            drain();
            return file_failed(item, std::move(ticket.error()));
        }
        in_flight_.push_back({&item, std::move(*ticket), size, content_bytes, std::move(sha256)});
        bytes_ += size;
    }

    void drain() {
        while (!in_flight_.empty()) collect_oldest();
    }

    void file_failed(const UploadItem& item, std::string error) {
        report(events_, DeployEvent::FileFailed{item.name, std::move(error)});
        ++counts_.errors;
    }

private:
    void collect_oldest() {
        StoreInFlight store = std::move(in_flight_.front());
        in_flight_.pop_front();
        bytes_ -= store.request_bytes;
        if (auto stored = dispatcher_.collect(store.ticket); !stored)
            return file_failed(*store.item, std::move(stored.error()));
        ++counts_.uploaded;
        counts_.bytes += store.content_bytes;
        report(events_, DeployEvent::Stored{store.item->name, store.content_bytes});
        if (hooks_.confirmed) hooks_.confirmed(*store.item, store.content_bytes, store.sha256);
    }

    Dispatcher dispatcher_;
    const Sender<DeployEvent>& events_;
    RequestWindow window_;
    DeployEvent::Done& counts_;
    const DeployHooks& hooks_;
    std::deque<StoreInFlight> in_flight_;
    std::uint64_t bytes_ = 0;  // of the requests in flight
};

// Sending events for one big store: how much of its request is written,
// told as bytes of the file, at most every SENDING_EVENT_INTERVAL or
// SENDING_EVENT_BYTES of the request.
class SendingReports {
public:
    SendingReports(const Sender<DeployEvent>& events, const std::string& name, std::uint64_t size)
        : events_(events), name_(name), size_(size), last_at_(std::chrono::steady_clock::now()) {}

    void operator()(std::uint64_t written, std::uint64_t total) {
        if (written >= total) return;  // written whole: its answer is what comes next
        const auto now = std::chrono::steady_clock::now();
        if (now - last_at_ < SENDING_EVENT_INTERVAL && written - last_written_ < SENDING_EVENT_BYTES) return;
        last_at_ = now;
        last_written_ = written;
        const double part = static_cast<double>(written) / static_cast<double>(total);
        const auto sent = static_cast<std::uint64_t>(part * static_cast<double>(size_));
        report(events_, DeployEvent::Sending{name_, sent, size_});
    }

private:
    const Sender<DeployEvent>& events_;
    const std::string& name_;
    std::uint64_t size_;
    std::chrono::steady_clock::time_point last_at_;
    std::uint64_t last_written_ = 0;
};

std::uint64_t total_size(const std::vector<UploadItem>& items) {
    std::uint64_t total = 0;
    for (const UploadItem& item : items) total += item.size;
    return total;
}

// The counts of the files answered, and whether a stop ended the uploads early.
struct UploadOutcome {
    DeployEvent::Done counts;
    bool stop_seen = false;
};

UploadOutcome upload_all(Session& session, const Sender<DeployEvent>& events,
                         const std::string& skin_name, const std::vector<UploadItem>& items,
                         RequestWindow window, const DeployHooks& hooks, const std::stop_token& stop) {
    DeployEvent::Done counts{.total = items.size()};
    // No file of a shared name is uploaded: which one the server would keep is chance.
    const std::vector<std::string> collisions = find_name_collisions(items);
    StoreWindow stores(session, events, window, counts, hooks);
    std::uint64_t index = 0;
    const std::uint64_t bytes_total = total_size(items);
    bool stop_seen = false;
    for (const UploadItem& item : items) {
        // Between files only: a store sent is always answered, so that the
        // counts say exactly which files the server has.
        if (stop.stop_requested()) {
            stop_seen = true;
            break;
        }
        // With one request in flight, the earlier file's outcome comes before
        // this file's start, as when each store waited for its reply.
        stores.make_room();
        report(events,
               DeployEvent::Uploading{item.name, ++index, counts.total, bytes_total, item.size});
        if (const std::string& collision = collisions[index - 1]; !collision.empty()) {
            stores.file_failed(item, collision);
            continue;
        }
        auto content = read_local_file(item.path);
        if (!content) {
            stores.file_failed(item, std::move(content.error()));
            continue;
        }
        // The bytes sent, not the file as it may be by the time the answer comes.
        std::string sha256 = hooks.confirmed ? sha256_hex(*content) : std::string();
        CommandRequest request = store_skin_file_request(session, skin_name, item.name, *content);
        const std::uint64_t content_bytes = content->size();
        content = {};  // the request holds the bytes now
        // Only a request long enough to be written in pieces is followed.
        SendingReports reports(events, item.name, content_bytes);
        WriteProgress progress;
        if (request.text.size() > WRITE_PROGRESS_PIECE)
            progress = [&reports](std::uint64_t written, std::uint64_t total) { reports(written, total); };
        stores.send(item, std::move(request), content_bytes, std::move(sha256), progress);
    }
    // Every store is answered before the cache is cleared (or, when stopped,
    // before the counts are reported).
    stores.drain();
    return {counts, stop_seen};
}

// The walked files to upload: all of them unless the hooks choose.
std::expected<UploadChoice, std::string> choose_uploads(Session& session, const DeployHooks& hooks,
                                                        std::vector<UploadItem> walked) {
    if (!hooks.choose) return UploadChoice{std::move(walked)};
    return hooks.choose(session, walked);
}

void run_full(Session& session, const Sender<DeployEvent>& events, const ConnectionSettings& settings,
              const DeployHooks& hooks, const std::stop_token& stop) {
    auto tree = walk_source_tree(settings.source_dir, settings.excludes);
    if (!tree) return fail(events, tree.error());
    // Told before anything is sent, so that a surprise can still be stopped.
    if (tree->excluded_files + tree->excluded_folders > 0) {
        report(events, DeployEvent::Excluded{tree->excluded_files, tree->excluded_folders, tree->sources});
    }
    if (stop.stop_requested()) return stopped(events, {.total = tree->items.size()});
    if (auto ready = ensure_skin(session, events, settings.skin_name); !ready) {
        return fail(events, std::move(ready.error()));
    }
    auto chosen = choose_uploads(session, hooks, std::move(tree->items));
    if (!chosen) return fail(events, std::move(chosen.error()));
    const std::vector<UploadItem>& items = chosen->items;
    auto [counts, stop_seen] = upload_all(session, events, settings.skin_name, items, settings.window, hooks, stop);
    counts.unchanged = chosen->unchanged;
    // A stopped deploy leaves the cache as it was: the folder now holds some
    // new files beside old ones, and a clear would put that mix before the
    // skin's users; the cache keeps serving what it held.
    if (stop_seen) return stopped(events, counts);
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
    run_stoppable_deploy_job(std::move(events), std::move(settings), kind, std::stop_token());
}

void run_stoppable_deploy_job(Sender<DeployEvent> events, ConnectionSettings settings, DeployKind kind,
                              std::stop_token stop) {
    auto session = connect_and_login(settings, events);
    if (!session) return;  // already reported
    if (stop.stop_requested()) return stopped(events);
    switch (kind) {
        case DeployKind::Full: return run_full(*session, events, settings, DeployHooks{}, stop);
        case DeployKind::CreateSkin: return run_create_skin(*session, events, settings);
        case DeployKind::ClearCache: return run_clear_cache(*session, events, settings);
    }
}

void run_hooked_deploy_job(Sender<DeployEvent> events, ConnectionSettings settings, DeployHooks hooks,
                           std::stop_token stop) {
    auto session = connect_and_login(settings, events);
    if (!session) return;  // already reported
    if (stop.stop_requested()) return stopped(events);
    run_full(*session, events, settings, hooks, stop);
}

}  // namespace pelter
