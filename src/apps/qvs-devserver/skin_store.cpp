#include "pelter/error.hpp"
#include "apps/qvs-devserver/skin_store.hpp"

#include "apps/qvs-devserver/names.hpp"
#include "apps/qvs-devserver/pending_file.hpp"
#include "apps/qvs-devserver/request_log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelter::devserver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SETTINGS_FILE = "settings.txt";
constexpr std::string_view SKINS_DIR = "skins";

fs::path skins_dir(const SkinStore& store) { return store.root / SKINS_DIR; }

// An entry of the data folder that stands for no name a client could send
// or read: left out of what the server shows, and said so in the log.
void log_skipped(std::string_view what, const fs::path& path, std::string_view why) {
    log_line("skipping " + std::string(what) + " " + shown_on_disk(path.string()) + ": " + std::string(why));
}

fs::path skin_dir(const SkinStore& store, std::string_view skin) { return skins_dir(store) / encode_component(skin); }

enum class Kind { Missing, Folder, File, Link, Other };

Kind kind_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Kind::Missing;
    if (S_ISLNK(info.st_mode)) return Kind::Link;
    if (S_ISDIR(info.st_mode)) return Kind::Folder;
    if (S_ISREG(info.st_mode)) return Kind::File;
    return Kind::Other;
}

// Flushes a folder's entries to disk: a rename or mkdir in it is on disk
// only then.
std::expected<void, std::string> sync_folder(SkinStore& store, const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("sync: " + os_error_text(errno));
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) return std::unexpected("sync: " + os_error_text(error));
    if (store.folder_synced) store.folder_synced(folder);
    return {};
}

std::expected<void, std::string> sync_folders(SkinStore& store, const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders)
        if (auto synced = sync_folder(store, folder); !synced) return synced;
    return {};
}

// The folder that holds `components.back()`, checked on the way down so that
// no symbolic link leads out of the skin; created when `created_in` is given,
// which then receives the folders that got a new sub-folder.
std::expected<fs::path, std::string> parent_folder(const fs::path& skin_root,
                                                   const std::vector<std::string>& components,
                                                   std::vector<fs::path>* created_in) {
    fs::path folder = skin_root;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const fs::path above = folder;
        folder /= encode_component(components[i]);
        Kind kind = kind_of(folder);
        if (kind == Kind::Missing && created_in) {
            if (::mkdir(folder.c_str(), 0755) == 0) created_in->push_back(above);
            else if (errno != EEXIST) return std::unexpected("mkdir: " + os_error_text(errno));
            kind = kind_of(folder);
        }
        if (kind == Kind::Missing) return std::unexpected(std::string("no such file"));
        if (kind == Kind::Link) return std::unexpected(std::string("refused: symbolic link in the path"));
        if (kind != Kind::Folder) return std::unexpected("not a folder: " + components[i]);
    }
    return folder;
}

// The path of a folder below the skins' folder: the skin's own and, of
// `components`, all but the last (the file's name).
std::string beneath_skins(std::string_view skin, const std::vector<std::string>& components) {
    std::string path = encode_component(skin);
    for (std::size_t i = 0; i + 1 < components.size(); ++i) path += "/" + encode_component(components[i]);
    return path;
}

std::string folder_error(int error) {
    if (error == ENOENT) return "no such file";
    if (error == ELOOP || error == EXDEV) return "refused: symbolic link in the path";
    return "open: " + os_error_text(error);
}

