#include "connect_race.hpp"

#include "socket.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pelter {
namespace {

using Clock = std::chrono::steady_clock;

// One address's attempt: not started, under way (`fd`), or failed.
struct Attempt {
    SocketAddress address;
    int fd = -1;
    bool started = false;
    std::optional<Error> failure;
};

// The attempts of one race; every socket still open when it ends is
// closed, but for the winner's, which is handed out.
class Attempts {
public:
    explicit Attempts(const std::vector<SocketAddress>& addresses) {
        for (const SocketAddress& address : interleave_families(addresses))
            list_.push_back(Attempt{.address = address, .fd = -1, .started = false, .failure = std::nullopt});
    }
    Attempts(const Attempts&) = delete;
    Attempts& operator=(const Attempts&) = delete;
    ~Attempts() {
        for (Attempt& attempt : list_)
            if (attempt.fd >= 0) ::close(attempt.fd);
    }

    std::vector<Attempt>& list() noexcept { return list_; }
    std::size_t under_way() const {
        return static_cast<std::size_t>(std::ranges::count_if(list_, [](const Attempt& a) { return a.fd >= 0; }));
    }
    int take(Attempt& winner) { return std::exchange(winner.fd, -1); }

private:
    std::vector<Attempt> list_;
};

// Milliseconds to wait until `until` (rounded down, at least 1); -1 for none.
int wait_ms(std::optional<Clock::time_point> until) {
    if (!until) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT_MAX));
}

// Waits until an attempt under way reports, or until `until`; gives the
// events of each attempt's socket (0 for those not reporting or not under way).
std::expected<std::vector<short>, Error> wait_any(std::vector<Attempt>& attempts,
                                                  std::optional<Clock::time_point> until) {
    std::vector<pollfd> entries;
    for (const Attempt& attempt : attempts) entries.push_back({attempt.fd, POLLOUT, 0});  // -1: ignored
    while (true) {
        if (until && Clock::now() >= *until) return std::vector<short>(attempts.size(), 0);
        const int ready = ::poll(entries.data(), entries.size(), wait_ms(until));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(ErrorKind::Transport, errno));
        }
        if (ready == 0) continue;  // the wait's end is checked above
        std::vector<short> events;
        for (const pollfd& entry : entries) events.push_back(entry.revents);
        return events;
    }
}

// What became of each address, in the order they were taken.
Error race_failure(const std::vector<Attempt>& attempts) {
    const auto failure_of = [](const Attempt& attempt) {
        if (!attempt.started) return make_error(ErrorKind::Transport, "not tried, connect time-out spent");
        if (attempt.failure) return *attempt.failure;
        return make_error(ErrorKind::Transport, "connection timed out");  // still under way at the end
    };
    if (attempts.size() == 1) return in_step(failure_of(attempts.front()), address_text(attempts.front().address));
    std::string tried;
    for (const Attempt& attempt : attempts) {
        if (!tried.empty()) tried += "; ";
        tried += error_text(in_step(failure_of(attempt), address_text(attempt.address)));
    }
    return make_error(ErrorKind::Transport, std::move(tried));
}

}  // namespace

std::vector<SocketAddress> interleave_families(const std::vector<SocketAddress>& addresses) {
    if (addresses.empty()) return {};
    const int first_family = addresses.front().family();
    std::vector<SocketAddress> first;
    std::vector<SocketAddress> other;
    for (const SocketAddress& address : addresses)
        (address.family() == first_family ? first : other).push_back(address);
    std::vector<SocketAddress> order;
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

std::expected<int, Error> connect_racing(const std::vector<SocketAddress>& addresses, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds next_delay) {
    Attempts attempts(addresses);
    std::vector<Attempt>& list = attempts.list();
    const std::optional<Clock::time_point> deadline = limit.count() > 0 ? std::optional(Clock::now() + limit)
                                                                        : std::nullopt;
    const auto spent = [&] { return deadline && Clock::now() >= *deadline; };
    std::size_t next = 0;
    Clock::time_point next_start = Clock::now();
    while (!spent()) {
        // The next address when its turn has come, or at once when nothing
        // else is under way (a failure hands the turn on without a wait).
        while (next < list.size() && !spent() && (attempts.under_way() == 0 || Clock::now() >= next_start)) {
            Attempt& attempt = list[next++];
            attempt.started = true;
            auto started = start_connect(attempt.address);
            if (!started) {
                attempt.failure = std::move(started.error());
                next_start = Clock::now();
                continue;
            }
            attempt.fd = started->fd;
            if (started->connected) return attempts.take(attempt);
            next_start = Clock::now() + next_delay;
        }
        if (attempts.under_way() == 0) break;
        std::optional<Clock::time_point> until = deadline;
        if (next < list.size()) until = until ? std::min(*until, next_start) : next_start;
        auto events = wait_any(list, until);
        if (!events) return std::unexpected(std::move(events.error()));
        for (std::size_t i = 0; i < list.size(); ++i) {
            if ((*events)[i] == 0 || list[i].fd < 0) continue;
            if (auto connected = connect_outcome(list[i].fd, (*events)[i]); connected) return attempts.take(list[i]);
            else list[i].failure = std::move(connected.error());
            ::close(attempts.take(list[i]));
            next_start = Clock::now();
        }
    }
    return std::unexpected(race_failure(list));
}

}  // namespace pelter
