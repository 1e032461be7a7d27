// Small helpers shared by the job tests: a port that refuses connections,
// reading a job's events from its channel, and a one-line form of an event.
#pragma once

#include "support/error_values.hpp"
#include "runtime/channel.hpp"
#include "runtime/event_sink.hpp"
#include "text/event_text.hpp"
#include "engine/events.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace pelter::test {

// A TCP port on 127.0.0.1 that is bound but not listening, so that every
// connection to it is refused at once, for as long as this object lives.
class RefusingPort {
public:
    // SOCK_CLOEXEC keeps a program started by a test from inheriting the descriptor, which would
    // hold the port after this object is gone.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroing leaves sin_port at 0, which asks the kernel to pick a free port at bind, so
        // tests running side by side do not fight over a fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The short circuit keeps the order: a socket, then the bind that assigns the port, then
        // getsockname, which writes that port back into address. Without listen() the port stays
        // taken, yet a connect to it is refused.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind a local port");
        }
        port_ = ntohs(address.sin_port);
    }
    // A copy would hold the same descriptor, and the second destructor would close a number that
    // may by then belong to another file.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    // Closing gives the port back to the system, and another process may then listen on it, so the
    // object has to outlive the job that connects to it.
    ~RefusingPort() { ::close(fd_); }

    std::uint16_t port() const { return port_; }
    std::string text() const { return std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Every event of a job, waiting until the job has dropped its sending end.
template <class T>
std::vector<T> receive_all(Receiver<T>& receiver) {
    std::vector<T> events;
    while (auto event = receiver.receive()) events.push_back(std::move(*event));
    return events;
}

// Every event of a job run here, on the test's thread, in the order it
// reported them: `run` is given the sink to hand the job.
template <class Event, class Run>
std::vector<Event> events_of(Run run) {
    // The sink's callback holds a reference to this vector and nothing locks it: run must finish
    // the job before it returns and must not keep the sink. Event cannot be deduced, so a caller
    // names it, as in events_of<DeployEvent>(...).
    std::vector<Event> events;
    run(EventSink<Event>([&events](Event event) { events.push_back(std::move(event)); }));
    return events;
}

inline std::string describe(const DeployEvent& event) {
    using E = DeployEvent;
    // A local class cannot have member templates, so there is no catch-all overload: an event kind
    // added to DeployEvent without a line here stops std::visit from compiling.
    struct Visitor {
        std::string operator()(const E::Connecting&) const { return "Connecting"; }
        std::string operator()(const E::LoggedIn&) const { return "LoggedIn"; }
        std::string operator()(const E::ListingSkins&) const { return "ListingSkins"; }
        std::string operator()(const E::CreatingSkin&) const { return "CreatingSkin"; }
        std::string operator()(const E::UpdatingSkin&) const { return "UpdatingSkin"; }
        std::string operator()(const E::Uploading& e) const {
            return "Uploading " + e.name + " " + std::to_string(e.index) + "/" + std::to_string(e.total);
        }
        std::string operator()(const E::Stored& e) const { return "Stored " + e.name + " " + std::to_string(e.bytes); }
        std::string operator()(const E::Sending& e) const {
            return "Sending " + e.name + " " + std::to_string(e.sent) + "/" + std::to_string(e.size);
        }
        std::string operator()(const E::FileFailed& e) const {
            return "FileFailed " + e.name + ": " + error_text(e.error);
        }
        std::string operator()(const E::Excluded& e) const {
            return "Excluded " + std::to_string(e.files) + " files " + std::to_string(e.folders) + " folders";
        }
        std::string operator()(const E::Skipped& e) const { return skipped_entry_line(e.entry); }
        std::string operator()(const E::Reconnecting& e) const {
            return "Reconnecting " + std::to_string(e.attempt) + "/" + std::to_string(e.of) + " " + error_text(e.error);
        }
        std::string operator()(const E::Reconnected&) const { return "Reconnected"; }
        std::string operator()(const E::ClearingCache&) const { return "ClearingCache"; }
        // With 2 of 3 uploaded, 15 bytes and 1 error this gives "Done 2/3 15 bytes 1 errors"; the
        // plural is fixed, so expected lines must use it too.
        std::string operator()(const E::Done& e) const {
            return "Done " + std::to_string(e.uploaded) + "/" + std::to_string(e.total) + " " +
                   std::to_string(e.bytes) + " bytes " + std::to_string(e.errors) + " errors";
        }
        std::string operator()(const E::Failed& e) const { return "Failed " + error_text(e.error); }
        std::string operator()(const E::RemovalPlanned& e) const {
            return "RemovalPlanned " + std::to_string(e.files) + "/" + std::to_string(e.skin_files);
        }
        std::string operator()(const E::Removed& e) const { return "Removed " + e.name; }
        std::string operator()(const E::RemoveFailed& e) const {
            return "RemoveFailed " + e.name + ": " + error_text(e.error);
        }
        // The parentheses around the suffix are needed because + binds tighter than ?: does.
        std::string operator()(const E::RemovalDone& e) const {
            return "RemovalDone " + std::to_string(e.removed) + " removed " + std::to_string(e.failed) + " failed" +
                   (e.maybe_unsupported ? " maybe unsupported" : "");
        }
        std::string operator()(const E::RemovalHeld& e) const {
            return "RemovalHeld " + std::to_string(e.files) + " after " + std::to_string(e.errors) + " errors";
        }
        std::string operator()(const E::RemovalRefused& e) const {
            return "RemovalRefused " + std::to_string(e.files) + "/" + std::to_string(e.skin_files) + " over " +
                   std::to_string(e.limit);
        }
        // Calling the visitor again on counts words them as their own event does, so a change to
        // that overload changes this line too.
        std::string operator()(const E::Stopped& e) const {
            return "Stopped after " + (*this)(e.counts) + ", " + std::to_string(e.unconfirmed) + " unconfirmed " +
                   std::to_string(e.not_sent) + " not sent";
        }
    };
    return std::visit(Visitor{}, event.value);
}

// Keeps the order and gives one line for each event, so a test can compare a whole run with a list
// of strings.
inline std::vector<std::string> describe(const std::vector<DeployEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& event : events) lines.push_back(describe(event));
    return lines;
}

}  // namespace pelter::test
