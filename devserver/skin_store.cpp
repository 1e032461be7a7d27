/*
 * Keeps each skin as a folder of regular files under the data root, with every name component
 * encoded, and the settings in one text file beside them. open_skin_store must run first, as it
 * sets the root that all paths start from and loads the settings. Reads and stores of skin files
 * check the names, walk down with parent_folder and then open or replace the last component. Skin
 * files and settings are both written through write_atomically. The store's mutex covers the
 * settings only; readers of skin files rely on the rename to see either the old or the new
 * content.
 */
#include "skin_store.hpp"

#include "names.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelter::devserver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SETTINGS_FILE = "settings.txt";
constexpr std::string_view SKINS_DIR = "skins";

std::string os_error(int error) {
    return std::error_code(error, std::system_category()).message() + " (os error " +
           std::to_string(error) + ")";
}

std::string os_error(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

fs::path skins_dir(const SkinStore& store) { return store.root / SKINS_DIR; }

// Expects a name that has passed check_single_name: an empty one would yield the skins folder
// itself.
fs::path skin_dir(const SkinStore& store, std::string_view skin) {
    return skins_dir(store) / encode_component(skin);
}

enum class Kind { Missing, Folder, File, Link, Other };

// Uses lstat so that a symbolic link is reported as a link and not as whatever it points to. Any
// lstat failure counts as Missing, not just an absent entry.
Kind kind_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Kind::Missing;
    if (S_ISLNK(info.st_mode)) return Kind::Link;
    if (S_ISDIR(info.st_mode)) return Kind::Folder;
    if (S_ISREG(info.st_mode)) return Kind::File;
    return Kind::Other;
}

// The folder that holds `components.back()`, checked on the way down so that
// no symbolic link leads out of the skin; created when `create` is set.
std::expected<fs::path, std::string> parent_folder(const fs::path& skin_root,
                                                   const std::vector<std::string>& components,
                                                   bool create) {
    fs::path folder = skin_root;
    // Stops before the last component: for "css", "img", "a.png" it checks css and css/img and
    // returns the latter. A single component returns the skin's own folder without a check here.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder /= encode_component(components[i]);
        Kind kind = kind_of(folder);
        if (kind == Kind::Missing && create) {
            // Another store may create the same folder between the test and the mkdir, so EEXIST
            // is no error; the kind is then read again, because what appeared need not be a
            // folder.
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected("mkdir: " + os_error(errno));
            kind = kind_of(folder);
        }
        if (kind == Kind::Missing) return std::unexpected(std::string("no such file"));
        if (kind == Kind::Link) return std::unexpected(std::string("refused: symbolic link in the path"));
        if (kind != Kind::Folder) return std::unexpected("not a folder: " + components[i]);
    }
    return folder;
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may accept fewer bytes than offered, so the loop goes on from `done`. An
        // interrupted call is repeated, and a return of 0 is reported as EIO, since errno is not
        // set then and repeating could loop forever.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("write: " + os_error(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes `bytes` to a hidden temporary file in `folder`, flushes it to disk
// when `durable`, and renames it to `name`. Without the flush a server crash
// still never shows a half-written file (the kernel keeps what was written);
// only a crash of the machine may. The flush is left to --durable: it costs
// more than the rest of a small store together.
std::expected<void, std::string> write_atomically(const fs::path& folder, const std::string& name,
                                                  std::span<const std::uint8_t> bytes, bool durable) {
    static std::atomic<std::uint64_t> counter{0};
    // The process id and the counter keep concurrent stores on separate temporary files, and
    // O_EXCL refuses one that already exists. The file lies in the target folder because rename
    // cannot cross file systems. Its leading dot cannot clash with a stored name, where that dot
    // is encoded.
    const fs::path temp = folder / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected("create: " + os_error(errno));
    auto written = write_all(fd, bytes);
    // The flush has to precede the rename; otherwise the new name could reach the disk before the
    // content it stands for. `written` keeps the first error, and the later steps leave it alone.
    if (written && durable && ::fdatasync(fd) != 0) written = std::unexpected("sync: " + os_error(errno));
    // Closes the descriptor whether or not the write worked, but reports a close error only if
    // nothing failed earlier.
    if (::close(fd) != 0 && written) written = std::unexpected("close: " + os_error(errno));
    if (written && ::rename(temp.c_str(), (folder / name).c_str()) != 0)
        written = std::unexpected("rename: " + os_error(errno));
    // Needed only on failure: after a successful rename the temporary name is gone.
    if (!written) ::unlink(temp.c_str());
    return written;
}

// Checks the name separately because has_skin answers false both for a malformed name and for a
// missing skin, and the caller should be told which.
std::expected<void, std::string> check_skin(SkinStore& store, std::string_view skin) {
    if (auto ok = check_single_name(skin, "skin name"); !ok) return ok;
    if (!has_skin(store, skin)) return std::unexpected(std::string("unknown skin"));
    return {};
}

