// Proof that the server holds what a folder holds: every file of the folder
// is read back from the server, pipelined, and its bytes compared with the
// local file's as its reply arrives; the server's list of files names what
// is missing there and what it holds beyond the folder.
#pragma once

#include "engine/events.hpp"
#include "engine/reconnect.hpp"
#include "local/source_walk.hpp"
#include "pelter/session.hpp"
#include "pelter/skins.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

struct VerifyProblem {
    enum class Kind {
        Differs,     // the server's bytes are not the folder's
        Missing,     // in the folder, not on the server
        ServerOnly,  // on the server, not in the folder
        Failed,      // could not be compared: the read or the local file failed
    };
    Kind kind{};
    std::string name;
    // Differs: the first offset at which the bytes differ, or (when one is a
    // prefix of the other) the two sizes. Failed: the error.
    std::optional<std::uint64_t> offset{};
    std::uint64_t server_size = 0;
    std::uint64_t local_size = 0;
    std::string error{};
};

struct VerifyCounts {
    std::uint64_t files = 0;  // in the folder
    std::uint64_t matched = 0;
    std::uint64_t differ = 0;
    std::uint64_t missing = 0;
    std::uint64_t server_only = 0;
    std::uint64_t failed = 0;
    // Only after a stop: reads sent and not answered in time, files never read.
    bool stopped = false;
    std::uint64_t unanswered = 0;
    std::uint64_t not_read = 0;
};

// The problem of a file whose two contents are not equal, or none.
std::optional<VerifyProblem> compare_contents(std::string_view name, std::span<const std::uint8_t> server,
                                              std::span<const std::uint8_t> local);

// Compares each of `items` with the server's copy in the skin of `job`,
// `listed` being the server's list of the skin's files, with `job`'s
// requests in flight; each problem goes to `on_problem` as it is found
// (server-only files last), and `on_read` is told of each file whose read is
// about to be sent (1-based index, count of reads). As `job.retries` allows,
// the reads a broken connection left unanswered are made again on a new
// connection, which replaces `session` (`reconnects` hears of it); else
// they fail. Once `stop` is asked no more reads are sent, the replies in
// flight are waited for STOP_GRACE at most, and the counts say what was
// left unanswered and unread.
VerifyCounts verify_skin_files(Session& session, const JobRequest& job, const std::vector<UploadItem>& items,
                               const std::vector<SkinFile>& listed,
                               const std::function<void(const VerifyProblem&)>& on_problem,
                               const std::function<void(std::string_view, std::uint64_t, std::uint64_t)>& on_read = {},
                               const ReconnectReports& reconnects = {}, const std::stop_token& stop = {});

// The word for a problem's kind in a table: "differs", "missing",
// "server-only", "failed".
std::string_view verify_kind_word(VerifyProblem::Kind kind);
// What is wrong, as the line below gives it after the name: "first
// difference at byte N", "not on the server", the error...
std::string verify_problem_reason(const VerifyProblem& problem);

// One line for a problem: "DIFFER name: first difference at byte N",
// "DIFFER name: N bytes on the server, M in the folder", "MISSING name: not on
// the server", "SERVER-ONLY name: not in the folder", "FAIL name: error".
std::string verify_problem_line(const VerifyProblem& problem);

// "3/5 files match, 1 differ, 1 missing, 1 server-only, 0 failed", and after
// a stop "; stopped: 2 unanswered, 40 not read".
std::string verify_counts_line(const VerifyCounts& counts);

}  // namespace pelter
