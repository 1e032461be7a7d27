// The development server's reading of the skin, file and domain names that
// clients send: an accepted name never leaves its folder on disk, and its
// spelling there reads back as the same name; and of names found on disk:
// one that is read as a name is that name's stored spelling.
#include "fuzz_check.hpp"

#include "apps/qvs-devserver/names.hpp"
#include "pelter/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace pelter::devserver;

constexpr std::size_t MAX_COMPONENT_BYTES = 255;

bool holds_control_byte(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// A component as stored: one file-system name, not hidden, no control byte,
// and decoded back to the component.
void check_stored(std::string_view component) {
    FUZZ_CHECK(!component.empty() && component != "." && component != "..");
    FUZZ_CHECK(component.find('/') == std::string_view::npos && component.find('\0') == std::string_view::npos);
    const std::string stored = encode_component(component);
    FUZZ_CHECK(stored.size() <= MAX_COMPONENT_BYTES);
    FUZZ_CHECK(stored.find('/') == std::string::npos && !stored.starts_with('.') && !holds_control_byte(stored));
    FUZZ_CHECK(!is_temporary_name(stored));
    FUZZ_CHECK(pelter::is_valid_utf8(component));
    FUZZ_CHECK(decode_component(stored) == std::string(component));
    FUZZ_CHECK(name_from_disk(stored, "file name") == std::string(component));
}

// An entry found on disk: read as a name only when it is that name's stored
// spelling, so no two entries stand for one name.
void check_from_disk(std::string_view entry) {
    const auto name = name_from_disk(entry, "file name");
    if (!name) return;
    FUZZ_CHECK(check_single_name(*name, "file name").has_value());
    FUZZ_CHECK(encode_component(*name) == entry);
}

void check_file_name(std::string_view name) {
    const auto components = split_file_name(name);
    if (!components) return;
    std::string joined;
    for (const auto& component : *components) {
        check_stored(component);
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    FUZZ_CHECK(joined == name);
}

void check_single(std::string_view name) {
    if (check_single_name(name, "skin name")) check_stored(name);
}

// A settings value: no blank or control byte, read back unchanged.
void check_value(std::string_view value) {
    const std::string stored = encode_value(value);
    FUZZ_CHECK(stored.find(' ') == std::string::npos && !holds_control_byte(stored));
    FUZZ_CHECK(decode_component(stored) == std::string(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    check_file_name(name);
    check_single(name);
    check_value(name);
    check_from_disk(name);
    return 0;
}
