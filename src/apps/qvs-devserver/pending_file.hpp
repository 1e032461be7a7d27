// A file being written that appears under its name only once it is whole:
// readers see the old file or the new one, never part of it. Where the
// kernel can (O_TMPFILE and /proc), it is written without a name and linked
// into place when new, which costs one change of the folder instead of a
// create and a rename; replacing a file, it is linked under a hidden
// temporary name and renamed over the old one. Elsewhere it is a hidden
// temporary file from the start. A durable file is flushed before it gets
// its name (the caller flushes the folder after).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace pelter::devserver {

class PendingFile {  // move-only
public:
    // A new pending file in `folder`; errors "create: ...".
    static std::expected<PendingFile, std::string> create(const std::filesystem::path& folder, bool durable);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // One never committed goes without a trace (its temporary name removed).
    ~PendingFile();

    // Appends `bytes`; errors "write: ...".
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);

    // Puts the file in place as `name` in its folder, replacing what was
    // there; errors "sync: ...", "close: ...", "link: ...", "rename: ...".
    std::expected<void, std::string> commit(const std::string& name);

private:
    PendingFile(int fd, std::filesystem::path folder, std::filesystem::path temp, bool durable)
        : fd_(fd), folder_(std::move(folder)), temp_(std::move(temp)), durable_(durable) {}
    std::expected<void, std::string> close_file();
    std::expected<void, std::string> link_new(const std::string& name);

    int fd_ = -1;
    std::filesystem::path folder_;
    std::filesystem::path temp_;  // empty while the file has no name
    bool durable_ = false;
};

}  // namespace pelter::devserver
