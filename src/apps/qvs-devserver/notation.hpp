// Writing the result notation the way a careful server does: a string is
// written bare only when it is made of characters that mean nothing in the
// notation, and otherwise in double quotes with backslash escapes; the whole
// result is then XML-escaped for the message that carries it.
#pragma once

#include "apps/qvs-devserver/skin_store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::devserver {

// Non-empty and only ASCII letters, digits, "_", "-" and ".".
bool is_bare_string(std::string_view text);

// `text` as a string of the notation: bare when is_bare_string, otherwise in
// double quotes, with \" \\ \n \r \t and \xHH (lower-case hex) for the other
// control bytes; bytes from 0x80 up (UTF-8) are written as they are.
void append_string(std::string_view text, std::string& out);

// ("a",b): the names in order, each written by append_string.
std::string name_list(const std::vector<std::string>& names);

// {name={STFileSize=#size;};...}: each name written by append_string.
std::string file_dictionary(const std::vector<StoredFile>& files);

// {SkinName=value;}, with "" for no skin.
std::string settings_dictionary(const std::optional<std::string>& skin);

}  // namespace pelter::devserver
