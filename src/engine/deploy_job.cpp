#include "local/source_walk.hpp"
#include "engine/deploy_job.hpp"
#include "local/file_digest.hpp"
#include "engine/job_session.hpp"
#include "local/local_file.hpp"
#include "engine/reconnect.hpp"
#include "engine/stop_grace.hpp"
#include "pelter/dispatcher.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <deque>
#include <optional>

namespace pelter {
namespace {

// A job whose window has gone keeps running; its lost messages are not an error.
void report(const EventSink<DeployEvent>& events, DeployEvent::Variant event) {
    (void)events.send(DeployEvent{std::move(event)});
}

void fail(const EventSink<DeployEvent>& events, Error error) {
    report(events, DeployEvent::Failed{std::move(error)});
}

// Every file not stored, failed or unconfirmed was never sent.
void stopped(const EventSink<DeployEvent>& events, DeployEvent::Done counts = {}, std::uint64_t unconfirmed = 0) {
    const std::uint64_t settled = counts.uploaded + counts.errors + unconfirmed;
    report(events, DeployEvent::Stopped{counts, unconfirmed, counts.total > settled ? counts.total - settled : 0});
}

void run_create_skin(Session& session, const EventSink<DeployEvent>& events,
                     const JobRequest& settings) {
    report(events, DeployEvent::CreatingSkin{});
    if (auto created = create_skin(session, settings.skin_name); !created) {
        return fail(events, std::move(created.error()));
    }
    report(events, DeployEvent::Done{});
}

void run_clear_cache(Session& session, const EventSink<DeployEvent>& events,
                     const JobRequest& settings) {
    report(events, DeployEvent::ClearingCache{});
    if (auto cleared = clear_skin_cache(session, settings.skin_name); !cleared) {
        return fail(events, std::move(cleared.error()));
    }
    report(events, DeployEvent::Done{});
}

// Creates the skin unless the server already has one of exactly this name.
std::expected<void, Error> ensure_skin(Session& session, const EventSink<DeployEvent>& events,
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
    std::size_t index;  // of the item in the deploy's list
    Ticket ticket;
    std::uint64_t request_bytes;
    std::uint64_t content_bytes;
    std::string sha256;  // of the content, when the deploy's hooks want it
};

// A store the connection lost before its answer came: the file goes again
// after a reconnect, or fails with `error` when none is left.
struct LostStore {
    std::size_t index;
    Error error;
};

// The stores of a deploy, several in flight on one connection within the
// window: the client sends only while the window has room and otherwise
// reads the oldest reply, so that neither side can be left writing to a
// peer that is not reading. While reconnects are left, a store the
// connection lost is held back to be sent again rather than failed; a
// server's refusal fails its file at once either way. Once a stop is asked
// nothing more is sent, the answers in flight are waited for STOP_GRACE at
// most, and the stores still unanswered then are counted as unconfirmed.
class StoreWindow {
public:
    StoreWindow(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                const std::vector<UploadItem>& items, DeployEvent::Done& counts, const DeployHooks& hooks,
                const std::stop_token& stop)
        : session_(session), events_(events), settings_(settings), items_(items), counts_(counts),
          hooks_(hooks), stop_(stop), reconnects_(settings), reconnects_given_up_(settings.retries == 0) {
        dispatcher_.emplace(session_);
    }

    // Whether a stop has been asked: no store may be sent any more.
    bool stopped() const noexcept { return stop_.stop_requested(); }

    // Stores sent whose answers did not come before the stop's wait ended.
    std::uint64_t unconfirmed() const noexcept { return unconfirmed_; }

    // Room for one more request, by count (or, once stopped, none is needed).
    void make_room() {
        while (in_flight_.size() >= std::max<std::size_t>(settings_.in_flight.requests, 1)) {
            if (stopped()) return settle();
            collect_oldest();
        }
    }

