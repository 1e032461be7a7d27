/*
 * Asks the desktop for a folder, blocking the calling thread until the dialog is answered or
 * fails. pick_folder tries the portal and then two dialog programs, going on only after an error,
 * since a cancel is an answer too. The portal way opens a private bus connection, subscribes to
 * the Response signal, sends OpenFile and waits for the signal, whose file URI becomes a path. The
 * program way spawns the dialog and reads the path from a pipe. Both give UTF-8 text, with
 * undecodable bytes replaced.
 */
#include "folder_picker.hpp"

#include "pelter/utf8.hpp"
#include "process_secrets.hpp"

#include <dbus/dbus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelter::ui {
namespace {

constexpr char PORTAL_NAME[] = "org.freedesktop.portal.Desktop";
constexpr char PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
constexpr char FILE_CHOOSER[] = "org.freedesktop.portal.FileChooser";
constexpr char REQUEST[] = "org.freedesktop.portal.Request";

// libdbus wants a private connection closed before its last reference is dropped; unref alone is
// not enough.
struct ConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Owns a DBusError, which must be initialised before use and freed once; a copy would free the
// same strings twice. Call text() only when the error is set, as name and message are null before
// that.
struct Error {
    DBusError error;
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    bool set() const { return dbus_error_is_set(&error); }
    std::string text() const { return std::string(error.name) + ": " + error.message; }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works on bytes: %2F gives 2 * 16 + 15 = 47, a slash. A % without two hex digits after it is kept
// as it stands, so "100%" comes through unchanged. The result need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

// The object path the portal will use for our request (it is known before
// the call, so the signal cannot be missed).
std::string request_path(DBusConnection* connection, const std::string& token) {
    // The unique name exists only once the connection is registered, which open_session_bus sees
    // to. With the name ":1.42" and the token "pelter7_1" the path ends in
    // "/request/1_42/pelter7_1".
    std::string sender = dbus_bus_get_unique_name(connection);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

std::expected<void, std::string> watch_responses(DBusConnection* connection, const std::string& path) {
    const std::string rule =
        std::string("type='signal',interface='") + REQUEST + "',member='Response',path='" + path + "'";
    Error error;
    // Given an error to fill, this call waits for the bus to answer, so on success the rule is in
    // force when the function returns.
    dbus_bus_add_match(connection, rule.c_str(), &error.error);
    if (error.set()) return std::unexpected(error.text());
    return {};
}

// Adds one key and its variant to an open a{sv} array. `value` is the address of the value, so for
// a string it is a pointer to the char pointer. `type` and `signature` must name the same type,
// and the containers close in the reverse order of opening.
void append_dict_entry(DBusMessageIter* dict, const char* key, int type, const char* signature, const void* value) {
    DBusMessageIter entry;
    DBusMessageIter variant;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

Message open_file_call(const std::string& token) {
    Message call(dbus_message_new_method_call(PORTAL_NAME, PORTAL_PATH, FILE_CHOOSER, "OpenFile"));
    const char* parent_window = "";
    const char* title = "";
    const char* token_text = token.c_str();
    // libdbus reads a boolean as a 32-bit dbus_bool_t; the address of a C++ bool would have it
    // read past the end.
    const dbus_bool_t directory = TRUE;
    DBusMessageIter args;
    DBusMessageIter options;
    dbus_message_iter_init_append(call.get(), &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent_window);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    append_dict_entry(&options, "handle_token", DBUS_TYPE_STRING, "s", &token_text);
    append_dict_entry(&options, "directory", DBUS_TYPE_BOOLEAN, "b", &directory);
    dbus_message_iter_close_container(&args, &options);
    return call;
}

// The first entry of "uris" in the Response's results, if any.
std::optional<std::string> first_uri(DBusMessageIter* results) {
    // Each level's type is checked before it is entered or read, because libdbus does not convert:
    // reading a value as the wrong type is undefined.
    if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return std::nullopt;
    DBusMessageIter dict;
    dbus_message_iter_recurse(results, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        if (std::strcmp(key, "uris") != 0 || !dbus_message_iter_next(&entry)) continue;
        DBusMessageIter variant;
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) return std::nullopt;
        DBusMessageIter uris;
        dbus_message_iter_recurse(&variant, &uris);
        if (dbus_message_iter_get_arg_type(&uris) != DBUS_TYPE_STRING) return std::nullopt;
        const char* uri = nullptr;
        dbus_message_iter_get_basic(&uris, &uri);
        // Copied, because the characters belong to the message, which the caller frees.
        return std::string(uri);
    }
    return std::nullopt;
}

// Gives a folder only for response 0 with a usable local file URI. Anything else counts as no
// choice, not as an error, so pick_folder does not open a second dialog.
FolderPick read_response(DBusMessage* signal) {
    DBusMessageIter args;
    if (!dbus_message_iter_init(signal, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) {
        return std::nullopt;
    }
    dbus_uint32_t response = 0;
    dbus_message_iter_get_basic(&args, &response);
    if (response != 0 || !dbus_message_iter_next(&args)) return std::nullopt;  // 1: cancelled
    const std::optional<std::string> uri = first_uri(&args);
    if (!uri) return std::nullopt;
    std::expected<std::string, std::string> path = path_from_file_uri(*uri);
    if (!path) return std::nullopt;
    return std::move(*path);
}

std::expected<FolderPick, std::string> wait_for_response(DBusConnection* connection, const std::string& path) {
    // Blocks without a time limit, as the operator may take as long as they like; false means the
    // connection is lost. The inner loop empties the queue before the next wait and drops messages
    // that are not the Response for `path`.
    while (dbus_connection_read_write(connection, -1)) {
        while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
            const Message message(raw);
            if (dbus_message_is_signal(raw, REQUEST, "Response") && dbus_message_has_path(raw, path.c_str())) {
                return read_response(raw);
            }
        }
    }
    return std::unexpected(std::string("portal: the session bus went away"));
}

// libdbus remembers the session bus address of its first use; the address is
// read afresh here so that every dialog goes to the current session.
Connection open_session_bus(Error& error) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // With no address set, libdbus does its own lookup, and this call registers the connection as
    // well.
    if (address == nullptr || *address == '\0') return Connection(dbus_bus_get_private(DBUS_BUS_SESSION, &error.error));
    Connection connection(dbus_connection_open_private(address, &error.error));
    if (!connection) return connection;
    // A connection opened by address is not yet known to the bus and has to register before it can
    // use it. On failure the unique_ptr closes it.
    if (!dbus_bus_register(connection.get(), &error.error)) return Connection();
    return connection;
}

// Process id and counter keep the request paths of separate dialogs apart: "pelter7_1", then
// "pelter7_2".
std::string next_token() {
    static unsigned counter = 0;
    return "pelter" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

std::expected<std::string, std::string> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::unexpected("not a file uri: " + std::string(uri));
    std::string_view rest = uri.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected("not a file uri: " + std::string(uri));
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::unexpected("remote file uri: " + std::string(uri));
    // Decoding comes first because one character may span several escapes: %C3%A9 is a single é.
    return to_utf8_lossy(percent_decode(rest.substr(slash)));
}

std::expected<FolderPick, std::string> pick_folder_portal() {
    Error error;
    Connection connection = open_session_bus(error);
    if (!connection) return std::unexpected(error.text());
    // dbus_bus_get_private leaves exit-on-disconnect on, which would end the whole program if the
    // bus went away.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);

    const std::string token = next_token();
    const std::string expected_path = request_path(connection.get(), token);
    if (auto watched = watch_responses(connection.get(), expected_path); !watched) {
        return std::unexpected(watched.error());
    }
    const Message call = open_file_call(token);
    // This reply carries only the request's handle; the chosen folder comes later, in the Response
    // signal.
    const Message reply(
        dbus_connection_send_with_reply_and_block(connection.get(), call.get(), DBUS_TIMEOUT_USE_DEFAULT, &error.error));
    if (!reply) return std::unexpected(error.text());

    const char* handle = nullptr;
    if (!dbus_message_get_args(reply.get(), &error.error, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID)) {
        return std::unexpected(error.text());
    }
    const std::string path = handle;
    // Older portals pick their own path.
    if (path != expected_path) {
        if (auto watched = watch_responses(connection.get(), path); !watched) return std::unexpected(watched.error());
    }
    return wait_for_response(connection.get(), path);
}

std::expected<FolderPick, std::string> pick_folder_command(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(std::string("no dialog program"));
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the dialog; the dup2 below gives it the write end
    // as standard output, without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The dialog has no use for the password, and would keep it for its whole life.
    std::vector<std::string> environment = helper_environment();
    // These pointers lead into `environment`, which must stay unchanged until the spawn.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go, or the read loop would never see the end of the output.
    close(fds[1]);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (spawned != 0) {
        close(fds[0]);
        return std::unexpected(argv[0] + ": " + std::strerror(spawned));
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        // Read to the end before waiting for the exit: a dialog blocked on a full pipe would never
        // finish.
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return FolderPick{};
    // Takes off just the newline the program adds, so one that belongs to the folder's name stays.
    if (output.ends_with('\n')) output.pop_back();
    if (output.empty()) return FolderPick{};
    return FolderPick{to_utf8_lossy(output)};
}

// Each test asks whether the dialog ran, not whether a folder was chosen: a cancel is a success
// holding nullopt and is returned at once.
FolderPick pick_folder() {
    if (auto picked = pick_folder_portal()) return *picked;
    if (auto picked = pick_folder_command({"zenity", "--file-selection", "--directory"})) return *picked;
    if (auto picked = pick_folder_command({"kdialog", "--getexistingdirectory"})) return *picked;
    return std::nullopt;
}

}  // namespace pelter::ui
