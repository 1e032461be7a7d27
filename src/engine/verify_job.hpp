// Reading a skin back and comparing it with a folder: the verify job, and the
// read-back that follows a deploy (the same reading, limited to the files the
// deploy stored).
#pragma once

#include "engine/events.hpp"
#include "engine/verify_files.hpp"
#include "runtime/event_sink.hpp"

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace pelter {

struct VerifyReport {
    std::string skin;
    std::string dir;
    VerifyCounts counts{};
    std::vector<VerifyProblem> problems{};  // in the order found
};

// Whether the server holds exactly what the folder holds: no file differs,
// is missing or failed, and (when `strict`) none is on the server only; a
// stopped comparison never passed.
bool verify_passed(const VerifyCounts& counts, bool strict);

struct VerifyRequest {
    JobRequest job;
    std::string dir;
    // Only these files are compared, and no server-only files are sought.
    // Absent: every file of the folder, and the skin's files beyond it.
    std::optional<std::set<std::string>> only{};
};

struct VerifyEvent {
    using Connecting = DeployEvent::Connecting;
    using LoggedIn = DeployEvent::LoggedIn;
    struct ListingFiles {};
    // The skin's list as the server gave it (before `only` narrows it).
    struct Listed {
        std::vector<SkinFile> files;
    };
    struct Comparing {
        std::uint64_t files = 0;
    };
    // The read of a file is about to be sent.
    struct Reading {
        std::string name;
        std::uint64_t index = 0;  // 1-based
        std::uint64_t total = 0;
    };
    struct Problem {
        VerifyProblem problem;
    };
    using Reconnecting = DeployEvent::Reconnecting;
    using Reconnected = DeployEvent::Reconnected;
    // The last event of a comparison made, or cut short by a stop (its
    // counts then say so).
    struct Done {
        VerifyReport report;
    };
    // The last event of a comparison that could not begin: the folder, the
    // connection or the skin's list failed.
    struct Failed {
        Error error;
    };
    using Variant = std::variant<Connecting, LoggedIn, ListingFiles, Listed, Comparing, Reading, Problem, Reconnecting,
                                 Reconnected, Done, Failed>;
    Variant value;
};

// Walks the folder, connects, lists the skin's files and compares each file,
// on the caller's thread; each problem is reported as it is found. A stop
// ends the comparison as verify_skin_files says, its counts marked stopped.
void run_verify(const VerifyRequest& request, const EventSink<VerifyEvent>& events, std::stop_token stop = {});

// The read-back after a deploy: `stored` compared with the deploy's folder.
void run_read_back(const JobRequest& job, const std::set<std::string>& stored, const EventSink<VerifyEvent>& events,
                   std::stop_token stop = {});

// Why a file read back after its upload is a failed file of the deploy:
// "read back: first difference at byte N", "read back: not on the server"...
std::string read_back_error(const VerifyProblem& problem);

}  // namespace pelter
