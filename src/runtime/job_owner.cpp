#include "runtime/job_owner.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace pelter {

JobOwner::JobOwner() : notes_(std::make_shared<EndNotes>()) {}

JobOwner::~JobOwner() { (void)stop_all_and_join(JOB_END_WAIT); }

JobOwner& JobOwner::operator=(JobOwner&& other) noexcept {
    if (this == &other) return *this;
    (void)stop_all_and_join(JOB_END_WAIT);
    notes_ = std::move(other.notes_);
    jobs_ = std::move(other.jobs_);
    next_id_ = other.next_id_;
    return *this;
}

std::expected<JobId, std::string> JobOwner::start(JobBody body) {
    if (!notes_) notes_ = std::make_shared<EndNotes>();  // moved from, and used again
    forget_ended();
    const JobId id{next_id_++};
    try {
        // Notes the body's return, however it returns, and wakes an owner that waits.
        struct NoteTheEnd {
            std::shared_ptr<EndNotes> notes;  // alive while this thread is, detached or not
            std::uint64_t id;
            ~NoteTheEnd() {
                {
                    std::lock_guard lock(notes->mutex);
                    notes->ended_ids.push_back(id);
                }
                notes->ended.notify_all();
            }
        };
        std::jthread thread([notes = notes_, id, body = std::move(body)](std::stop_token stop) mutable {
            const NoteTheEnd note{std::move(notes), id.value};
            body(std::move(stop));
        });
        jobs_.push_back(Job{id, std::move(thread)});
    } catch (const std::exception& error) {  // std::system_error, or no memory for the thread
        return std::unexpected("cannot start a worker thread: " + std::string(error.what()));
    }
    return id;
}

void JobOwner::request_stop(JobId id) {
    const auto job = std::ranges::find(jobs_, id, &Job::id);
    if (job != jobs_.end()) job->thread.request_stop();
}

void JobOwner::request_stop_all() {
    for (Job& job : jobs_) job.thread.request_stop();
}

void JobOwner::forget_ended() {
    if (!notes_) return;  // moved from
    std::list<std::uint64_t> ended;
    {
        std::lock_guard lock(notes_->mutex);
        ended.swap(notes_->ended_ids);
    }
    // A body that has returned leaves its thread at once: these joins are short.
    for (const std::uint64_t id : ended) {
        jobs_.remove_if([id](const Job& job) { return job.id.value == id; });
    }
}

std::size_t JobOwner::stop_all_and_join(std::chrono::milliseconds bound) {
    request_stop_all();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    forget_ended();
    while (!jobs_.empty()) {
        {
            std::unique_lock lock(notes_->mutex);
            if (!notes_->ended.wait_until(lock, deadline, [&] { return !notes_->ended_ids.empty(); })) break;
        }
        forget_ended();
    }
    const std::size_t left = jobs_.size();
    // A job still running now is most likely blocked in a network wait,
    // which ends at its own time-out (up to half a minute): it ends with the
    // process instead. Its shared notes stay alive with it.
    for (Job& job : jobs_) job.thread.detach();
    jobs_.clear();
    return left;
}

}  // namespace pelter
