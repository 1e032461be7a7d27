/*
 * Compares folder files with the server's copies byte by byte, and puts the outcome into counts
 * and text. The transfer window drives the reads through callbacks that share one Comparison: an
 * item absent from the server's list becomes a problem without a request, and the others are
 * compared when their replies arrive. Once the window returns, the list is walked again for names
 * the folder lacks. The wording functions at the end depend only on the problem or counts they are
 * given.
 */
#include "engine/verify_files.hpp"

#include "local/local_file.hpp"
#include "engine/transfer_window.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace pelter {

namespace {

// Matches have no kind, so they are not counted here but at the end of Comparison::compare.
void count(VerifyCounts& counts, VerifyProblem::Kind kind) {
    switch (kind) {
        case VerifyProblem::Kind::Differs: ++counts.differ; break;
        case VerifyProblem::Kind::Missing: ++counts.missing; break;
        case VerifyProblem::Kind::ServerOnly: ++counts.server_only; break;
        case VerifyProblem::Kind::Failed: ++counts.failed; break;
    }
}

// Holds references only, so the items, the counts and the callback must outlive it; in
// verify_skin_files they are parameters and a local declared before it.
class Comparison {
public:
    Comparison(const std::vector<UploadItem>& items, VerifyCounts& counts,
               const std::function<void(const VerifyProblem&)>& on_problem)
        : items_(items), counts_(counts), on_problem_(on_problem) {}

    // Counting and telling happen together here, so the counts cannot drift from the problems the
    // caller hears of.
    void problem(const VerifyProblem& found) {
        count(counts_, found.kind);
        on_problem_(found);
    }

    // Serves both the reads the window gave up and the replies or local files that compare could
    // not read.
    void failed(std::size_t index, const Error& error) {
        problem({.kind = VerifyProblem::Kind::Failed, .name = items_[index].name, .error = error_text(error)});
    }

    // The local file is read only now, beside the one reply: memory holds
    // one file's two copies at a time, not the folder.
    void compare(std::size_t index, const std::string& reply) {
        const UploadItem& item = items_[index];
        // The reply is decoded before the disk is touched, so a bad reply costs no local read.
        // Each way out of this method counts the item once: failed, differing or matched.
        auto server = read_skin_file_reply(reply);
        if (!server) return failed(index, server.error());
        auto local = read_local_file(item.path);
        if (!local) return failed(index, local.error());
        if (auto differs = compare_contents(item.name, *server, *local)) return problem(*differs);
        ++counts_.matched;
    }

private:
    const std::vector<UploadItem>& items_;
    VerifyCounts& counts_;
    const std::function<void(const VerifyProblem&)>& on_problem_;
};

}  // namespace

std::optional<VerifyProblem> compare_contents(std::string_view name, std::span<const std::uint8_t> server,
                                              std::span<const std::uint8_t> local) {
    // Both sizes are filled in for either kind of difference; `offset` stays empty unless a
    // differing byte is found.
    VerifyProblem differs{.kind = VerifyProblem::Kind::Differs,
                          .name = std::string(name),
                          .server_size = server.size(),
                          .local_size = local.size()};
    // The search stops at the end of the shorter content. "abc" against "abd" gives offset 2;
    // "abc" against "abcd" reaches the server's end, so no offset is set and the sizes decide.
    auto [at_server, at_local] = std::ranges::mismatch(server, local);
    if (at_server != server.end() && at_local != local.end()) {
        differs.offset = static_cast<std::uint64_t>(at_server - server.begin());
        return differs;
    }
    if (server.size() != local.size()) return differs;
    return std::nullopt;
}

