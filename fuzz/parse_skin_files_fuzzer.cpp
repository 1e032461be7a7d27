// parse_skin_files: every entry has a non-empty name taken from the text (no
// "=" in it, no quotes at its ends), the list is in case-folded order, and
// names stay UTF-8 when the text is.
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "pelter/parse.hpp"
#include "pelter/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool text_is_utf8 = !fuzz::first_utf8_fault(text);
    const auto files = pelter::parse_skin_files(text);
    FUZZ_CHECK(files.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& name = files[i].name;
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find('=') == std::string_view::npos);
        FUZZ_CHECK(name.front() != '"' && name.back() != '"');
        FUZZ_CHECK(text.find(name) != std::string_view::npos);
        FUZZ_CHECK(!text_is_utf8 || !fuzz::first_utf8_fault(name));
        if (i > 0) FUZZ_CHECK(!(pelter::to_lower(name) < pelter::to_lower(files[i - 1].name)));
        if (files[i].size) FUZZ_CHECK(text.find("STFileSize=#") != std::string_view::npos);
    }
    return 0;
}
