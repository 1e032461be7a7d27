// Where both programs take their start values from the process environment.
#pragma once

#include <optional>
#include <string>

namespace pelter {

// The variable's value; absent when it is unset or not valid UTF-8 (both count alike).
std::optional<std::string> environment_text(const char* name);

}  // namespace pelter