// The folder that holds the file `components` of `skin`, held open. Most
// stores go to a folder that exists: one call opens it, refusing symbolic
// links and ways out of the skin. Else the folder is walked a part at a
// time, which tells what is wrong or (with `created_in`, which then
// receives the folders that got a new sub-folder) makes what is missing.
std::expected<FileDescriptor, std::string> hold_parent_folder(SkinStore& store, std::string_view skin,
                                                              const std::vector<std::string>& components,
                                                              std::vector<fs::path>* created_in) {
    if (auto ok = check_single_name(skin, "skin name"); !ok) return std::unexpected(ok.error());
    const std::string path = beneath_skins(skin, components);
    auto held = open_folder_beneath(store.skins.get(), path);
    if (held) return std::move(*held);
    if (!has_skin(store, skin)) return std::unexpected(std::string("unknown skin"));
    auto walked = parent_folder(skin_dir(store, skin), components, created_in);
    if (!walked) return std::unexpected(walked.error());
    held = open_folder_beneath(store.skins.get(), path);
    if (held) return std::move(*held);
    if (held.error() != ENOSYS) return std::unexpected(folder_error(held.error()));
    // A kernel that cannot refuse links in one call: the walk checked each part.
    const int fd = ::open(walked->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(folder_error(errno));
    return FileDescriptor(fd);
}

// The data folder or its skins' folder, held open. The administrator named
// them: a symbolic link there is theirs, and followed.
std::expected<FileDescriptor, std::string> hold_data_folder(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(folder_error(errno));
    return FileDescriptor(fd);
}

// Writes `bytes` as `name` in `folder` (at `path`), replacing what was there
// at once (pending_file.hpp); a durable store flushes the file before it
// gets its name and the folder after. Without the flushes a server crash
// still never shows a half-written file (the kernel keeps what was
// written); only a crash of the machine may. They are left to --durable:
// they cost more than the rest of a small store together. Where a store's
// file cannot be written without a name, one cut short by a kill leaves its
// temporary file, which remove_temporary_leftovers takes away at the next
// start.
std::expected<void, std::string> write_atomically(SkinStore& store, const FileDescriptor& folder, const fs::path& path,
                                                  const std::string& name, std::span<const std::uint8_t> bytes) {
    auto file = PendingFile::create(folder.get(), store.durable);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(bytes); !written) return written;
    if (auto committed = file->commit(folder.get(), name); !committed) return committed;
    return store.durable ? sync_folder(store, path) : std::expected<void, std::string>{};
}

std::expected<void, std::string> check_skin(SkinStore& store, std::string_view skin) {
    if (auto ok = check_single_name(skin, "skin name"); !ok) return ok;
    if (!has_skin(store, skin)) return std::unexpected(std::string("unknown skin"));
    return {};
}

