// The targets file a test names, looked up as `pelter --config FILE` would.
#pragma once

#include "config/targets_file.hpp"

#include <filesystem>

namespace pelter::test {

inline TargetsLookup named_file(const std::filesystem::path& file) {
    TargetsLookup lookup;
    lookup.config = file.string();
    return lookup;
}

}  // namespace pelter::test
