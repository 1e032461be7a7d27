/*
 * Computes SHA-256 digests with OpenSSL and writes them as lowercase hex, for bytes in memory, for
 * a stream of pieces and for a file read in pieces. All three take a context from start_sha256,
 * feed it with EVP_DigestUpdate and end in the same hex step. The in-memory and streamed forms
 * report a failed update as an empty string, while the file form returns an Error.
 */
#include "local/file_digest.hpp"

#include "local/local_file.hpp"
#include "pelter/error.hpp"

#include <array>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>
#include <unistd.h>

namespace pelter {
namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestFree>;

DigestContext start_sha256() {
    DigestContext context(EVP_MD_CTX_new());
    // A failed init drops the context too, so callers test one pointer for both failures.
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
    return context;
}

std::string finish_hex(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return {};
    constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // High half first: a byte 0xAF gives "af", so the 32 bytes of SHA-256 become 64 digits.
    for (unsigned int i = 0; i < length; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 0xF]};
    return text;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    DigestContext context = start_sha256();
    if (!context || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) return {};
    return finish_hex(context.get());
}

struct Sha256Stream::Context {
    DigestContext digest = start_sha256();
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
// Defaulted here, where Context is complete, since unique_ptr needs the full type to delete it.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::span<const std::uint8_t> bytes) {
    // A context that failed gives an empty digest at the end, as sha256_hex does.
    if (context_->digest && EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size()) != 1)
        context_->digest.reset();
}

std::string Sha256Stream::finish_hex() {
    if (!context_->digest) return {};
    std::string hex = pelter::finish_hex(context_->digest.get());
    // Finishing ends the context's use; once it is dropped, a later add does nothing and a later
    // finish_hex returns an empty string.
    context_->digest.reset();
    return hex;
}

std::expected<std::string, Error> sha256_hex_of_file(const std::filesystem::path& path) {
    auto file = open_local_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    DigestContext context = start_sha256();
    if (!context) return std::unexpected(make_error(ErrorKind::LocalFile, "no digest context", "read"));
    std::array<unsigned char, 64 * 1024> piece{};
    for (;;) {
        const ssize_t got = ::read(file->fd(), piece.data(), piece.size());
        // A read interrupted by a signal before it got any bytes is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(system_error(ErrorKind::LocalFile, errno, "read"));
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got)) != 1)
            return std::unexpected(make_error(ErrorKind::LocalFile, "digest failed", "read"));
    }
    return finish_hex(context.get());
}

}  // namespace pelter
