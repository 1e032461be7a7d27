// Sizes and durations as the window and the command line show them to people.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelter {

// "512 B", "1.5 KiB", "12.4 MiB", "3.0 GiB": bytes below 1 KiB whole, larger
// sizes in the largest unit that keeps the number at least 1, to one decimal.
std::string size_text(std::uint64_t bytes);

// "12 s", "3 min 5 s", "2 h 7 min": whole seconds; from an hour on without them.
std::string duration_text(std::chrono::seconds duration);

}  // namespace pelter
