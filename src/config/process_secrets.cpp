#include "config/process_secrets.hpp"

#include "config/environment.hpp"
#include "pelter/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>

extern char** environ;

namespace pelter {

namespace {

bool is_secret(std::string_view entry) {
    return std::ranges::any_of(SECRET_VARIABLES, [&](std::string_view name) {
        return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
}

}  // namespace

std::optional<std::string> take_environment_text(const char* name) {
    std::optional<std::string> value = environment_text(name);
    ::unsetenv(name);
    return value;
}

std::vector<std::string> helper_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!is_secret(*entry)) entries.emplace_back(*entry);
    }
    return entries;
}

// A dump filter (madvise MADV_DONTDUMP) would have to cover every page that
// ever held the password: the string read at start-up, the form's copy, the
// settings copied to each job thread, the login request and the socket's
// send buffer, all on the heap and moving. Making the whole process not
// dumpable covers them all at once, and also keeps a debugger or another
// process of the same user from attaching and reading it.
std::expected<void, std::string> keep_out_of_core_dumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return std::unexpected("prctl(PR_SET_DUMPABLE): " + os_error_text(errno));
    }
    return {};
}

}  // namespace pelter