std::expected<Bytes, std::string> read_whole(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected("read: " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a file"));
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (true) {
        if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("read: " + os_error_text(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::string settings_text(const Settings& settings) {
    std::string text = "# qvs-devserver settings; values are percent-encoded\n";
    if (settings.server_skin) text += "server-skin " + encode_value(*settings.server_skin) + "\n";
    for (const auto& [domain, skin] : settings.domains) {
        text += "domain " + encode_value(domain);
        if (skin) text += " " + encode_value(*skin);
        text += "\n";
    }
    return text;
}

std::expected<Settings, std::string> parse_settings(std::istream& in) {
    Settings settings;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        std::string key;
        std::vector<std::string> values;
        fields >> key;
        for (std::string value; fields >> value;) {
            auto decoded = decode_component(value);
            if (!decoded) return std::unexpected("settings line " + std::to_string(number) + ": bad value");
            values.push_back(std::move(*decoded));
        }
        const std::string where = "settings line " + std::to_string(number) + ": ";
        // The values go to clients as they are: hand-edited ones are held to the
        // rules of names that clients send.
        for (std::size_t i = 0; i < values.size(); ++i)
            if (auto ok = check_single_name(values[i], key == "domain" && i == 0 ? "domain name" : "skin name"); !ok)
                return std::unexpected(where + ok.error());
        if (key == "server-skin" && values.size() == 1) settings.server_skin = values[0];
        else if (key == "domain" && values.size() == 1) settings.domains[values[0]] = std::nullopt;
        else if (key == "domain" && values.size() == 2) settings.domains[values[0]] = values[1];
        else return std::unexpected(where + "not understood");
    }
    return settings;
}

// Callers hold store.mutex.
std::expected<void, std::string> save_settings(SkinStore& store) {
    const std::string text = settings_text(store.settings);
    auto root = hold_data_folder(store.root);
    if (!root) return std::unexpected(root.error());
    return write_atomically(store, *root, store.root, std::string(SETTINGS_FILE),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

std::expected<void, std::string> open_skin_store(SkinStore& store, const fs::path& root) {
    store.root = root;
    std::error_code ec;
    fs::create_directories(skins_dir(store), ec);
    if (ec) return std::unexpected("data directory " + root.string() + ": " + os_error_text(ec.value()));
    auto skins = hold_data_folder(skins_dir(store));
    if (!skins) return std::unexpected("data directory " + skins_dir(store).string() + ": " + skins.error());
    store.skins = std::move(*skins);
    std::ifstream in(root / SETTINGS_FILE);
    if (!in) return {};
    auto settings = parse_settings(in);
    if (!settings) return std::unexpected((root / SETTINGS_FILE).string() + ": " + settings.error());
    std::lock_guard lock(store.mutex);
    store.settings = std::move(*settings);
    return {};
}

std::expected<std::vector<std::string>, std::string> list_skin_names(SkinStore& store) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(skins_dir(store), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.starts_with('.') || kind_of(it->path()) != Kind::Folder) continue;
        auto name = name_from_disk(entry, "skin name");
        if (name) names.push_back(std::move(*name));
        else log_skipped("skin folder", it->path().lexically_relative(store.root), name.error());
    }
    if (ec) return std::unexpected("list: " + os_error_text(ec.value()));
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t remove_temporary_leftovers(SkinStore& store) {
    std::size_t removed = 0;
    const auto remove_if_leftover = [&](const fs::path& path) {
        if (!is_temporary_name(path.filename().string()) || kind_of(path) != Kind::File) return;
        const fs::path shown = path.lexically_relative(store.root);
        if (::unlink(path.c_str()) != 0) {
            log_line("cannot remove leftover temporary file " + shown_on_disk(shown.string()) + ": " +
                     os_error_text(errno));
            return;
        }
        log_line("removed leftover temporary file " + shown_on_disk(shown.string()) + " of an interrupted store");
        ++removed;
    };
    std::error_code ec;
    for (fs::directory_iterator it(store.root, ec), end; !ec && it != end; it.increment(ec))
        remove_if_leftover(it->path());
    fs::recursive_directory_iterator it(skins_dir(store), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        remove_if_leftover(it->path());
        // The server writes only in folders of stored names, which are never hidden.
        if (it->path().filename().string().starts_with('.')) it.disable_recursion_pending();
    }
    if (ec) log_line("looking for leftover temporary files: " + os_error_text(ec.value()));
    return removed;
}

bool has_skin(SkinStore& store, std::string_view skin) {
    return check_single_name(skin, "skin name") && kind_of(skin_dir(store, skin)) == Kind::Folder;
}

std::expected<void, std::string> create_skin(SkinStore& store, std::string_view skin) {
    if (auto ok = check_single_name(skin, "skin name"); !ok) return ok;
    if (::mkdir(skin_dir(store, skin).c_str(), 0755) != 0) {
        if (errno == EEXIST) return std::unexpected(std::string("skin already exists"));
        return std::unexpected("mkdir: " + os_error_text(errno));
    }
    return store.durable ? sync_folder(store, skins_dir(store)) : std::expected<void, std::string>{};
}

std::expected<std::vector<StoredFile>, std::string> list_skin_files(SkinStore& store, std::string_view skin) {
    if (auto ok = check_skin(store, skin); !ok) return std::unexpected(ok.error());
    const fs::path root = skin_dir(store, skin);
    std::vector<StoredFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.filename().string().starts_with('.')) {  // temporary files of stores in progress
            it.disable_recursion_pending();
            continue;
        }
        const Kind kind = kind_of(path);
        if (kind != Kind::File && kind != Kind::Folder) continue;
        // The folders above were checked on the way down.
        if (auto own = name_from_disk(path.filename().string(), "file name"); !own) {
            log_skipped(kind == Kind::File ? "file" : "folder", path.lexically_relative(store.root), own.error());
            it.disable_recursion_pending();
            continue;
        }
        if (kind != Kind::File) continue;
        std::string name;
        for (const fs::path& part : path.lexically_relative(root))
            name += (name.empty() ? "" : "/") + *decode_component(part.string());
        if (auto whole = split_file_name(name); !whole) {
            log_skipped("file", path.lexically_relative(store.root), whole.error());
            continue;
        }
        std::error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        if (!size_ec) files.push_back({std::move(name), size});
    }
    if (ec) return std::unexpected("list: " + os_error_text(ec.value()));
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

namespace {

// The open file of `file` in `skin`, refused unless it is a regular file
// reached without a symbolic link.
// The file's descriptor, opened by walking its path a part at a time, with
// an error that says what is wrong.
std::expected<int, std::string> open_skin_file_walking(SkinStore& store, std::string_view skin, std::string_view file) {
    if (auto ok = check_skin(store, skin); !ok) return std::unexpected(ok.error());
    auto components = split_file_name(file);
    if (!components) return std::unexpected(components.error());
    auto folder = parent_folder(skin_dir(store, skin), *components, nullptr);
    if (!folder) return std::unexpected(folder.error());
    const fs::path path = *folder / encode_component(components->back());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::unexpected(std::string("no such file"));
        if (errno == ELOOP) return std::unexpected(std::string("refused: symbolic link in the path"));
        return std::unexpected("open: " + os_error_text(errno));
    }
    return fd;
}

// Most reads name a file that is there: one call opens it below the skins'
// folder, refusing symbolic links on the way. Else the walk says why not.
std::expected<int, std::string> open_skin_file_quickly(SkinStore& store, std::string_view skin, std::string_view file) {
    if (check_single_name(skin, "skin name")) {
        if (auto components = split_file_name(file)) {
            const std::string path = beneath_skins(skin, *components) + "/" + encode_component(components->back());
            if (auto opened = open_file_beneath(store.skins.get(), path)) return opened->release();
        }
    }
    return open_skin_file_walking(store, skin, file);
}

std::expected<int, std::string> open_regular_skin_file(SkinStore& store, std::string_view skin, std::string_view file) {
    auto opened = open_skin_file_quickly(store, skin, file);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    struct stat info {};
    std::optional<std::string> refused;
    if (::fstat(fd, &info) != 0) refused = "read: " + os_error_text(errno);
    else if (!S_ISREG(info.st_mode)) refused = "not a file";
    if (!refused) return fd;
    ::close(fd);
    return std::unexpected(std::move(*refused));
}

}  // namespace

std::expected<Bytes, std::string> read_skin_file(SkinStore& store, std::string_view skin, std::string_view file) {
    auto fd = open_regular_skin_file(store, skin, file);
    if (!fd) return std::unexpected(fd.error());
    auto bytes = read_whole(*fd);
    ::close(*fd);
    return bytes;
}

OpenedSkinFile::~OpenedSkinFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> OpenedSkinFile::read(std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::read(fd_, into.data() + done, into.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("read: " + os_error_text(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<OpenedSkinFile, std::string> open_skin_file(SkinStore& store, std::string_view skin,
                                                          std::string_view file) {
    auto fd = open_regular_skin_file(store, skin, file);
    if (!fd) return std::unexpected(fd.error());
    return OpenedSkinFile(*fd);
}

namespace {

// The parts of `file`, or the error of the skin when both are wrong.
std::expected<std::vector<std::string>, std::string> file_components(SkinStore& store, std::string_view skin,
                                                                     std::string_view file) {
    auto components = split_file_name(file);
    if (!components)
        if (auto ok = check_skin(store, skin); !ok) return std::unexpected(ok.error());
    return components;
}

}  // namespace

std::expected<void, std::string> store_skin_file(SkinStore& store, std::string_view skin, std::string_view file,
                                                 std::span<const std::uint8_t> content) {
    auto components = file_components(store, skin, file);
    if (!components) return std::unexpected(components.error());
    std::vector<fs::path> created_in;
    auto folder = hold_parent_folder(store, skin, *components, &created_in);
    if (!folder) return std::unexpected(folder.error());
    const fs::path path = skins_dir(store) / beneath_skins(skin, *components);
    const std::string name = encode_component(components->back());
    if (auto written = write_atomically(store, *folder, path, name, content); !written) return written;
    return store.durable ? sync_folders(store, created_in) : std::expected<void, std::string>{};
}

std::expected<SkinFileUpload, std::string> begin_skin_file_upload(SkinStore& store, std::string_view skin,
                                                                  std::string_view file) {
    auto components = file_components(store, skin, file);
    if (!components) return std::unexpected(components.error());
    // The file is written in the skin's own folder until its folders exist.
    auto skin_folder = hold_parent_folder(store, skin, /*components=*/{}, nullptr);
    if (!skin_folder) return std::unexpected(skin_folder.error());
    auto pending = PendingFile::create(skin_folder->get(), store.durable);
    if (!pending) return std::unexpected(std::move(pending.error()));
    return SkinFileUpload{std::move(*skin_folder), std::move(*pending), std::move(*components), std::string(skin)};
}

std::expected<void, std::string> finish_skin_file_upload(SkinStore& store, SkinFileUpload upload) {
    std::vector<fs::path> created_in;
    auto folder = hold_parent_folder(store, upload.skin, upload.components, &created_in);
    if (!folder) return std::unexpected(folder.error());
    const std::string name = encode_component(upload.components.back());
    if (auto committed = upload.file.commit(folder->get(), name); !committed) return committed;
    if (store.durable)
        if (auto synced = sync_folder(store, skins_dir(store) / beneath_skins(upload.skin, upload.components)); !synced)
            return synced;
    return store.durable ? sync_folders(store, created_in) : std::expected<void, std::string>{};
}

std::expected<void, std::string> remove_skin_file(SkinStore& store, std::string_view skin, std::string_view file) {
    if (auto ok = check_skin(store, skin); !ok) return ok;
    auto components = split_file_name(file);
    if (!components) return std::unexpected(components.error());
    const fs::path root = skin_dir(store, skin);
    auto folder = parent_folder(root, *components, nullptr);
    if (!folder) return std::unexpected(folder.error());
    const fs::path path = *folder / encode_component(components->back());
    const Kind kind = kind_of(path);
    if (kind == Kind::Missing) return std::unexpected(std::string("no such file"));
    if (kind == Kind::Link) return std::unexpected(std::string("refused: symbolic link in the path"));
    if (kind != Kind::File) return std::unexpected(std::string("not a file"));
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return std::unexpected(std::string("no such file"));  // removed meanwhile
        return std::unexpected("remove: " + os_error_text(errno));
    }
    // The folders it leaves empty go too, up to the skin's own; one that is
    // not empty (or that another store fills meanwhile) stays.
    fs::path changed = *folder;
    while (changed != root && ::rmdir(changed.c_str()) == 0) changed = changed.parent_path();
    return store.durable ? sync_folder(store, changed) : std::expected<void, std::string>{};
}

std::expected<std::size_t, std::string> import_skin(SkinStore& store, std::string_view skin, const fs::path& source) {
    if (!has_skin(store, skin))
        if (auto created = create_skin(store, skin); !created) return std::unexpected(created.error());
    std::size_t count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(source, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (kind_of(it->path()) != Kind::File) continue;
        const std::string name = it->path().lexically_relative(source).generic_string();
        if (auto valid = split_file_name(name); !valid) {
            log_skipped("file to import", it->path(), valid.error());
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) return std::unexpected(name + ": cannot read");
        if (auto stored = store_skin_file(store, skin, name, content); !stored)
            return std::unexpected(name + ": " + stored.error());
        ++count;
    }
    if (ec) return std::unexpected(source.string() + ": " + os_error_text(ec.value()));
    return count;
}

Settings settings_snapshot(SkinStore& store) {
    std::lock_guard lock(store.mutex);
    return store.settings;
}

std::expected<void, std::string> add_domains(SkinStore& store, const std::vector<std::string>& domains) {
    std::lock_guard lock(store.mutex);
    for (const std::string& domain : domains) {
        if (auto ok = check_single_name(domain, "domain name"); !ok) return ok;
        store.settings.domains.try_emplace(domain);
    }
    return save_settings(store);
}

std::expected<void, std::string> set_server_skin(SkinStore& store, std::string_view skin) {
    if (auto ok = check_skin(store, skin); !ok) return ok;
    std::lock_guard lock(store.mutex);
    Settings before = store.settings;
    store.settings.server_skin = std::string(skin);
    auto saved = save_settings(store);
    if (!saved) store.settings = std::move(before);
    return saved;
}

std::expected<void, std::string> set_domain_skin(SkinStore& store, std::string_view domain, std::string_view skin) {
    if (auto ok = check_single_name(domain, "domain name"); !ok) return ok;
    if (auto ok = check_skin(store, skin); !ok) return ok;
    std::lock_guard lock(store.mutex);
    const auto it = store.settings.domains.find(std::string(domain));
    if (it == store.settings.domains.end()) return std::unexpected(std::string("unknown domain"));
    const std::optional<std::string> before = it->second;
    it->second = std::string(skin);
    auto saved = save_settings(store);
    if (!saved) it->second = before;
    return saved;
}

}  // namespace pelter::devserver
