// A stream over bytes in memory, for tests and fuzz targets: what the peer
// sends is given up front, cut into pieces, and what is written is kept.
#pragma once

#include "pelter/stream.hpp"

#include <deque>
#include <string>
#include <vector>

namespace pelter {

class MemoryStream final : public Stream {
public:
    // Each read returns at most one piece (the rest of a piece is left for
    // the next read), so the same pieces always give the same reads. After
    // the last piece the peer has closed when `ends`; else it stays silent,
    // and as nothing can come any more a wait ends at once as if at its
    // deadline.
    explicit MemoryStream(std::vector<std::string> pieces = {}, bool ends = true);

    // More bytes from the peer, as one piece.
    void add(std::string piece) { pieces_.push_back(std::move(piece)); }

    std::expected<bool, Error> wait_readable(Deadline deadline) override;
    std::expected<ReadResult, Error> read_some(std::span<char> into) override;
    std::expected<void, WriteFailure> write(std::span<const std::string_view> parts,
                                            std::optional<std::chrono::milliseconds> stall,
                                            const ReadWhileWaiting& reader) override;
    using Stream::write;
    void close() noexcept override { closed_ = true; }

    // Every write so far, one entry each.
    const std::vector<std::string>& written() const { return written_; }
    // The reads so far, one entry per read that gave bytes.
    std::size_t reads() const { return reads_; }

private:
    std::deque<std::string> pieces_;
    std::size_t offset_ = 0;  // into the first piece
    bool ends_;
    bool closed_ = false;
    std::vector<std::string> written_;
    std::size_t reads_ = 0;
};

}  // namespace pelter
