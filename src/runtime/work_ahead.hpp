// Work begun on a thread of its own before its result is needed, so that it
// goes on while the caller does something else: a deploy walks its folder
// while it connects and logs in.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace pelter {

template <class Result>
class WorkAhead {
public:
    // Begins `work` now. Should the system refuse a thread, the work is done
    // on the thread that first asks for its result.
    explicit WorkAhead(std::function<Result()> work) : work_(std::move(work)) {
        try {
            thread_ = std::jthread([this] { run(); });
            started_ = true;
        } catch (const std::system_error&) {}
    }
    // Work already done: its result.
    WorkAhead(std::in_place_t, Result done) : started_(true), ended_(true), result_(std::move(done)) {}
    WorkAhead(const WorkAhead&) = delete;
    WorkAhead& operator=(const WorkAhead&) = delete;
    ~WorkAhead() = default;  // the thread is joined: the work ends before its object

    // Waits for the work to end and gives its result, for any number of
    // callers at once; what the work threw is thrown to each of them.
    Result& result() {
        std::unique_lock lock(mutex_);
        if (!started_) {
            started_ = true;
            lock.unlock();
            run();
            lock.lock();
        }
        done_.wait(lock, [this] { return ended_; });
        if (thrown_) std::rethrow_exception(thrown_);
        return *result_;
    }

private:
    void run() {
        std::optional<Result> result;
        std::exception_ptr thrown;
        try {
            result.emplace(work_());
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            result_ = std::move(result);
            thrown_ = std::move(thrown);
            ended_ = true;
        }
        done_.notify_all();
    }

    std::function<Result()> work_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool started_ = false;  // on a thread, or by a caller of result()
    bool ended_ = false;
    std::optional<Result> result_;
    std::exception_ptr thrown_;
    std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace pelter
