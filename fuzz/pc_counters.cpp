// Edge feedback for libFuzzer from GCC's -fsanitize-coverage=trace-pc: GCC
// calls __sanitizer_cov_trace_pc() at every basic block, and this unit turns
// the caller's address into an 8-bit counter that libFuzzer reads as
// features. The engine's own trace_pc only aborts (the build weakens it), and
// GCC has no inline 8-bit counters, hence this bridge.
//
// This file must be built without coverage (it would call itself) and
// without sanitizers (it runs before main and on every block).

#include <cstddef>
#include <cstdint>

extern "C" {

extern const char __executable_start[];
extern const char __etext[];

void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

}  // extern "C"

namespace {

// A call instruction is at least five bytes long, so the return addresses of
// two coverage calls are at least five bytes apart and a quarter of the
// offset keeps them apart: one counter covers four bytes of program text.
constexpr std::size_t COUNTER_SHIFT = 2;
constexpr std::size_t MAX_COUNTERS = std::size_t{1} << 22;  // 16 MiB of program text

std::uint8_t counters[MAX_COUNTERS];
std::uintptr_t text_base = 0;
std::size_t counter_count = 1;

std::size_t counters_for_text() {
    const auto text_bytes = static_cast<std::size_t>(__etext - __executable_start);
    const std::size_t needed = (text_bytes >> COUNTER_SHIFT) + 1;
    return needed < MAX_COUNTERS ? needed : MAX_COUNTERS;
}

// Registered before main, where libFuzzer looks for its counter regions; only
// as many counters as the program text needs, since libFuzzer scans them all
// after every run.
__attribute__((constructor)) void register_counters() {
    text_base = reinterpret_cast<std::uintptr_t>(__executable_start);
    counter_count = counters_for_text();
    __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::size_t index = ((pc - text_base) >> COUNTER_SHIFT) % counter_count;
    std::uint8_t& counter = counters[index];
    // Saturating, so that a hot loop never wraps back to "not reached".
    if (counter != 0xFF) ++counter;
}

// GCC's trace-cmp also reports floating-point compares, which libFuzzer has
// no hooks for; the inputs read here hold no floating-point values.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
