// cli_result: the result text is a view into the message, between the end of
// the first cliResult start tag and the first closing tag after it; without
// such a pair there is no result.
#include "fuzz_check.hpp"

#include "pelter/command.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr auto none = std::string_view::npos;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const std::size_t tag = message.find("<cliResult");
    const std::size_t tag_end = tag == none ? none : message.find('>', tag);
    const std::size_t close = tag_end == none ? none : message.find("</cliResult>", tag_end + 1);

    const auto result = pelter::cli_result(message);
    FUZZ_CHECK(result.has_value() == (close != none));
    if (!result) return 0;
    FUZZ_CHECK(result->data() >= message.data() && result->data() <= message.data() + message.size());
    const auto start = static_cast<std::size_t>(result->data() - message.data());
    FUZZ_CHECK(start == tag_end + 1 && start + result->size() == close);
    FUZZ_CHECK(result->find("</cliResult>") == none);
    return 0;
}
