// The pelter program run against a development server of the test's own:
// its address, port and user on the command line, its password through
// QVS_PASSWORD (unless the test gives its own environment for it).
#pragma once

#include "support/devserver.hpp"
#include "run_process.hpp"

#include <string>
#include <vector>

namespace pelter::test {

inline ProcessResult pelter_against(const DevServer& server, const std::vector<std::string>& args, Environment env = {},
                                    const std::string& input = {}) {
    std::vector<std::string> full = {"--server", server.host(), "--port", std::to_string(server.port()),
                                     "--user",   server.user()};
    full.insert(full.end(), args.begin(), args.end());
    if (!env.contains("QVS_PASSWORD")) env["QVS_PASSWORD"] = server.password();
    return run_pelter(full, env, input);
}

}  // namespace pelter::test
