// A stream over a connected socket that it owns.
#pragma once

#include "pelter/stream.hpp"

namespace pelter {

class SocketStream final : public Stream {
public:
    explicit SocketStream(int fd) noexcept : fd_(fd) {}
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;
    ~SocketStream() override { close(); }

    std::expected<bool, Error> wait_readable(Deadline deadline) override;
    std::expected<ReadResult, Error> read_some(std::span<char> into) override;
    // Without a stall limit a write blocks as the socket does (with its own
    // send time-out, if one is set), and `reader` is not called.
    std::expected<void, WriteFailure> write(std::span<const std::string_view> parts,
                                            std::optional<std::chrono::milliseconds> stall,
                                            const ReadWhileWaiting& reader) override;
    using Stream::write;
    void close() noexcept override;
    int native_handle() const noexcept override { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace pelter