    // Sends the store of item `index` once its bytes fit; a failure to send is
    // the file's, reported after every store before it has been answered.
    // `progress` follows the writing of a long request.
    void send(std::size_t index, CommandRequest request, std::uint64_t content_bytes, std::string sha256,
              const WriteProgress& progress) {
        const std::uint64_t size = request.text.size();
        while (!in_flight_.empty() && bytes_ + size > settings_.in_flight.bytes && !stopped()) collect_oldest();
        if (stopped()) return settle();  // the file is not sent
        auto ticket = dispatcher_->send(request.text, std::move(request.id), progress);
        if (!ticket) {
            drain();
            return store_failed(index, std::move(ticket.error()));
        }
        in_flight_.push_back({index, std::move(*ticket), size, content_bytes, std::move(sha256)});
        bytes_ += size;
    }

    // Every answer taken, or, once stopped, those that come in time.
    void drain() {
        while (!in_flight_.empty()) {
            if (stopped()) return settle();
            collect_oldest();
        }
    }

    void file_failed(const UploadItem& item, Error error) {
        report(events_, DeployEvent::FileFailed{item.name, std::move(error)});
        ++counts_.errors;
    }

    // After a lost connection: answers what is still in flight, connects and
    // logs in again and puts the files to send again at the front of
    // `queue`, in their order; true then. When no reconnect is left, the lost
    // files fail with their errors, as do later ones. After a stop they are
    // unconfirmed: the connection broke before their answers came.
    bool recover(std::deque<std::size_t>& queue) {
        if (lost_.empty()) return false;
        drain();
        if (stopped()) {
            unconfirmed_ += lost_.size();
            lost_.clear();
            return false;
        }
        std::ranges::sort(lost_, {}, &LostStore::index);
        if (!reconnect(lost_.front().error, stop_)) {
            reconnects_given_up_ = true;
            if (stopped()) unconfirmed_ += lost_.size();  // the stop cut the reconnect short
            else
                for (LostStore& lost : lost_) file_failed(items_[lost.index], std::move(lost.error));
            lost_.clear();
            return false;
        }
        for (auto it = lost_.rbegin(); it != lost_.rend(); ++it) queue.push_front(it->index);
        lost_.clear();
        return true;
    }

private:
    StoreInFlight take_oldest() {
        StoreInFlight store = std::move(in_flight_.front());
        in_flight_.pop_front();
        bytes_ -= store.request_bytes;
        return store;
    }

    void collect_oldest() {
        StoreInFlight store = take_oldest();
        if (auto stored = dispatcher_->collect(store.ticket); !stored)
            return store_failed(store.index, std::move(stored.error()));
        confirmed(store);
    }

    // After a stop: the answers that come within the grace; then the
    // connection is given up, and the stores still unanswered (or whose
    // connection broke meanwhile) are unconfirmed.
    void settle() {
        const auto end = stop_grace_end();
        while (!in_flight_.empty() && !dispatcher_->connection_lost() && wait_until_grace_end(session_, end)) {
            StoreInFlight store = take_oldest();
            auto stored = dispatcher_->collect(store.ticket);
            if (stored) confirmed(store);
            else if (dispatcher_->connection_lost()) ++unconfirmed_;
            else file_failed(items_[store.index], std::move(stored.error()));  // the server refused it
        }
        unconfirmed_ += in_flight_.size();
        in_flight_.clear();
        bytes_ = 0;
        give_up_connection(session_);
    }

    void confirmed(const StoreInFlight& store) {
        const UploadItem& item = items_[store.index];
        ++counts_.uploaded;
        counts_.bytes += store.content_bytes;
        report(events_, DeployEvent::Stored{item.name, store.content_bytes});
        if (hooks_.confirmed) hooks_.confirmed(item, store.content_bytes, store.sha256);
    }

    // Only the transport's failures are held back: the server may simply not
    // have had the request, and a new connection can carry it. After a stop
    // (whose watchdog may have cut the wait) such a store is unconfirmed.
    void store_failed(std::size_t index, Error error) {
        if (stopped() && error.kind == ErrorKind::Transport) {
            ++unconfirmed_;
            return;
        }
        if (!reconnects_given_up_ && error.kind == ErrorKind::Transport)
            return lost_.push_back({index, std::move(error)});
        file_failed(items_[index], std::move(error));
    }

