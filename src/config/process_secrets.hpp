// Keeping the password inside the process. A variable in the environment is
// inherited by every program started later and can be read back from
// /proc/PID/environ's copy while it is set; a core dump holds every page of
// the process, the password's copies among them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter {

// The variable as environment_text reads it, then removed from the
// environment (also when it is not valid UTF-8). Call it at start-up, before
// any thread starts: the environment is not safe to change while another
// thread may read it.
std::optional<std::string> take_environment_text(const char* name);

// The variables that are never handed on to a program this one starts.
inline constexpr std::string_view SECRET_VARIABLES[] = {"QVS_PASSWORD"};

// The current environment as NAME=VALUE entries, without SECRET_VARIABLES:
// for a helper program, even if the variables were already taken out.
std::vector<std::string> helper_environment();

// Makes the process not dumpable: no core dump, and no other process of the
// same user may attach to it or read its memory. The error is the system's.
std::expected<void, std::string> keep_out_of_core_dumps();

}  // namespace pelter
