// parse_name_list: every name is a non-empty piece of the text between
// commas, without quotes at its ends, and stays UTF-8 when the text is.
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "pelter/parse.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool text_is_utf8 = !fuzz::first_utf8_fault(text);
    const auto names = pelter::parse_name_list(text);
    FUZZ_CHECK(names.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    for (const auto& name : names) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find(',') == std::string_view::npos);
        FUZZ_CHECK(name.front() != '"' && name.back() != '"');
        FUZZ_CHECK(text.find(name) != std::string_view::npos);
        FUZZ_CHECK(!text_is_utf8 || !fuzz::first_utf8_fault(name));
    }
    return 0;
}
