#include "local/source_walk.hpp"
#include "engine/deploy_job.hpp"
#include "local/file_digest.hpp"
#include "engine/job_session.hpp"
#include "local/local_file.hpp"
#include "engine/transfer_window.hpp"
#include "engine/remove_server_only.hpp"
#include "pelter/skins.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

namespace pelter {
namespace {

// A job whose window has gone keeps running; its lost messages are not an error.
void report(const EventSink<DeployEvent>& events, DeployEvent::Variant event) {
    (void)events.send(DeployEvent{std::move(event)});
}

void fail(const EventSink<DeployEvent>& events, Error error) { report(events, DeployEvent::Failed{std::move(error)}); }

// The last event of a deploy a stop ended, the cache left as it was.
void stopped(const EventSink<DeployEvent>& events, DeployEvent::Done counts = {}, std::uint64_t unconfirmed = 0,
             std::uint64_t not_sent = 0) {
    report(events, DeployEvent::Stopped{counts, unconfirmed, not_sent});
}

void run_create_skin(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings) {
    report(events, DeployEvent::CreatingSkin{});
    if (auto created = create_skin(session, settings.skin_name); !created) {
        return fail(events, std::move(created.error()));
    }
    report(events, DeployEvent::Done{});
}

void run_clear_cache(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings) {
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
// early, with the stores it left unconfirmed and the files it left unsent.
struct UploadOutcome {
    DeployEvent::Done counts;
    bool stop_seen = false;
    std::uint64_t unconfirmed = 0;
    std::uint64_t not_sent = 0;
};

// A file being read for a store sent as it is read: the bytes so far, their
// digest when wanted, and the checks of a whole read made at its end.
struct FileBeingSent {
    FileBeingSent(OpenedFile opened, std::uint64_t at_open, bool with_digest)
        : file(std::move(opened)), size(at_open), hashing(with_digest) {}

    std::expected<std::size_t, Error> read(std::span<std::uint8_t> into) {
        auto got = read_opened_piece(file, into);
        if (!got) return got;
        done += *got;
        if (done > size) return std::unexpected(file_changed_error());  // it has grown
        if (hashing) digest.add(into.first(*got));
        if (*got == into.size()) return got;
        if (done < size) return std::unexpected(file_changed_error());  // it has shrunk
        if (auto unchanged = check_unchanged_at_end(file); !unchanged) return std::unexpected(unchanged.error());
        if (hashing) sha256 = digest.finish_hex();
        ended = true;
        return got;
    }

    OpenedFile file;
    std::uint64_t size;
    bool hashing;
    std::uint64_t done = 0;
    Sha256Stream digest;
    std::string sha256;  // once ended, when hashing
    bool ended = false;
};

// What a deploy's transfer does with its files: each store is built from the
// file as it reads now, and each answer counted and told.
class StoreSteps {
public:
    StoreSteps(const EventSink<DeployEvent>& events, const JobRequest& job, const std::vector<UploadItem>& items,
               const DeployHooks& hooks)
        : events_(events), job_(job), items_(items), hooks_(hooks),
          // No file of a shared name is uploaded: which one the server would keep is chance.
          collisions_(find_name_collisions(items)), bytes_total_(total_size(items)), sent_(items.size()) {
        counts_.total = items.size();
    }

    DeployEvent::Done counts() const { return counts_; }

    TransferSteps steps() {
        return {.request = [this](Session& session, std::size_t index) { return request(session, index); },
                .answered = [this](std::size_t index, const std::string&) { confirmed(index); },
                .failed = [this](std::size_t index, Error error) { file_failed(index, std::move(error)); },
                .reconnects = {.reconnecting =
                                   [this](const ReconnectAttempt& attempt) {
                                       report(events_, DeployEvent::Reconnecting{attempt.error, attempt.delay,
                                                                                 attempt.attempt, attempt.of});
                                   },
                               .reconnected = [this] { report(events_, DeployEvent::Reconnected{}); }}};
    }

private:
    // What a store sent carries to its answer: the bytes sent, not the file
    // as it may be by the time the answer comes.
    struct SentStore {
        std::uint64_t content_bytes = 0;
        std::string sha256;  // when the hooks want it
    };

    // Opens item `index`'s file and builds its store: a file of one piece
    // or less is read whole first, a bigger one is read as it is sent.
    std::expected<TransferRequest, Error> request(Session& session, std::size_t index) {
        const UploadItem& item = items_[index];
        report(events_, DeployEvent::Uploading{item.name, index + 1, counts_.total, bytes_total_, item.size});
        if (const std::string& collision = collisions_[index]; !collision.empty())
            return std::unexpected(make_error(ErrorKind::LocalFile, collision));
        auto file = open_local_file(item.path, job_.max_file_bytes);
        if (!file) return std::unexpected(std::move(file.error()));
        if (static_cast<std::uint64_t>(file->at_open().st_size) <= job_.store_piece_bytes)
            return whole_store(session, index, *file);
        return streamed_store(session, index, std::move(*file));
    }

    // Reads, hashes when the hooks want it, and builds the store of item `index`.
    std::expected<TransferRequest, Error> whole_store(Session& session, std::size_t index, const OpenedFile& file) {
        const UploadItem& item = items_[index];
        auto content = read_opened_file(file);
        if (!content) return std::unexpected(std::move(content.error()));
        sent_[index] = {content->size(), hooks_.confirmed ? sha256_hex(*content) : std::string()};
        TransferRequest store{.command = store_skin_file_request(session, job_.skin_name, item.name, *content)};
        content = {};  // the request holds the bytes now
        store.weight = store.command.text.size();
        // Only a request long enough to be written in pieces is followed.
        if (store.command.text.size() > WRITE_PROGRESS_PIECE) store.progress = sending_reports(index);
        return store;
    }

    // The store of item `index`, read, hashed and encoded piece by piece as
    // it is written; the file's checks are made as its end is read, before
    // the request's last bytes go out.
    TransferRequest streamed_store(Session& session, std::size_t index, OpenedFile file) {
        const auto size = static_cast<std::uint64_t>(file.at_open().st_size);
        sent_[index] = {size, {}};
        auto reading = std::make_shared<FileBeingSent>(std::move(file), size, hooks_.confirmed != nullptr);
        PieceReader read = [this, index, reading](std::span<std::uint8_t> into) {
            auto got = reading->read(into);
            if (got && reading->ended) sent_[index].sha256 = std::move(reading->sha256);
            return got;
        };
        TransferRequest store{.command = {},
                              .streamed = store_skin_file_stream(session, job_.skin_name, items_[index].name, size,
                                                                 std::move(read), job_.store_piece_bytes)};
        store.command.id = store.streamed->id;
        store.weight = store.streamed->message_bytes();
        store.progress = sending_reports(index);
        return store;
    }

    WriteProgress sending_reports(std::size_t index) {
        return [reports = SendingReports(events_, items_[index].name, sent_[index].content_bytes)](
                   std::uint64_t written, std::uint64_t total) mutable { reports(written, total); };
    }

    void confirmed(std::size_t index) {
        const UploadItem& item = items_[index];
        SentStore sent = std::exchange(sent_[index], {});
        ++counts_.uploaded;
        counts_.bytes += sent.content_bytes;
        report(events_, DeployEvent::Stored{item.name, sent.content_bytes});
        if (hooks_.confirmed) hooks_.confirmed(item, sent.content_bytes, sent.sha256);
    }

    void file_failed(std::size_t index, Error error) {
        report(events_, DeployEvent::FileFailed{items_[index].name, std::move(error)});
        ++counts_.errors;
    }

    const EventSink<DeployEvent>& events_;
    const JobRequest& job_;
    const std::vector<UploadItem>& items_;
    const DeployHooks& hooks_;
    std::vector<std::string> collisions_;
    std::uint64_t bytes_total_;
    std::vector<SentStore> sent_;  // by item, while its store is in flight
    DeployEvent::Done counts_;
};

UploadOutcome upload_all(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                         const std::vector<UploadItem>& items, const DeployHooks& hooks, const std::stop_token& stop) {
    StoreSteps stores(events, settings, items, hooks);
    // A store that the connection lost goes again before any later file is read.
    const TransferOutcome outcome = run_transfer(session, settings, items.size(), stores.steps(), ResendLost::AtOnce,
                                                 stop);
    return {stores.counts(), outcome.stopped, outcome.unanswered, outcome.not_sent};
}

// The walked files to upload: all of them unless the hooks choose.
std::expected<UploadChoice, Error> choose_uploads(Session& session, const DeployHooks& hooks,
                                                  std::vector<UploadItem> walked) {
    if (!hooks.choose) return UploadChoice{std::move(walked)};
    return hooks.choose(session, walked);
}

void run_full(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
              const DeployHooks& hooks, FolderWalk& walk, const std::stop_token& stop) {
    auto tree = walk.take();
    if (!tree) return fail(events, tree.error());
    // Told before anything is sent, so that a surprise can still be stopped.
    if (tree->excluded_files + tree->excluded_folders > 0) {
        report(events, DeployEvent::Excluded{tree->excluded_files, tree->excluded_folders, tree->sources});
    }
    for (const SkippedEntry& entry : tree->skipped) report(events, DeployEvent::Skipped{entry});
    if (stop.stop_requested()) return stopped(events, {.total = tree->items.size()}, 0, tree->items.size());
    if (auto ready = ensure_skin(session, events, settings.skin_name); !ready) {
        return fail(events, std::move(ready.error()));
    }
    std::vector<std::string> removals;
    if (settings.delete_server_only) {
        auto chosen_removals = choose_removals(session, events, settings, *tree);
        if (!chosen_removals) return fail(events, std::move(chosen_removals.error()));
        removals = std::move(*chosen_removals);
    }
    auto chosen = choose_uploads(session, hooks, std::move(tree->items));
    if (!chosen) return fail(events, std::move(chosen.error()));
    chosen->removals = std::move(removals);
    chosen->vanished = static_cast<std::uint64_t>(
        std::ranges::count(tree->skipped, SkipReason::Vanished, &SkippedEntry::reason));
    upload_and_clear(session, events, settings, *chosen, hooks, stop);
}

}  // namespace

void upload_and_clear(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                      const UploadChoice& chosen, const DeployHooks& hooks, const std::stop_token& stop) {
    auto [counts, stop_seen, unconfirmed, not_sent] = upload_all(session, events, settings, chosen.items, hooks, stop);
    counts.unchanged = chosen.unchanged;
    // The rest of the folder is deployed; the run still says it was not all.
    counts.errors += chosen.vanished;
    // A stopped deploy leaves the cache as it was: the folder now holds some
    // new files beside old ones, and a clear would put that mix before the
    // skin's users; the cache keeps serving what it held. A stop that comes
    // once every answer is in is still one.
    if (stop_seen || stop.stop_requested()) return stopped(events, counts, unconfirmed, not_sent);
    if (run_removal_step(session, events, settings, chosen.removals, hooks.removed, counts, stop))
        return stopped(events, counts);
    // The cache is cleared even when some files failed, so the rest takes effect.
    report(events, DeployEvent::ClearingCache{});
    if (auto cleared = clear_skin_cache(session, settings.skin_name); !cleared) {
        return fail(events, std::move(cleared.error()));
    }
    report(events, counts);
}

void run_full_deploy_on(Session& session, const EventSink<DeployEvent>& events, const JobRequest& settings,
                        const DeployHooks& hooks, const std::stop_token& stop) {
    if (hooks.walked) return run_full(session, events, settings, hooks, *hooks.walked, stop);
    FolderWalk walked(walk_source_tree(settings.source_dir, settings.excludes));
    run_full(session, events, settings, hooks, walked, stop);
}

void run_deploy(const DeployRequest& request, const EventSink<DeployEvent>& events, std::stop_token stop) {
    // A full deploy walks its folder while it connects and logs in: a round
    // trip or three over a slow link, and the walk of a big tree, at once.
    std::shared_ptr<FolderWalk> walk = request.hooks.walked;
    if (request.kind == DeployKind::Full && !walk)
        walk = std::make_shared<FolderWalk>(request.job.source_dir, request.job.excludes);
    report(events, DeployEvent::Connecting{});
    auto session = open_logged_in_session(request.job);
    if (!session) return fail(events, std::move(session.error()));
    report(events, DeployEvent::LoggedIn{});
    if (stop.stop_requested()) return stopped(events);
    switch (request.kind) {
        case DeployKind::Full: return run_full(*session, events, request.job, request.hooks, *walk, stop);
        case DeployKind::CreateSkin: return run_create_skin(*session, events, request.job);
        case DeployKind::ClearCache: return run_clear_cache(*session, events, request.job);
    }
}

}  // namespace pelter
