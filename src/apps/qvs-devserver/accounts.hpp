// The accounts the server accepts, loaded from settings (never built in).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::devserver {

struct Account {
    std::string user;
    std::string password;
};

// Lines "user:password"; blank lines and lines starting with "#" are skipped.
std::expected<std::vector<Account>, std::string> read_accounts_file(const std::filesystem::path& path);

// The first line of the file, without its line ending.
std::expected<std::string, std::string> read_password_file(const std::filesystem::path& path);

// Compares in time independent of where the texts differ.
bool check_login(const std::vector<Account>& accounts, std::string_view user, std::string_view password);

}  // namespace pelter::devserver
