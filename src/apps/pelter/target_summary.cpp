/*
 * Turns the finished outcomes of several targets into a table, into JSON lines or into one exit
 * status, without changing them. The table is first collected as rows of text, because the column
 * widths depend on all rows, and only then joined. The JSON takes in each target's own output as
 * it stands, so that output must already be JSON.
 */
#include "apps/pelter/target_summary.hpp"

#include "engine/fan_out.hpp"
#include "text/event_text.hpp"
#include "apps/pelter/terminal_text.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace pelter {

namespace {

using Row = std::array<std::string, 6>;

// Looks for a result first, then for a failure; with neither, only the exit status is left to tell
// the outcome.
Row row_of(const TargetOutcome& outcome) {
    const std::string name = terminal_text(outcome.name);
    const std::string address = terminal_text(outcome.address);
    if (const auto& result = outcome.deploy.result) {
        // A stop takes precedence over the error count in the status text; the count still has its
        // own column.
        const std::string status = result->stopped ? deploy_status(DeployEvent::Stopped{})
                                                   : deploy_status(DeployEvent::Done{.errors = result->errors});
        return {name,
                address,
                fmt::format("{}/{}", result->uploaded, result->total),
                std::to_string(result->bytes),
                std::to_string(result->errors),
                status};
    }
    if (const auto& failure = outcome.deploy.failure)
        return {name, address, "-", "-", "-", terminal_text("failed: " + *failure)};
    // A dry run: its plan was printed instead.
    return {name, address, "-", "-", "-", outcome.status == EXIT_OK ? "planned" : "failed"};
}

}  // namespace

int combined_status(const std::vector<TargetOutcome>& outcomes) {
    // Another status (a signal's) leans neither way.
    std::vector<TargetResult> results;
    for (const TargetOutcome& outcome : outcomes) {
        // The three tests exclude each other, so an outcome adds at most one entry, and a status
        // that matches none of them adds nothing.
        if (outcome.status == EXIT_OK) results.push_back(TargetResult::Succeeded);
        if (outcome.status == EXIT_PARTIAL) results.push_back(TargetResult::Partial);
        if (outcome.status == EXIT_FAILED) results.push_back(TargetResult::Failed);
    }
    switch (combined_result(results)) {
        case TargetResult::Succeeded: return EXIT_OK;
        case TargetResult::Failed: return EXIT_FAILED;
        // Partial leaves the switch for the return below, which also gives the compiler a return
        // on every path.
        case TargetResult::Partial: break;
    }
    return EXIT_PARTIAL;
}

std::string format_target_table(const std::vector<TargetOutcome>& outcomes) {
    // The titles are an ordinary first row, so each column is at least as wide as its title.
    std::vector<Row> rows{{"TARGET", "ADDRESS", "UPLOADED", "BYTES", "ERRORS", "RESULT"}};
    for (const TargetOutcome& outcome : outcomes) rows.push_back(row_of(outcome));
    std::array<std::size_t, std::tuple_size_v<Row>> widths{};
    for (const Row& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    std::string text;
    for (const Row& row : rows) {
        // The last column is left out of the padding, so lines carry no trailing blanks. The inner
        // braces take the width from the next argument.
        for (std::size_t i = 0; i + 1 < row.size(); ++i) text += fmt::format("{:<{}}  ", row[i], widths[i]);
        text += row.back() + "\n";
    }
    return text;
}

std::string format_target_json(const std::vector<TargetOutcome>& outcomes) {
    std::string text;
    for (const TargetOutcome& outcome : outcomes) {
        // A copy, cut of its closing newlines so that the whole object stays on one line. It goes
        // in unquoted; nothing left means null, as a bare empty value would break the JSON.
        std::string result = outcome.output;
        while (!result.empty() && result.back() == '\n') result.pop_back();
        if (result.empty()) result = "null";
        const std::string error = outcome.deploy.failure ? json_string(*outcome.deploy.failure) : std::string("null");
        text += fmt::format("{{\"target\":{},\"address\":{},\"exit\":{},\"error\":{},\"result\":{}}}\n",
                            json_string(outcome.name), json_string(outcome.address), outcome.status, error, result);
    }
    return text;
}

}  // namespace pelter
