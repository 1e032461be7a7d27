#include "apps/pelter/target_deploys.hpp"

#include "apps/pelter/commands.hpp"
#include "runtime/job_guard.hpp"
#include "apps/pelter/prefixed_stream.hpp"
#include "apps/pelter/target_summary.hpp"

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace pelter {

namespace {

using WalkedTrees = std::map<std::string, std::shared_ptr<const SourceTree>>;

// One walk per folder, however many targets get it. A walk that fails is
// left to each deploy, which fails with its error as a deploy alone would.
WalkedTrees walk_folders(const std::vector<TargetDeploy>& targets) {
    WalkedTrees trees;
    for (const TargetDeploy& target : targets) {
        const JobRequest& settings = target.settings;
        if (trees.contains(settings.source_dir)) continue;
        auto tree = walk_source_tree(settings.source_dir, settings.excludes);
        trees[settings.source_dir] = tree ? std::make_shared<const SourceTree>(std::move(*tree)) : nullptr;
    }
    return trees;
}

// What a deploy writes to standard output, held until all have ended.
struct CapturedOutput {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);

    // What was written; the stream is closed, and a second call gives nothing.
    std::string take() {
        if (stream != nullptr) std::fclose(stream);
        stream = nullptr;
        std::string text = buffer != nullptr ? std::string(buffer, size) : std::string();
        std::free(buffer);
        buffer = nullptr;
        size = 0;
        return text;
    }
    ~CapturedOutput() { take(); }
};

void deploy_to(const Arguments& args, const TargetDeploy& target, std::shared_ptr<const SourceTree> walked,
               std::FILE* log, Interruption& interruption, TargetOutcome& outcome) {
    outcome.name = target.name;
    outcome.address = connecting_to(target.settings);
    CapturedOutput captured;
    std::FILE* lines = open_prefixed_stream(target.name, log);
    CommandContext context{.settings = target.settings,
                           .json = args.json,
                           .progress = make_progress(args.quiet),
                           .out = captured.stream != nullptr ? captured.stream : stdout,
                           .walked = std::move(walked),
                           .outcome = &outcome.deploy,
                           .interruption = &interruption};
    context.progress.stream = lines != nullptr ? lines : log;
    context.progress.terminal = false;  // one bar per target would overwrite the others' lines
    if (captured.stream == nullptr || lines == nullptr) {
        outcome.status = report_failure(context, "no memory for the target's output", FailureKind::Internal);
    } else {
        // On a thread of its own an exception (no memory for a file) would end
        // every target's deploy; it fails only this one.
        try {
            outcome.status = run_command(CommandName::Deploy, args, context);
        } catch (...) {
            outcome.status = report_failure(context, job_exception_error(std::current_exception()));
        }
    }
    if (lines != nullptr) std::fclose(lines);
    outcome.output = captured.take();
}

// A dry run's plan, or what else a deploy printed, marked as the log lines are.
std::string prefixed_output(const TargetOutcome& outcome) {
    std::string text;
    std::size_t start = 0;
    while (start < outcome.output.size()) {
        std::size_t end = outcome.output.find('\n', start);
        if (end == std::string::npos) end = outcome.output.size();
        text += fmt::format("{}: {}\n", outcome.name, std::string_view(outcome.output).substr(start, end - start));
        start = end + 1;
    }
    return text;
}

}  // namespace

int run_target_deploys(const Arguments& args, const std::vector<TargetDeploy>& targets, std::FILE* out,
                       std::FILE* log) {
    // A dry run stores nothing and plans against each server's list: its walk is its own.
    const WalkedTrees trees = args.dry_run ? WalkedTrees{} : walk_folders(targets);
    std::vector<TargetOutcome> outcomes(targets.size());
    // One watch for the signals, before the deploys' threads: a Ctrl-C stops
    // them all. A dry run sends no store and ends on a signal as it always did.
    Interruption interruption;
    std::optional<InterruptWatch> watch;
    if (!args.dry_run) watch.emplace([&interruption](int signal) { interruption(signal); });
    {
        std::vector<std::jthread> deploys;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            auto tree = trees.contains(targets[i].settings.source_dir) ? trees.at(targets[i].settings.source_dir)
                                                                       : nullptr;
            deploys.emplace_back(deploy_to, std::cref(args), std::cref(targets[i]), std::move(tree), log,
                                 std::ref(interruption), std::ref(outcomes[i]));
        }
    }  // every deploy has ended
    std::string text;
    if (args.json) {
        text = format_target_json(outcomes);
    } else {
        if (args.dry_run)
            for (const TargetOutcome& outcome : outcomes) text += prefixed_output(outcome);
        text += format_target_table(outcomes);
    }
    std::fwrite(text.data(), 1, text.size(), out);
    if (const int signal = interruption.signal.load(); signal != 0) return interrupted_status(signal);
    return combined_status(outcomes);
}

}  // namespace pelter
