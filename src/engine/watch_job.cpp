#include "engine/watch_job.hpp"

#include "engine/debounce.hpp"
#include "engine/job_session.hpp"
#include "local/source_walk.hpp"
#include "engine/deploy_job.hpp"
#include "engine/kept_record.hpp"
#include "engine/remove_server_only.hpp"
#include "pelter/error.hpp"
#include "engine/reconnect.hpp"
#include "local/tree_watch.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pelter {
namespace {

// Why a connection ended when nothing said why.
Error connection_lost() { return make_error(ErrorKind::Transport, "connection lost"); }

// Why a watch whose folder went ends: nothing it could upload would come from that folder.
Error folder_gone(const std::string& folder) {
    return make_error(ErrorKind::LocalFile, "the watched folder " + folder + " was removed or renamed; watch ended");
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Batches between two rewrites of the record, which keep its journal short.
constexpr unsigned BATCHES_PER_RECORD_SAVE = 256;

void report(const EventSink<WatchEvent>& events, WatchEvent::Variant event) {
    (void)events.send(WatchEvent{std::move(event)});  // a watch whose reader has gone runs on
}

// A descriptor that a stop request makes readable, so that the watch can
// sleep in poll() with no time-out while nothing happens.
class StopWake {
public:
    explicit StopWake(const std::stop_token& stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        callback_.emplace(stop, [fd = fd_] {
            const std::uint64_t one = 1;
            if (fd >= 0) (void)!::write(fd, &one, sizeof one);
        });
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    ~StopWake() {
        // First the callback, whose end waits for a stop request running it
        // on another thread: only then is the descriptor no longer written.
        callback_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Runs a deploy step here, its events handed to `on_event` as they come. A
// step that throws (the standard library does where memory runs out) ends
// its pass as a failed one; the watch goes on.
template <class Step, class OnEvent>
void run_step(Step step, OnEvent on_event) {
    const EventSink<DeployEvent> events([&on_event](DeployEvent event) { on_event(std::move(event)); });
    try {
        step(events);
    } catch (...) {
        (void)events.send(DeployEvent{DeployEvent::Failed{make_error(ErrorKind::Internal, "out of memory")}});
    }
}

class WatchRun {
public:
    WatchRun(const EventSink<WatchEvent>& events, JobRequest settings, const WatchOptions& options,
             std::stop_token stop, TreeWatch tree)
        : events_(events), settings_(std::move(settings)), options_(options), stop_(std::move(stop)), wake_(stop_),
          tree_(std::move(tree)), debounce_(options.debounce), root_(settings_.source_dir) {
        // The watch's own reconnects stand for the deploy's: one loop of them, without end.
        settings_.retries = 0;
    }

    void run() {
        if (!open_record()) return;
        warn_all();
        const std::uint64_t not_watched = tell_unwatched();
        auto first = open_logged_in_session(settings_);
        if (!first) return report(events_, WatchEvent::Failed{std::move(first.error())});
        session_.emplace(std::move(*first));
        if (!catch_up(PassReason::Start)) {
            // The first deploy tells what is wrong with the folder or the skin; nothing to wait out.
            if (!folder_in_place()) return finish(WatchEvent::Failed{*fatal_});
            if (!stop_.stop_requested()) return finish(WatchEvent::Failed{pass_error_.value_or(connection_lost())});
        }
        if (!stop_.stop_requested()) report(events_, WatchEvent::Watching{tree_.folders(), not_watched});
        while (!stop_.stop_requested() && !fatal_) {
            if (!session_ && !reconnect()) break;
            if (need_pass_ && !catch_up(need_pass_reason_)) continue;
            if (!wait_for_batch()) break;
            if (need_pass_) continue;  // changes were lost: the whole tree is looked at
            run_batch();
        }
        if (fatal_) return finish(WatchEvent::Failed{*fatal_});
        finish(WatchEvent::Stopped{});
    }

private:
    void finish(WatchEvent::Variant last) {
        save_record();
        report(events_, std::move(last));
    }

    // The watch holds the record's lock for as long as it runs: each of its
    // deploys goes on from the record as the last one left it.
    bool open_record() {
        RecordWaitHooks hooks{
            .waiting = [this](const std::string& line) { report(events_, WatchEvent::Warning{line}); }, .stop = stop_};
        auto opened = open_kept_record(settings_, hooks);
        if (!opened) {
            report(events_, WatchEvent::Failed{std::move(opened.error())});
            return false;
        }
        kept_ = std::move(*opened);
        return true;
    }

    void warn_all() {
        for (std::string& warning : std::exchange(kept_.warnings, {}))
            report(events_, WatchEvent::Warning{std::move(warning)});
    }

    // Written anew and its journal begun again.
    void save_record() {
        save_kept_record(kept_);
        if (kept_.folder) {
            if (auto journal = RecordJournal::open(*kept_.folder, kept_.key))
                kept_.journal.emplace(std::move(*journal));
        }
        warn_all();
    }

    DeployHooks hooks() {
        DeployHooks hooks;
        hooks.confirmed = [this](const UploadItem& item, std::uint64_t size, const std::string& sha256) {
            keep_confirmed(kept_, item.name, {size, sha256});
        };
        hooks.removed = [this](const std::string& name) { kept_.files.erase(name); };
        return hooks;
    }

    // A deploy of what changed since the record; false when it did not end
    // with the cache cleared (the connection is renewed then).
    bool catch_up(PassReason reason) {
        if (!folder_in_place()) return false;
        report(events_, WatchEvent::PassStarting{reason});
        // What happened before the walk is in the walk; what comes after is read next.
        drop_pending();
        DeployHooks hooks = this->hooks();
        hooks.choose = [this](Session& session, const std::vector<UploadItem>& items) {
            return choose_changed(session, settings_.skin_name, items, kept_.files);
        };
        bool cleared = false;
        bool refused = false;
        pass_error_.reset();
        run_step(
            [&](const EventSink<DeployEvent>& deploy) {
                run_full_deploy_on(*session_, deploy, settings_, hooks, stop_);
            },
            [&](DeployEvent event) {
                if (std::holds_alternative<DeployEvent::Done>(event.value)) cleared = true;
                if (std::holds_alternative<DeployEvent::RemovalRefused>(event.value)) refused = true;
                if (auto* failed = std::get_if<DeployEvent::Failed>(&event.value)) pass_error_ = failed->error;
                report(events_, WatchEvent::Pass{std::move(event)});
            });
        save_record();
        last_used_ = Clock::now();
        // --delete past its limit is refused again by every later pass: the watch ends.
        if (refused && pass_error_) fatal_ = pass_error_;
        if (!cleared) {
            session_.reset();
            need_pass_ = true;
            need_pass_reason_ = PassReason::Reconnected;
            return false;
        }
        need_pass_ = false;
        reconnects_ = 0;
        return true;
    }

    // Folders whose watch was refused since the last look; how many.
    std::uint64_t tell_unwatched() {
        UnwatchedFolders unwatched = tree_.take_unwatched();
        const std::uint64_t count = unwatched.count;
        if (count > 0) report(events_, WatchEvent::NotWatched{std::move(unwatched)});
        return count;
    }

    // False, with the watch's end set, once the folder's path no longer
    // names the folder watched: what is there now was never looked at.
    bool folder_in_place() {
        if (fatal_) return false;
        if (!tree_.root_in_place()) fatal_ = folder_gone(settings_.source_dir);
        return !fatal_;
    }

    void drop_pending() {
        touched_.clear();
        carried_.clear();
        held_removals_.clear();
        debounce_.take();
    }

    // Connects and logs in again after a back-off, until it works or a stop comes.
    bool reconnect() {
        Error error = pass_error_.value_or(connection_lost());
        while (!stop_.stop_requested()) {
            const auto delay = reconnect_delay(reconnects_ + 1, options_.longest_reconnect_delay);
            ++reconnects_;
            report(events_, WatchEvent::Reconnecting{error, delay, reconnects_});
            if (!sleep_watching(Clock::now() + delay)) return false;
            auto fresh = open_logged_in_session(settings_);
            if (fresh) {
                session_.emplace(std::move(*fresh));
                report(events_, WatchEvent::Reconnected{});
                need_pass_ = true;
                need_pass_reason_ = PassReason::Reconnected;
                return true;
            }
            error = std::move(fresh.error());
        }
        return false;
    }

    // Reads the tree's changes until `until` (none: until a batch is due);
    // false once a stop has come or the watch cannot go on.
    bool sleep_watching(std::optional<Clock::time_point> until) {
        for (;;) {
            if (stop_.stop_requested() || fatal_) return false;
            const auto deadline = until ? until : debounce_.due();
            int timeout = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) return true;
                timeout = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{tree_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) {
                fatal_ = system_error(ErrorKind::Internal, errno, "poll");
                return false;
            }
            if (ready > 0 && (fds[0].revents & POLLIN)) take_changes();
        }
    }

    void take_changes() {
        auto changes = tree_.read_changes();
        if (!changes) return;  // read again at the next wake-up
        tell_unwatched();
        if (changes->root_gone) {
            fatal_ = folder_gone(settings_.source_dir);
            return;
        }
        const auto now = Clock::now();
        if (changes->overflowed) {
            need_pass_ = true;
            need_pass_reason_ = PassReason::Overflowed;
            debounce_.changed(now);
        }
        for (TreeChange& change : changes->changes) {
            touched_.insert(std::move(change.local));
            debounce_.changed(now);
        }
    }

    // Waits until the tree has been quiet for the debounce after a change.
    bool wait_for_batch() {
        while (!debounce_.ready(Clock::now())) {
            if (!sleep_watching(std::nullopt)) return false;
        }
        return true;
    }

    // Whether `local` or one of its folders was touched, or it failed last time.
    bool is_due(const fs::path& local) const {
        if (carried_.contains(local)) return true;
        for (fs::path at = local; !at.empty(); at = at.parent_path()) {
            if (touched_.contains(at)) return true;
            if (!at.has_parent_path()) break;
        }
        return false;
    }

    // Touched paths that are no longer there, named by the files pelter
    // stored there: told, or with --delete returned to be removed (never
    // what the rules exclude).
    std::vector<std::string> report_removed(const std::set<std::string>& uploading, const IgnoreRules& rules) {
        std::vector<std::string> removals;
        for (const fs::path& local : touched_) {
            struct stat info {};
            if (::lstat((root_ / local).c_str(), &info) == 0 || errno != ENOENT) continue;
            const std::string name = upload_name_of(local);
            for (auto it = kept_.files.lower_bound(name); it != kept_.files.end(); ++it) {
                const bool below = it->first.size() > name.size() && it->first.starts_with(name) &&
                                   it->first[name.size()] == '/';
                if (it->first != name && !below) break;
                if (uploading.contains(it->first)) continue;
                if (!settings_.delete_server_only) {
                    report(events_, WatchEvent::RemovedLocally{it->first});
                } else if (!kept_on_server(it->first, rules, {})) {
                    removals.push_back(it->first);
                }
            }
        }
        return removals;
    }

    void run_batch() {
        const auto first_change = debounce_.first_change().value_or(Clock::now());
        debounce_.take();
        // A folder above the root renamed tells the watch nothing; its path is what the batch reads.
        if (!folder_in_place()) return;
        if (session_ && Clock::now() - last_used_ > options_.idle_reconnect) renew_idle_session();
        // Only what the kernel named, and what failed last time, is looked at:
        // the batch costs what changed, not what the folder holds.
        std::vector<fs::path> due(touched_.begin(), touched_.end());
        due.insert(due.end(), carried_.begin(), carried_.end());
        auto tree = walk_source_paths(settings_.source_dir, settings_.excludes, std::move(due));
        if (!tree) {
            WatchEvent::Batch failed;
            failed.error = tree.error();
            report(events_, std::move(failed));
            touched_.clear();
            return;
        }
        UploadChoice chosen;
        std::map<std::string, fs::path> local_of;
        std::set<std::string> uploading;
        std::set<std::string> walked;
        for (UploadItem& item : tree->items) {
            walked.insert(item.name);
            if (!is_due(item.local)) continue;
            local_of.emplace(item.name, item.local);
            uploading.insert(item.name);
            chosen.items.push_back(std::move(item));
        }
        chosen.removals = report_removed(uploading, tree->rules);
        // Held back last time; a file that came back is in the folder again.
        for (const std::string& name : std::exchange(held_removals_, {}))
            if (!walked.contains(name) && std::ranges::find(chosen.removals, name) == chosen.removals.end())
                chosen.removals.push_back(name);
        touched_.clear();
        carried_.clear();
        if (chosen.items.empty() && chosen.removals.empty()) return;  // only what stays home, or is gone, changed

        WatchEvent::Batch batch;
        bool cleared = false;
        const DeployHooks hooks = this->hooks();
        run_step(
            [&](const EventSink<DeployEvent>& deploy) {
                upload_and_clear(*session_, deploy, settings_, chosen, hooks, stop_);
            },
            [&](DeployEvent event) {
                if (auto* stored = std::get_if<DeployEvent::Stored>(&event.value)) {
                    batch.files.push_back(stored->name);
                    batch.bytes += stored->bytes;
                } else if (auto* failed = std::get_if<DeployEvent::FileFailed>(&event.value)) {
                    carried_.insert(local_of[failed->name]);  // goes again with the next batch
                    batch.failed.push_back(std::move(*failed));
                } else if (auto* removed = std::get_if<DeployEvent::Removed>(&event.value)) {
                    batch.removed.push_back(std::move(removed->name));
                } else if (auto* not_removed = std::get_if<DeployEvent::RemoveFailed>(&event.value)) {
                    batch.failed.push_back({std::move(not_removed->name), std::move(not_removed->error)});
                } else if (std::holds_alternative<DeployEvent::RemovalHeld>(event.value)) {
                    hold_removals(chosen.removals, batch);
                } else if (auto* ended = std::get_if<DeployEvent::Failed>(&event.value)) {
                    batch.error = ended->error;
                } else if (auto* stop = std::get_if<DeployEvent::Stopped>(&event.value)) {
                    batch.error = make_error(ErrorKind::Internal, "stopped before the cache was cleared");
                    batch.stopped = true;
                    batch.unconfirmed = stop->unconfirmed;
                    batch.not_sent = stop->not_sent;
                } else if (std::holds_alternative<DeployEvent::Done>(event.value)) {
                    cleared = true;
                }
            });
        last_used_ = Clock::now();
        batch.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(last_used_ - first_change);
        const bool lost = !cleared && !stop_.stop_requested();
        if (lost) pass_error_ = batch.error.value_or(connection_lost());
        report(events_, std::move(batch));
        if (lost) {
            // The files of this batch not confirmed are caught up by the next deploy of what changed.
            session_.reset();
            need_pass_ = true;
            need_pass_reason_ = PassReason::Reconnected;
        }
        if (++batches_since_save_ == BATCHES_PER_RECORD_SAVE) {
            batches_since_save_ = 0;
            save_record();
        }
    }

    // A store of the batch failed, so its removals wait for the next batch.
    void hold_removals(const std::vector<std::string>& names, WatchEvent::Batch& batch) {
        for (const std::string& name : names) {
            held_removals_.insert(name);
            batch.failed.push_back({name, make_error(ErrorKind::Input,
                                                     "not removed, as a store of this batch failed; "
                                                     "tried again with the next batch")});
        }
    }

    void renew_idle_session() {
        auto fresh = open_logged_in_session(settings_);
        if (fresh) session_.emplace(std::move(*fresh));
        // Else the batch finds out for itself and the connection is renewed after it.
    }

    const EventSink<WatchEvent>& events_;
    JobRequest settings_;
    WatchOptions options_;
    std::stop_token stop_;
    StopWake wake_;
    TreeWatch tree_;
    Debounce debounce_;
    fs::path root_;
    KeptRecord kept_;
    std::optional<Session> session_;
    Clock::time_point last_used_ = Clock::now();
    std::set<fs::path> touched_;  // since the last batch
    std::set<fs::path> carried_;  // failed in the last batch
    // --delete: not removed in the last batch, as one of its stores failed.
    std::set<std::string> held_removals_;
    bool need_pass_ = false;
    PassReason need_pass_reason_ = PassReason::Reconnected;
    std::optional<Error> pass_error_;  // why the last pass or batch did not end with a cleared cache
    std::optional<Error> fatal_;       // what ended the watch other than a stop
    unsigned reconnects_ = 0;
    unsigned batches_since_save_ = 0;
};

}  // namespace

void run_watch_job(const EventSink<WatchEvent>& events, const JobRequest& settings, const WatchOptions& options,
                   std::stop_token stop) {
    // Watched before the first deploy, so that nothing saved during it is missed.
    auto tree = TreeWatch::open(settings.source_dir, options.add_watch);
    if (!tree) return report(events, WatchEvent::Failed{std::move(tree.error())});
    WatchRun run(events, settings, options, std::move(stop), std::move(*tree));
    run.run();
}

}  // namespace pelter
