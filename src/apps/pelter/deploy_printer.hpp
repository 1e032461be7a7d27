// The lines and the result of a deploy, a create or a clear-cache as its
// events come: log lines and the bar on standard error, the result (or the
// failure) at the end. For a full deploy also the record's lines and the
// read-back's.
#pragma once

#include "apps/pelter/commands.hpp"
#include "engine/recorded_deploy_job.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelter {

class DeployPrinter {
public:
    DeployPrinter(const CommandContext& context, bool changed_only, DeployResult::Of of);

    void print(CommandContext& context, const DeployEvent& event);
    void print(CommandContext& context, const RecordedDeployEvent& event);
    // The result (or the failure) written, then the record's last warnings;
    // the exit status.
    int finish(CommandContext& context);

private:
    void print_read_back(CommandContext& context, const VerifyEvent& event);
    int finish_result(CommandContext& context);

    DeployResult result_;
    std::optional<Error> failure_;
    bool done_ = false;
    bool deploy_begun_ = false;
    bool read_back_ended_ = false;
    // --max-delete (or the half rule) refused the deploy: a usage of its
    // own, not a failure of the server.
    bool removal_refused_ = false;
    // The bar counts the files the server has stored, not those sent.
    std::uint64_t stored_count_ = 0;
    std::string in_transit_;
    // The record's warnings once the deploy has begun: told after its result.
    std::vector<std::string> later_warnings_;
};

}  // namespace pelter
