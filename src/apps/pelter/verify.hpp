// The lines of a comparison of a skin with a folder: the verify command,
// and the read-back of a deploy --verify, which share the steps' lines.
#pragma once

#include "apps/pelter/commands.hpp"
#include "engine/verify_job.hpp"

#include <optional>

namespace pelter {

// The line of a step both share (connecting, listing, comparing,
// reconnecting) or the bar of a file being read; false for the other events.
bool print_verify_step(CommandContext& context, const VerifyEvent& event);

// The verify command's printing: problems on standard output as they are
// found (but with --json, whose report tells them at the end), then the
// summary or the JSON.
struct VerifyPrinter {
    bool strict = false;
    std::optional<VerifyReport> report{};
    std::optional<Error> failure{};

    void print(CommandContext& context, const VerifyEvent& event);
    // The result written; the exit status.
    int finish(CommandContext& context);
};

}  // namespace pelter