std::expected<Bytes, std::string> read_whole(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected("read: " + os_error(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a file"));
    // The size is only a first guess, as the file may change while it is read. For 10 bytes, the
    // first read can fill the buffer, which then grows by 65536; the next read returns 0 and the
    // result is cut back to 10.
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (true) {
        // Guarantees room for each read. With a full buffer, or an empty file, read would be asked
        // for 0 bytes and its 0 would look like the end of the file.
        if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("read: " + os_error(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Must stay in step with parse_settings. Encoded blanks let a blank separate the fields: domain
// "a.test" with skin "blue sky" becomes "domain a.test blue%20sky", and a domain without a skin
// has just the one value.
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
        // Skipped lines still count towards `number`, so an error names the line as an editor
        // shows it.
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        std::string key;
        std::vector<std::string> values;
        fields >> key;
        for (std::string value; fields >> value;) {
            // Decoding comes after the split at blanks, so a blank inside a value cannot break it
            // in two.
            auto decoded = decode_component(value);
            if (!decoded) return std::unexpected("settings line " + std::to_string(number) + ": bad value");
            values.push_back(std::move(*decoded));
        }
        // The number of values selects the meaning: "domain a.test" records a domain without a
        // skin, "domain a.test blue" one with a skin. A later line for the same domain replaces
        // the earlier one, and a line that fits no case fails the whole file.
        if (key == "server-skin" && values.size() == 1) settings.server_skin = values[0];
        else if (key == "domain" && values.size() == 1) settings.domains[values[0]] = std::nullopt;
        else if (key == "domain" && values.size() == 2) settings.domains[values[0]] = values[1];
        else return std::unexpected("settings line " + std::to_string(number) + ": not understood");
    }
    return settings;
}

// Callers hold store.mutex.
std::expected<void, std::string> save_settings(SkinStore& store) {
    const std::string text = settings_text(store.settings);
    return write_atomically(store.root, std::string(SETTINGS_FILE),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, store.durable);
}

}  // namespace

std::expected<void, std::string> open_skin_store(SkinStore& store, const fs::path& root) {
    store.root = root;
    std::error_code ec;
    fs::create_directories(skins_dir(store), ec);
    if (ec) return std::unexpected("data directory " + root.string() + ": " + os_error(ec));
    std::ifstream in(root / SETTINGS_FILE);
    // A settings file that cannot be opened leaves the settings as they are, which covers a new
    // data folder that has none yet.
    if (!in) return {};
    // Parses into a separate object, so a bad line leaves the store's settings untouched.
    auto settings = parse_settings(in);
    if (!settings) return std::unexpected((root / SETTINGS_FILE).string() + ": " + settings.error());
    std::lock_guard lock(store.mutex);
    store.settings = std::move(*settings);
    return {};
}

std::expected<std::vector<std::string>, std::string> list_skin_names(SkinStore& store) {
    std::vector<std::string> names;
    std::error_code ec;
    // increment(ec) reports errors through `ec` where ++ would throw; an error ends the loop and
    // is returned after it.
    for (fs::directory_iterator it(skins_dir(store), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.starts_with('.') || kind_of(it->path()) != Kind::Folder) continue;
        // Folders whose names do not decode are left out, as no skin created here can have such a
        // spelling.
        if (auto name = decode_component(entry)) names.push_back(std::move(*name));
    }
    if (ec) return std::unexpected("list: " + os_error(ec));
    std::sort(names.begin(), names.end());
    return names;
}

// Asks the disk on each call, so a new skin is seen at once. A symbolic link to a folder does not
// count as a skin.
bool has_skin(SkinStore& store, std::string_view skin) {
    return check_single_name(skin, "skin name") && kind_of(skin_dir(store, skin)) == Kind::Folder;
}

std::expected<void, std::string> create_skin(SkinStore& store, std::string_view skin) {
    if (auto ok = check_single_name(skin, "skin name"); !ok) return ok;
    // mkdir is itself the test for an existing skin, so of two simultaneous requests for one name
    // only one can succeed.
    if (::mkdir(skin_dir(store, skin).c_str(), 0755) != 0) {
        if (errno == EEXIST) return std::unexpected(std::string("skin already exists"));
        return std::unexpected("mkdir: " + os_error(errno));
    }
    return {};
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
            // Skipping the entry alone would still let the iterator descend into a hidden folder.
            it.disable_recursion_pending();
            continue;
        }
        if (kind_of(path) != Kind::File) continue;
        std::string name;
        bool readable = true;
        // Rebuilds the name clients use, component by component: "docs/a%25b.txt" on disk is
        // listed as "docs/a%b.txt". One component that does not decode drops the file from the
        // list.
        for (const fs::path& part : path.lexically_relative(root)) {
            auto decoded = decode_component(part.string());
            if (!decoded) readable = false;
            else name += (name.empty() ? "" : "/") + *decoded;
        }
        // Has its own error code so that a file removed during the walk is merely left out and
        // does not end the listing.
        std::error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        if (readable && !size_ec) files.push_back({std::move(name), size});
    }
    if (ec) return std::unexpected("list: " + os_error(ec));
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

std::expected<Bytes, std::string> read_skin_file(SkinStore& store, std::string_view skin, std::string_view file) {
    if (auto ok = check_skin(store, skin); !ok) return std::unexpected(ok.error());
    auto components = split_file_name(file);
    if (!components) return std::unexpected(components.error());
    auto folder = parent_folder(skin_dir(store, skin), *components, false);
    if (!folder) return std::unexpected(folder.error());
    const fs::path path = *folder / encode_component(components->back());
    // parent_folder has not looked at the last component, so O_NOFOLLOW refuses a link there,
    // reported as ELOOP. A folder does open read-only, and read_whole then rejects it as not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::unexpected(std::string("no such file"));
        if (errno == ELOOP) return std::unexpected(std::string("refused: symbolic link in the path"));
        return std::unexpected("open: " + os_error(errno));
    }
    auto bytes = read_whole(fd);
    ::close(fd);
    return bytes;
}

std::expected<void, std::string> store_skin_file(SkinStore& store, std::string_view skin, std::string_view file,
                                                 std::span<const std::uint8_t> content) {
    if (auto ok = check_skin(store, skin); !ok) return ok;
    auto components = split_file_name(file);
    if (!components) return std::unexpected(components.error());
    auto folder = parent_folder(skin_dir(store, skin), *components, true);
    if (!folder) return std::unexpected(folder.error());
    const std::string name = encode_component(components->back());
    // The rename would fail on a folder too, but this gives a clearer message. An existing file is
    // replaced, and so is a link itself, without writing to its target.
    if (kind_of(*folder / name) == Kind::Folder) return std::unexpected(std::string("a folder has this name"));
    return write_atomically(*folder, name, content, store.durable);
}

std::expected<std::size_t, std::string> import_skin(SkinStore& store, std::string_view skin,
                                                    const fs::path& source) {
    // Importing into an existing skin adds to it: files of the same name are replaced and the
    // others stay.
    if (!has_skin(store, skin))
        if (auto created = create_skin(store, skin); !created) return std::unexpected(created.error());
    std::size_t count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(source, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Takes regular files only; symbolic links in the source are passed over, and folders
        // arise as their files are stored.
        if (kind_of(it->path()) != Kind::File) continue;
        // The path below `source` becomes the file name and passes the same checks as a client's.
        // The first failure ends the import, and files stored before it remain.
        const std::string name = it->path().lexically_relative(source).generic_string();
        std::ifstream in(it->path(), std::ios::binary);
        const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) return std::unexpected(name + ": cannot read");
        if (auto stored = store_skin_file(store, skin, name, content); !stored)
            return std::unexpected(name + ": " + stored.error());
        ++count;
    }
    if (ec) return std::unexpected(source.string() + ": " + os_error(ec));
    return count;
}

