// Where the data of a read's reply goes when it is taken in as it arrives,
// rather than held in the reply: a pull writes it straight into a file.
#pragma once

#include "pelter/error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace pelter {

// `begin` is told when a reply's data starts (and again when a later reply
// message of the same request replaces it): what came before is dropped.
// `write` takes the decoded bytes, a piece at a time. An error of either
// fails the read with it; the rest of the reply is read and not written.
struct ReplyData {
    std::function<std::expected<void, Error>()> begin;
    std::function<std::expected<void, Error>(std::span<const std::uint8_t> bytes)> write;
};

}  // namespace pelter
