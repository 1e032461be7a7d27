// The request log: one line per request on standard error.
#pragma once

#include <string_view>

namespace pelter::devserver {

// Writes a time stamp, `text` (control characters shown as "?") and a line
// end as one write.
void log_line(std::string_view text);

}  // namespace pelter::devserver
