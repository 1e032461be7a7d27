// parse_skin_name: a name is only read from a message with a result, and is
// non-empty, trimmed, a single field (no ";") and UTF-8 when the message is.
#include "fuzz_check.hpp"
#include "utf8_reference.hpp"

#include "pelter/command.hpp"
#include "pelter/parse.hpp"
#include "pelter/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto name = pelter::parse_skin_name(reply);
    if (!name) return 0;
    FUZZ_CHECK(pelter::cli_result(reply).has_value());
    FUZZ_CHECK(!name->empty());
    FUZZ_CHECK(name->find(';') == std::string_view::npos);
    FUZZ_CHECK(pelter::trim(*name) == *name);
    FUZZ_CHECK(fuzz::first_utf8_fault(reply) || !fuzz::first_utf8_fault(*name));
    return 0;
}
