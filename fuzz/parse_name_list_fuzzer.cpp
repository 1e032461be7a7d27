// parse_name_list: every name is non-empty, there are no more names than
// pieces between commas, and names stay UTF-8 when the text is. And the
// development server's writer and the client's reader agree: any names,
// written as a list (bare or quoted with escapes) and XML-escaped, read back
// exactly after unescape_result, both the pieces of the input split at its
// zero bytes and the names read from the input itself.
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "apps/qvs-devserver/notation.hpp"
#include "pelter/parse.hpp"
#include "pelter/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Names = std::vector<std::string>;

Names read_back(const Names& names) {
    using namespace pelter::devserver;
    return pelter::parse_name_list(pelter::unescape_result(pelter::xml_escape(name_list(names))));
}

Names pieces_at_zero_bytes(std::string_view text) {
    Names pieces;
    while (true) {
        const std::size_t zero = text.find('\0');
        pieces.emplace_back(text.substr(0, zero));
        if (zero == std::string_view::npos) return pieces;
        text.remove_prefix(zero + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool text_is_utf8 = !fuzz::first_utf8_fault(text);
    const Names names = pelter::parse_name_list(text);
    FUZZ_CHECK(names.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    for (const auto& name : names) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(!text_is_utf8 || !fuzz::first_utf8_fault(name));
    }
    FUZZ_CHECK(read_back(names) == names);

    // Empty names are written as "" and read as nothing.
    Names written = pieces_at_zero_bytes(text);
    const Names got = read_back(written);
    std::erase_if(written, [](const std::string& name) { return name.empty(); });
    FUZZ_CHECK(got == written);
    return 0;
}
