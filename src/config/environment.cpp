/*
 * Copies an environment variable into a string that later changes to the environment cannot touch.
 */
#include "config/environment.hpp"

#include "pelter/utf8.hpp"

#include <cstdlib>

namespace pelter {

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace pelter
