// parse_skin_name: a name is only read from a message with a result, is
// non-empty and UTF-8 when the message is, and its key is found where a
// second, differently built scanner (notation_reference.hpp) finds it
// outside quoted strings. And the development server's
// writer and the client's reader agree: any skin name, written into a
// settings dictionary and XML-escaped inside a result message, reads back
// exactly (an empty one as no name); both the input itself as a name and the
// name read from the input.
#include "fuzz_check.hpp"
#include "notation_reference.hpp"
#include "utf8_reference.hpp"

#include "apps/qvs-devserver/notation.hpp"
#include "pelter/command.hpp"
#include "pelter/parse.hpp"
#include "pelter/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> read_back(std::string_view name) {
    using namespace pelter::devserver;
    const std::string message = "<cliResult id=\"3\">" + pelter::xml_escape(settings_dictionary(std::string(name))) +
                                "</cliResult><response id=\"3\"/>";
    return pelter::parse_skin_name(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto name = pelter::parse_skin_name(reply);
    if (const auto result = pelter::cli_result(reply)) {
        const std::string text = pelter::unescape_result(*result);
        FUZZ_CHECK(pelter::find_unquoted(text, "SkinName=") == fuzz::reference_find_unquoted(text, "SkinName="));
        FUZZ_CHECK(pelter::find_unquoted(text, ";") == fuzz::reference_find_unquoted(text, ";"));
    }
    if (name) {
        FUZZ_CHECK(pelter::cli_result(reply).has_value());
        FUZZ_CHECK(!name->empty());
        FUZZ_CHECK(fuzz::first_utf8_fault(reply) || !fuzz::first_utf8_fault(*name));
        FUZZ_CHECK(read_back(*name) == name);
    }
    const auto again = read_back(reply);
    if (reply.empty()) FUZZ_CHECK(!again);
    else FUZZ_CHECK(again && *again == reply);
    return 0;
}