VerifyCounts verify_skin_files(Session& session, const JobRequest& job, const std::vector<UploadItem>& items,
                               const std::vector<SkinFile>& listed,
                               const std::function<void(const VerifyProblem&)>& on_problem,
                               const std::function<void(std::string_view, std::uint64_t, std::uint64_t)>& on_read,
                               const ReconnectReports& reconnects, const std::stop_token& stop) {
    VerifyCounts counts{.files = items.size()};
    Comparison comparison(items, counts, on_problem);
    // The keys view the names in `listed` and the values point at its elements, so `listed` must
    // stay unchanged while the map is in use. If a name is listed twice, emplace keeps the first
    // entry.
    std::map<std::string_view, const SkinFile*> on_server;
    for (const SkinFile& file : listed) on_server.emplace(file.name, &file);
    const TransferSteps steps{
        .needs_request =
            [&](std::size_t index) {
                const UploadItem& item = items[index];
                if (on_server.contains(item.name)) return true;
                comparison.problem({.kind = VerifyProblem::Kind::Missing, .name = item.name, .local_size = item.size});
                return false;
            },
        .request = [&](Session& on, std::size_t index) -> std::expected<TransferRequest, Error> {
            const UploadItem& item = items[index];
            // `on_read` may be empty, and calling an empty std::function throws. It can hear of
            // the same file twice, since a lost request is built again.
            if (on_read) on_read(item.name, index + 1, items.size());
            // `at` finds its entry because needs_request lets through only names that are in the
            // map. The request is built on the session handed in by the window.
            return TransferRequest{.command = read_skin_file_request(on, job.skin_name, item.name),
                                   .weight = expected_reply_bytes(on_server.at(item.name)->size)};
        },
        .answered = [&](std::size_t index, const std::string& reply) { comparison.compare(index, reply); },
        .failed = [&](std::size_t index, const Error& error) { comparison.failed(index, error); },
        .reconnects = reconnects,
    };
    // The reads a broken connection left unanswered go again once every file has had its turn.
    const TransferOutcome outcome = run_transfer(session, job, items.size(), steps, ResendLost::AfterPass, stop);
    counts.stopped = outcome.stopped;
    counts.unanswered = outcome.unanswered;
    counts.not_read = outcome.not_sent;
    // This pass needs only the two lists of names, so it also runs after a stop. With a, b and c
    // listed and a and b in the folder, c is reported; an unknown size is given as 0.
    std::set<std::string_view> in_folder;
    for (const UploadItem& item : items) in_folder.insert(item.name);
    for (const SkinFile& file : listed) {
        if (in_folder.contains(file.name)) continue;
        comparison.problem(
            {.kind = VerifyProblem::Kind::ServerOnly, .name = file.name, .server_size = file.size.value_or(0)});
    }
    return counts;
}

std::string_view verify_kind_word(VerifyProblem::Kind kind) {
    switch (kind) {
        case VerifyProblem::Kind::Differs: return "differs";
        case VerifyProblem::Kind::Missing: return "missing";
        case VerifyProblem::Kind::ServerOnly: return "server-only";
        case VerifyProblem::Kind::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators; without it the function would end with no
    // return value.
    return "";
}

std::string verify_problem_reason(const VerifyProblem& problem) {
    switch (problem.kind) {
        case VerifyProblem::Kind::Differs:
            // Tests whether an offset is present, not its value, so a difference at byte 0 is
            // still told as an offset.
            if (problem.offset) return "first difference at byte " + std::to_string(*problem.offset);
            return std::to_string(problem.server_size) + " bytes on the server, " + std::to_string(problem.local_size) +
                   " in the folder";
        case VerifyProblem::Kind::Missing: return "not on the server";
        case VerifyProblem::Kind::ServerOnly: return "not in the folder";
        case VerifyProblem::Kind::Failed: return problem.error;
    }
    return {};
}

std::string verify_problem_line(const VerifyProblem& problem) {
    const auto word = [&]() -> std::string_view {
        switch (problem.kind) {
            case VerifyProblem::Kind::Differs: return "DIFFER";
            case VerifyProblem::Kind::Missing: return "MISSING";
            case VerifyProblem::Kind::ServerOnly: return "SERVER-ONLY";
            case VerifyProblem::Kind::Failed: return "FAIL";
        }
        return {};
    }();
    // The word is empty only for a kind outside the enumerators, and then the name stands alone.
    if (word.empty()) return problem.name;
    return std::string(word) + " " + problem.name + ": " + verify_problem_reason(problem);
}

std::string verify_counts_line(const VerifyCounts& counts) {
    using std::to_string;
    // Server-only files are not part of `files`, so the problem counts can add up to more than the
    // total: 5/5 files may match beside 2 server-only.
    return to_string(counts.matched) + "/" + to_string(counts.files) + " files match, " + to_string(counts.differ) +
           " differ, " + to_string(counts.missing) + " missing, " + to_string(counts.server_only) + " server-only, " +
           to_string(counts.failed) + " failed" +
           (counts.stopped ? "; stopped: " + to_string(counts.unanswered) + " unanswered, " +
                                 to_string(counts.not_read) + " not read"
                           : std::string());
}

}  // namespace pelter
