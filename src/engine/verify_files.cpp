#include "engine/verify_files.hpp"

#include "local/local_file.hpp"
#include "engine/read_window.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace pelter {

namespace {

void count(VerifyCounts& counts, VerifyProblem::Kind kind) {
    switch (kind) {
        case VerifyProblem::Kind::Differs: ++counts.differ; break;
        case VerifyProblem::Kind::Missing: ++counts.missing; break;
        case VerifyProblem::Kind::ServerOnly: ++counts.server_only; break;
        case VerifyProblem::Kind::Failed: ++counts.failed; break;
    }
}

// A read the connection lost before its reply came.
struct LostRead {
    std::size_t index;
    Error error;
};

class Comparison {
public:
    Comparison(const std::vector<UploadItem>& items, VerifyCounts& counts,
               const std::function<void(const VerifyProblem&)>& on_problem)
        : items_(items), counts_(counts), on_problem_(on_problem) {}

    void problem(VerifyProblem found) {
        count(counts_, found.kind);
        on_problem_(found);
    }

    void failed(const UploadItem& item, const Error& error) {
        problem({.kind = VerifyProblem::Kind::Failed, .name = item.name, .error = error_text(error)});
    }

    // A read that failed: kept in `lost` when the connection broke and the
    // comparison may connect again, else a failed file.
    void read_failed(std::size_t index, Error error) {
        if (lost_ && error.kind == ErrorKind::Transport) return lost_->push_back({index, std::move(error)});
        failed(items_[index], error);
    }

    // Reads that fail because the connection broke go to `lost` from now on;
    // none: they fail.
    void keep_lost_in(std::vector<LostRead>* lost) { lost_ = lost; }

    // The local file is read only now, beside the one reply: memory holds
    // one file's two copies at a time, not the folder.
    void compare(std::size_t index, std::expected<Bytes, Error> server) {
        const UploadItem& item = items_[index];
        if (!server) return read_failed(index, std::move(server.error()));
        auto local = read_local_file(item.path);
        if (!local) return failed(item, local.error());
        if (auto differs = compare_contents(item.name, *server, *local)) return problem(std::move(*differs));
        ++counts_.matched;
    }

private:
    const std::vector<UploadItem>& items_;
    std::vector<LostRead>* lost_ = nullptr;
    VerifyCounts& counts_;
    const std::function<void(const VerifyProblem&)>& on_problem_;
};

}  // namespace

std::optional<VerifyProblem> compare_contents(std::string_view name, std::span<const std::uint8_t> server,
                                              std::span<const std::uint8_t> local) {
    VerifyProblem differs{.kind = VerifyProblem::Kind::Differs,
                          .name = std::string(name),
                          .server_size = server.size(),
                          .local_size = local.size()};
    auto [at_server, at_local] = std::ranges::mismatch(server, local);
    if (at_server != server.end() && at_local != local.end()) {
        differs.offset = static_cast<std::uint64_t>(at_server - server.begin());
        return differs;
    }
    if (server.size() != local.size()) return differs;
    return std::nullopt;
}

VerifyCounts verify_skin_files(Session& session, std::string_view skin, const std::vector<UploadItem>& items,
                               const std::vector<SkinFile>& listed, RequestWindow window,
                               const std::function<void(const VerifyProblem&)>& on_problem,
                               const std::function<void(std::string_view, std::uint64_t, std::uint64_t)>&
                                   on_read,
                               const ReconnectSession& reconnect, const std::stop_token& stop) {
    VerifyCounts counts{.files = items.size()};
    Comparison comparison(items, counts, on_problem);
    std::map<std::string_view, const SkinFile*> on_server;
    for (const SkinFile& file : listed) on_server.emplace(file.name, &file);
    // Every file in the first pass; after a reconnect, those the broken
    // connection left unanswered.
    std::vector<std::size_t> to_read(items.size());
    for (std::size_t index = 0; index < items.size(); ++index) to_read[index] = index;
    while (!to_read.empty()) {
        std::vector<LostRead> lost;
        comparison.keep_lost_in(reconnect ? &lost : nullptr);
        ReadWindow reads(session, window, [&comparison](std::size_t index, std::expected<Bytes, Error> bytes) {
            comparison.compare(index, std::move(bytes));
        }, stop);
        for (std::size_t at = 0; at < to_read.size(); ++at) {
            const std::size_t index = to_read[at];
            const UploadItem& item = items[index];
            auto found = on_server.find(item.name);
            if (found == on_server.end()) {
                comparison.problem({.kind = VerifyProblem::Kind::Missing, .name = item.name, .local_size = item.size});
                continue;
            }
            reads.make_room();
            if (reads.stopped()) {
                counts.not_read += to_read.size() - at;
                break;
            }
            if (on_read) on_read(item.name, index + 1, items.size());
            auto sent = reads.send(index, read_skin_file_request(session, skin, item.name), found->second->size);
            if (!sent) {
                comparison.read_failed(index, std::move(sent.error()));
            } else if (!*sent) {
                counts.not_read += to_read.size() - at;
                break;
            }
        }
        reads.drain();
        counts.unanswered += reads.unanswered();
        if (stop.stop_requested()) {
            counts.stopped = true;
            counts.unanswered += lost.size();  // the broken connection's, not read again
            break;
        }
        if (lost.empty()) break;
        std::ranges::sort(lost, {}, &LostRead::index);
        Error error = lost.front().error;
        if (!reconnect(error)) {
            for (const LostRead& read : lost) comparison.failed(items[read.index], read.error);
            break;
        }
        to_read.clear();
        for (const LostRead& read : lost) to_read.push_back(read.index);
    }
    std::set<std::string_view> in_folder;
    for (const UploadItem& item : items) in_folder.insert(item.name);
    for (const SkinFile& file : listed) {
        if (in_folder.contains(file.name)) continue;
        comparison.problem({.kind = VerifyProblem::Kind::ServerOnly,
                            .name = file.name,
                            .server_size = file.size.value_or(0)});
    }
    return counts;
}

std::string verify_problem_line(const VerifyProblem& problem) {
    switch (problem.kind) {
        case VerifyProblem::Kind::Differs:
            if (problem.offset)
                return "DIFFER " + problem.name + ": first difference at byte " + std::to_string(*problem.offset);
            return "DIFFER " + problem.name + ": " + std::to_string(problem.server_size) +
                   " bytes on the server, " + std::to_string(problem.local_size) + " in the folder";
        case VerifyProblem::Kind::Missing: return "MISSING " + problem.name + ": not on the server";
        case VerifyProblem::Kind::ServerOnly: return "SERVER-ONLY " + problem.name + ": not in the folder";
        case VerifyProblem::Kind::Failed: return "FAIL " + problem.name + ": " + problem.error;
    }
    return problem.name;
}

std::string verify_counts_line(const VerifyCounts& counts) {
    using std::to_string;
    return to_string(counts.matched) + "/" + to_string(counts.files) + " files match, " + to_string(counts.differ) +
           " differ, " + to_string(counts.missing) + " missing, " + to_string(counts.server_only) +
           " server-only, " + to_string(counts.failed) + " failed" +
           (counts.stopped ? "; stopped: " + to_string(counts.unanswered) + " unanswered, " +
                                 to_string(counts.not_read) + " not read"
                           : std::string());
}

}  // namespace pelter
