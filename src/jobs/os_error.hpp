// The text of a system error: the system's message, a blank and "(os error N)".
#pragma once

#include <string>

namespace pelter {

std::string os_error_text(int error_number);

}  // namespace pelter