// Returns a copy made under the lock, so the caller can read it without holding the mutex.
Settings settings_snapshot(SkinStore& store) {
    std::lock_guard lock(store.mutex);
    return store.settings;
}

std::expected<void, std::string> add_domains(SkinStore& store, const std::vector<std::string>& domains) {
    std::lock_guard lock(store.mutex);
    for (const std::string& domain : domains) {
        if (auto ok = check_single_name(domain, "domain name"); !ok) return ok;
        // A domain already known keeps its skin, because try_emplace does not touch an existing
        // entry.
        store.settings.domains.try_emplace(domain);
    }
    return save_settings(store);
}

std::expected<void, std::string> set_server_skin(SkinStore& store, std::string_view skin) {
    if (auto ok = check_skin(store, skin); !ok) return ok;
    std::lock_guard lock(store.mutex);
    // Kept so that a failed save puts the old settings back, and memory goes on matching the file.
    Settings before = store.settings;
    store.settings.server_skin = std::string(skin);
    auto saved = save_settings(store);
    if (!saved) store.settings = std::move(before);
    return saved;
}

std::expected<void, std::string> set_domain_skin(SkinStore& store, std::string_view domain, std::string_view skin) {
    if (auto ok = check_single_name(domain, "domain name"); !ok) return ok;
    // Looks at the disk before the mutex is taken, which keeps the lock for the settings
    // themselves.
    if (auto ok = check_skin(store, skin); !ok) return ok;
    std::lock_guard lock(store.mutex);
    const auto it = store.settings.domains.find(std::string(domain));
    // Assigns a skin only to a domain already in the settings, whether from add_domains or from
    // the settings file.
    if (it == store.settings.domains.end()) return std::unexpected(std::string("unknown domain"));
    // Restoring this one entry is enough after a failed save; `it` stays valid because the mutex
    // is held throughout.
    const std::optional<std::string> before = it->second;
    it->second = std::string(skin);
    auto saved = save_settings(store);
    if (!saved) it->second = before;
    return saved;
}

}  // namespace pelter::devserver
