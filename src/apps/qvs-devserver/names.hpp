// Checking of the skin, file and domain names that clients send, and their
// safe spelling on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::devserver {

// Every name is UTF-8, as the replies that carry it must be.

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

// The name that a folder or file name found on disk stands for (`what`
// checked as by check_single_name), or why it stands for none: it is not the
// stored spelling of a valid name, e.g. not UTF-8 once decoded ("%FF" as well
// as a raw 0xFF byte), or put there by hand in another spelling.
std::expected<std::string, std::string> name_from_disk(std::string_view entry, std::string_view what);

// The hidden temporary file a store writes before renaming it into place:
// ".tmp-<process>-<number>". Stored names never start with ".", so a name
// for which is_temporary_name holds is always the server's own.
std::string temporary_name(std::uint64_t process, std::uint64_t number);
bool is_temporary_name(std::string_view entry);

// A name from disk for a log line: bytes outside printable ASCII, and "\",
// as \xNN.
std::string shown_on_disk(std::string_view entry);

}  // namespace pelter::devserver
