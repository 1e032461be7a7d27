// The data directory: skins as folders of files, and the default skins and
// domains in a small settings file. Every file is written beside its place
// and then renamed over it, so a crash of the server never leaves a
// half-written file; a durable store also flushes each file to disk before
// the rename, and the folders whose entries changed after it, against a
// crash of the whole machine.
//
// Layout: DATA/settings.txt, DATA/skins/<skin>/<file path>, each name
// component spelt by encode_component. Entries that are not the stored
// spelling of a valid name (put there by hand: not UTF-8, say) are left out
// of the lists, each with a log line.
#pragma once

#include "apps/qvs-devserver/folder_beneath.hpp"
#include "apps/qvs-devserver/pending_file.hpp"
#include "pelter/base64.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelter::devserver {

struct Settings {
    std::optional<std::string> server_skin;
    std::map<std::string, std::optional<std::string>> domains;  // domain -> its default skin
};

struct StoredFile {
    std::string name;
    std::uint64_t size = 0;
};

struct SkinStore {
    std::filesystem::path root;
    bool durable = false;  // set before open_skin_store
    // Told of every folder a durable store flushed; for tests.
    std::function<void(const std::filesystem::path&)> folder_synced;
    std::mutex mutex;  // guards `settings` and the settings file
    Settings settings;
    FileDescriptor skins;  // DATA/skins, which stores name their folders from
};

// Creates the folders when missing and reads the settings file.
std::expected<void, std::string> open_skin_store(SkinStore& store, const std::filesystem::path& root);

// Removes the temporary files of stores cut short by a kill, each with a log
// line, and gives their count; nothing else is touched. Only while no store
// runs: at start-up.
std::size_t remove_temporary_leftovers(SkinStore& store);

std::expected<std::vector<std::string>, std::string> list_skin_names(SkinStore& store);
bool has_skin(SkinStore& store, std::string_view skin);
std::expected<void, std::string> create_skin(SkinStore& store, std::string_view skin);

std::expected<std::vector<StoredFile>, std::string> list_skin_files(SkinStore& store, std::string_view skin);
std::expected<Bytes, std::string> read_skin_file(SkinStore& store, std::string_view skin, std::string_view file);

// A skin file opened for reading a piece at a time, so that a big file is
// never held whole; closed when it goes.
class OpenedSkinFile {
public:
    explicit OpenedSkinFile(int fd) noexcept : fd_(fd) {}
    OpenedSkinFile(OpenedSkinFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenedSkinFile& operator=(OpenedSkinFile&&) = delete;
    OpenedSkinFile(const OpenedSkinFile&) = delete;
    OpenedSkinFile& operator=(const OpenedSkinFile&) = delete;
    ~OpenedSkinFile();

    // Fills `into` from where the last read ended; fewer bytes only at the
    // end of the file. Gives how many it read.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into);

private:
    int fd_;
};

// Opens a skin's file with the checks of read_skin_file, and its errors.
std::expected<OpenedSkinFile, std::string> open_skin_file(SkinStore& store, std::string_view skin,
                                                          std::string_view file);
std::expected<void, std::string> store_skin_file(SkinStore& store, std::string_view skin, std::string_view file,
                                                 std::span<const std::uint8_t> content);

// A store written as its data arrives: the file is written without a
// name (or under a hidden one) in the skin's own folder and gets its place
// only when finished, so that a store that fails or is cut short leaves no
// file and no folder behind. Dropping an upload unfinished drops its file.
struct SkinFileUpload {
    FileDescriptor skin_folder;  // where `file` is written; first, so that it outlives `file`
    PendingFile file;
    std::vector<std::string> components;  // of the file name
    std::string skin;
};

// Checks the skin and the file name as store_skin_file does, with its errors.
std::expected<SkinFileUpload, std::string> begin_skin_file_upload(SkinStore& store, std::string_view skin,
                                                                  std::string_view file);
// Creates the folders above the file and puts it in place, as store_skin_file.
std::expected<void, std::string> finish_skin_file_upload(SkinStore& store, SkinFileUpload upload);

// Removes one file of the skin, and the folders above it that it leaves
// empty; "no such file" when the skin holds no file of that name. A durable
// store flushes the folders whose entries changed.
std::expected<void, std::string> remove_skin_file(SkinStore& store, std::string_view skin, std::string_view file);

// Copies the regular files below `source` into skin `skin` (created when missing).
std::expected<std::size_t, std::string> import_skin(SkinStore& store, std::string_view skin,
                                                    const std::filesystem::path& source);

Settings settings_snapshot(SkinStore& store);
std::expected<void, std::string> add_domains(SkinStore& store, const std::vector<std::string>& domains);
std::expected<void, std::string> set_server_skin(SkinStore& store, std::string_view skin);
std::expected<void, std::string> set_domain_skin(SkinStore& store, std::string_view domain, std::string_view skin);

}  // namespace pelter::devserver
