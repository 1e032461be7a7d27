// A file being written that appears under its name only once it is whole:
// readers see the old file or the new one, never part of it. Where the
// kernel can (O_TMPFILE and /proc), it is written without a name and linked
// into place when new, which costs one change of the folder instead of a
// create and a rename; replacing a file, it is linked under a hidden
// temporary name and renamed over the old one. Elsewhere it is a hidden
// temporary file from the start. A durable file is flushed before it gets
// its name (the caller flushes the folder after).
//
// Folders are given by descriptor (folder_beneath.hpp) and are the caller's:
// they stay open until the file is committed or dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace pelter::devserver {

class PendingFile {  // move-only
public:
    // A new pending file in the folder `folder`; errors "create: ...".
    static std::expected<PendingFile, std::string> create(int folder, bool durable);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // One never committed goes without a trace (its temporary name removed).
    ~PendingFile();

    // Appends `bytes`; errors "write: ...".
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);

    // Puts the file in place as `name` in the folder `into` (the folder it
    // was made in, or another on the same file system), replacing a file
    // that was there; errors "sync: ...", "close: ...", "link: ...",
    // "rename: ...", and "a folder has this name".
    std::expected<void, std::string> commit(int into, const std::string& name);

private:
    PendingFile(int fd, int folder, std::string temp, bool durable)
        : fd_(fd), temp_folder_(folder), temp_(std::move(temp)), durable_(durable) {}
    std::expected<void, std::string> place(int into, const std::string& name);
    std::expected<void, std::string> close_file();
    std::expected<void, std::string> link_new(int into, const std::string& name);
    void drop_temporary();

    int fd_ = -1;
    int temp_folder_ = -1;  // the folder that holds `temp_`
    std::string temp_;      // empty while the file has no name
    bool durable_ = false;
};

}  // namespace pelter::devserver