    // Connects and logs in again, after a back-off, until it works or the
    // deploy's reconnects are used up.
    bool reconnect(Error error, const std::stop_token& stop) {
        dispatcher_.reset();  // it belongs to the broken connection
        auto fresh = reconnects_.reconnect(error, stop, [this](const ReconnectAttempt& attempt) {
            report(events_, DeployEvent::Reconnecting{attempt.error, attempt.delay, attempt.attempt, attempt.of});
        });
        if (fresh) {
            {
                const auto held = watchdog_.hold();
                session_ = std::move(*fresh);
            }
            report(events_, DeployEvent::Reconnected{});
        }
        // Else still broken: every later store fails with its error.
        dispatcher_.emplace(session_);
        return fresh.has_value();
    }

    Session& session_;
    std::optional<Dispatcher> dispatcher_;  // on the connection of the moment
    const EventSink<DeployEvent>& events_;
    const JobRequest& settings_;
    const std::vector<UploadItem>& items_;
    DeployEvent::Done& counts_;
    const DeployHooks& hooks_;
    const std::stop_token& stop_;
    std::deque<StoreInFlight> in_flight_;
    std::uint64_t bytes_ = 0;  // of the requests in flight
    std::vector<LostStore> lost_;
    std::uint64_t unconfirmed_ = 0;
    Reconnects reconnects_;
    bool reconnects_given_up_;
    StopWatchdog watchdog_{session_, stop_};  // last: it watches the connection of the moment
};

// Sending events for one big store: how much of its request is written,
// told as bytes of the file, at most every SENDING_EVENT_INTERVAL or
// SENDING_EVENT_BYTES of the request.
class SendingReports {
public:
    SendingReports(const EventSink<DeployEvent>& events, const std::string& name, std::uint64_t size)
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
    const EventSink<DeployEvent>& events_;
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

// The counts of the files answered, and whether a stop ended the uploads
// early, with the stores it left unconfirmed.
struct UploadOutcome {
    DeployEvent::Done counts;
    bool stop_seen = false;
    std::uint64_t unconfirmed = 0;
};

// Reads, hashes when the hooks want it, and sends the store of item `index`.
void send_store(Session& session, const EventSink<DeployEvent>& events, const std::string& skin_name,
                const UploadItem& item, std::size_t index, const DeployHooks& hooks, StoreWindow& stores) {
    auto content = read_local_file(item.path);
    if (!content) return stores.file_failed(item, std::move(content.error()));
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
    stores.send(index, std::move(request), content_bytes, std::move(sha256), progress);
}

UploadOutcome upload_all(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                         const std::vector<UploadItem>& items, const DeployHooks& hooks,
                         const std::stop_token& stop) {
    DeployEvent::Done counts{.total = items.size()};
    // No file of a shared name is uploaded: which one the server would keep is chance.
    const std::vector<std::string> collisions = find_name_collisions(items);
    StoreWindow stores(session, events, settings, items, counts, hooks, stop);
    const std::uint64_t bytes_total = total_size(items);
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < items.size(); ++i) queue.push_back(i);
    do {
        while (!queue.empty()) {
            // With one request in flight, the earlier file's outcome comes before
            // this file's start, as when each store waited for its reply.
            stores.make_room();
            if (stores.stopped()) break;
            if (stores.recover(queue)) continue;
            const std::size_t index = queue.front();
            queue.pop_front();
            const UploadItem& item = items[index];
            report(events, DeployEvent::Uploading{item.name, index + 1, counts.total, bytes_total, item.size});
            if (const std::string& collision = collisions[index]; !collision.empty()) {
                stores.file_failed(item, make_error(ErrorKind::LocalFile, collision));
                continue;
            }
            send_store(session, events, settings.skin_name, item, index, hooks, stores);
        }
        // Every store is answered before the cache is cleared; one the
        // connection lost at the end goes again too. A stop, even one that
        // comes while the last answers are awaited, leaves the cache alone.
        stores.drain();
    } while (!stores.stopped() && stores.recover(queue));
    const bool stop_seen = stores.stopped();
    if (stop_seen) stores.recover(queue);  // a stop sends nothing more: the lost ones are unconfirmed
    return {counts, stop_seen, stores.unconfirmed()};
}

// The walked files to upload: all of them unless the hooks choose.
std::expected<UploadChoice, Error> choose_uploads(Session& session, const DeployHooks& hooks,
                                                        std::vector<UploadItem> walked) {
    if (!hooks.choose) return UploadChoice{std::move(walked)};
    return hooks.choose(session, walked);
}

void run_full(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
              const DeployHooks& hooks, const std::stop_token& stop) {
    auto tree = hooks.walked ? std::expected<SourceTree, Error>(*hooks.walked)
                             : walk_source_tree(settings.source_dir, settings.excludes);
    if (!tree) return fail(events, tree.error());
    // Told before anything is sent, so that a surprise can still be stopped.
    if (tree->excluded_files + tree->excluded_folders > 0) {
        report(events, DeployEvent::Excluded{tree->excluded_files, tree->excluded_folders, tree->sources});
    }
    for (const SkippedEntry& entry : tree->skipped) report(events, DeployEvent::Skipped{entry});
    if (stop.stop_requested()) return stopped(events, {.total = tree->items.size()});
    if (auto ready = ensure_skin(session, events, settings.skin_name); !ready) {
        return fail(events, std::move(ready.error()));
    }
    auto chosen = choose_uploads(session, hooks, std::move(tree->items));
    if (!chosen) return fail(events, std::move(chosen.error()));
    chosen->vanished = static_cast<std::uint64_t>(
        std::ranges::count(tree->skipped, SkipReason::Vanished, &SkippedEntry::reason));
    upload_and_clear(session, events, settings, *chosen, hooks, stop);
}

}  // namespace

void upload_and_clear(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                      const UploadChoice& chosen, const DeployHooks& hooks, const std::stop_token& stop) {
    auto [counts, stop_seen, unconfirmed] = upload_all(session, events, settings, chosen.items, hooks, stop);
    counts.unchanged = chosen.unchanged;
    // The rest of the folder is deployed; the run still says it was not all.
    counts.errors += chosen.vanished;
    // A stopped deploy leaves the cache as it was: the folder now holds some
    // new files beside old ones, and a clear would put that mix before the
    // skin's users; the cache keeps serving what it held. A stop that comes
    // once every answer is in is still one.
    if (stop_seen || stop.stop_requested()) return stopped(events, counts, unconfirmed);
    // The cache is cleared even when some files failed, so the rest takes effect.
    report(events, DeployEvent::ClearingCache{});
    if (auto cleared = clear_skin_cache(session, settings.skin_name); !cleared) {
        return fail(events, std::move(cleared.error()));
    }
    report(events, counts);
}

void run_full_deploy_on(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                        const DeployHooks& hooks, const std::stop_token& stop) {
    run_full(session, events, settings, hooks, stop);
}

std::expected<Session, Error> connect_and_login(const JobRequest& settings,
                                                      const EventSink<DeployEvent>& events) {
    report(events, DeployEvent::Connecting{});
    auto session = open_logged_in_session(settings);
    if (!session) {
        fail(events, session.error());
        return std::unexpected(std::move(session.error()));
    }
    report(events, DeployEvent::LoggedIn{});
    return session;
}

void run_deploy(const DeployRequest& request, const EventSink<DeployEvent>& events, std::stop_token stop) {
    auto session = connect_and_login(request.job, events);
    if (!session) return;  // already reported
    if (stop.stop_requested()) return stopped(events);
    switch (request.kind) {
        case DeployKind::Full: return run_full(*session, events, request.job, request.hooks, stop);
        case DeployKind::CreateSkin: return run_create_skin(*session, events, request.job);
        case DeployKind::ClearCache: return run_clear_cache(*session, events, request.job);
    }
}

void run_deploy_job(EventSink<DeployEvent> events, JobRequest settings, DeployKind kind) {
    run_stoppable_deploy_job(std::move(events), std::move(settings), kind, std::stop_token());
}

void run_stoppable_deploy_job(EventSink<DeployEvent> events, JobRequest settings, DeployKind kind,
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

void run_hooked_deploy_job(EventSink<DeployEvent> events, JobRequest settings, DeployHooks hooks,
                           std::stop_token stop) {
    auto session = connect_and_login(settings, events);
    if (!session) return;  // already reported
    if (stop.stop_requested()) return stopped(events);
    run_full(*session, events, settings, hooks, stop);
}

}  // namespace pelter
