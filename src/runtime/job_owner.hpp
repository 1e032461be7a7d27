// The owner of a program's job threads: it starts a job body on a thread it
// keeps, can ask one job or all of them to stop, forgets the threads that
// have ended, and at its end asks every job to stop and waits for them, but
// only for a short while. Any body will do: a deploy, a watch, a browse.
// Touched by one thread only (the window's); the job threads share nothing
// with it but their stop requests and the note that they have ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace pelter {

// Names one started job for as long as its owner remembers it.
struct JobId {
    std::uint64_t value = 0;
    bool operator==(const JobId&) const = default;
};

// What a job runs: it looks at the token between its steps and ends early
// once a stop has been asked for. It reports its own failures (run_guarded
// keeps exceptions in): one that escapes ends the program, as on any thread.
using JobBody = std::move_only_function<void(std::stop_token)>;

// How long the owner's end waits for its jobs, all together.
inline constexpr std::chrono::milliseconds JOB_END_WAIT{2'000};

class JobOwner {
public:
    JobOwner();
    JobOwner(JobOwner&&) noexcept = default;
    // Ends this owner's jobs as its end would, then takes over the other's.
    JobOwner& operator=(JobOwner&& other) noexcept;
    JobOwner(const JobOwner&) = delete;
    JobOwner& operator=(const JobOwner&) = delete;
    // stop_all_and_join(JOB_END_WAIT).
    ~JobOwner();

    // Runs `body` on a new thread. Errors: the system could not start one.
    std::expected<JobId, std::string> start(JobBody body);

    // Asks the job to stop; a job that has ended or was forgotten is left alone.
    void request_stop(JobId id);
    void request_stop_all();

    // Joins and forgets the threads whose bodies have returned.
    void forget_ended();

    // Threads kept: running, or ended and not yet forgotten.
    std::size_t kept() const noexcept { return jobs_.size(); }

    // Asks every job to stop and waits up to `bound` in all for them to end.
    // The threads still running then are detached: a job blocked in a
    // network read ends at its own time-out, and a program that is ending
    // must not wait that long for it. Returns how many were left running.
    std::size_t stop_all_and_join(std::chrono::milliseconds bound);

private:
    // What a job thread shares with its owner: how many bodies have
    // returned, under the mutex, and the wake-up for the owner's wait. Held
    // by shared pointer so that a detached thread may outlive the owner.
    struct EndNotes {
        std::mutex mutex;
        std::condition_variable ended;
        std::list<std::uint64_t> ended_ids;
    };
    struct Job {
        JobId id;
        std::jthread thread;
    };

    std::shared_ptr<EndNotes> notes_;
    std::list<Job> jobs_;
    std::uint64_t next_id_ = 1;
};

}  // namespace pelter
