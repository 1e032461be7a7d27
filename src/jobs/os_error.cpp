#include "os_error.hpp"

#include <cstring>

namespace pelter {

std::string os_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r: thread-safe, returns either `buffer` or a static text.
    const char* message = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace pelter
