// Checking of the skin, file and domain names that clients send, and their
// safe spelling on disk.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::devserver {

// A skin or domain name: one non-empty component without "/" or NUL, not "." or "..".
std::expected<void, std::string> check_single_name(std::string_view name, std::string_view what);

// A file name within a skin, split at "/": relative, every component
// non-empty and neither "." nor "..", no NUL.
std::expected<std::vector<std::string>, std::string> split_file_name(std::string_view name);

// One name component as a file-system name: "%", "/", control bytes and a
// leading "." become %XX, so that every valid name has a spelling of its own
// and no stored name can look like one of the server's hidden temporary files.
std::string encode_component(std::string_view component);

// The inverse of encode_component; absent for text it cannot have produced.
std::optional<std::string> decode_component(std::string_view encoded);

// A value for a line of the settings file: as encode_component, and blanks encoded too.
std::string encode_value(std::string_view value);

}  // namespace pelter::devserver
