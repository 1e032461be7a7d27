// SHA-256 of what a deploy stores, as 64 lowercase hex digits: the record of
// a deploy compares files by it, since the server reports only names and sizes.
#pragma once

#include "pelter/error.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace pelter {

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// SHA-256 taken piece by piece, for bytes that are never held whole.
class Sha256Stream {
public:
    Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;
    ~Sha256Stream();

    void add(std::span<const std::uint8_t> bytes);
    // The digest of everything added, as sha256_hex gives it; once only.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The file is read in pieces, never held whole. Errors as open_local_file's,
// or "read: " + the system's error text.
std::expected<std::string, Error> sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace pelter
