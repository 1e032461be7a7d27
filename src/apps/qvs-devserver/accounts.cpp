/*
 * Loads logins and passwords from text files and checks a login against the loaded accounts. Both
 * readers return an error text instead of a partial result. Texts are compared through their
 * SHA-256 digests, so the comparison itself runs over the same number of bytes for texts of
 * different lengths.
 */
#include "apps/qvs-devserver/accounts.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <fstream>

namespace pelter::devserver {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Comparing digests hides the lengths of the texts as well.
Digest digest(std::string_view text) {
    Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

bool same(std::string_view a, std::string_view b) {
    const Digest da = digest(a);
    const Digest db = digest(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

void strip_line_end(std::string& line) {
    // getline removes only the \n, so a file with CRLF line ends would otherwise leave \r at the
    // end of each password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

std::expected<std::vector<Account>, std::string> read_accounts_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read accounts file " + path.string());
    std::vector<Account> accounts;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        strip_line_end(line);
        if (line.empty() || line.front() == '#') continue;
        // The first colon splits the line, so a password may hold colons: "ann:a:b" gives user
        // "ann" and password "a:b".
        const std::size_t colon = line.find(':');
        // One malformed line fails the whole load. The message gives the line's number but not its
        // text, which may contain a password.
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size())
            return std::unexpected(path.string() + " line " + std::to_string(number) + ": expected user:password");
        accounts.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return accounts;
}

std::expected<std::string, std::string> read_password_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read password file " + path.string());
    std::string line;
    // A failed read leaves the line empty, so the test below covers it too.
    std::getline(in, line);
    strip_line_end(line);
    if (line.empty()) return std::unexpected("password file " + path.string() + " is empty");
    return line;
}

bool check_login(const std::vector<Account>& accounts, std::string_view user, std::string_view password) {
    bool ok = false;
    for (const Account& account : accounts) {  // no early exit: every account costs the same
        // Both results are computed before they are combined; calling same inside the && would
        // skip the password's comparison for a wrong user.
        const bool user_matches = same(account.user, user);
        const bool password_matches = same(account.password, password);
        ok = ok || (user_matches && password_matches);
    }
    return ok;
}

}  // namespace pelter::devserver
