/*
 * Asks the desktop for a folder or a save path, first through the desktop portal over D-Bus, then
 * with zenity, then with kdialog. first_answer walks through them and ends at the first that gives
 * a pick or a cancel; a picker that is merely absent is passed over silently, while the first real
 * failure is kept for the final text. The pickers block the thread they run on but look at the
 * stop token while they wait for a dialog. Being stopped counts as a cancel, an empty FolderPick,
 * so no further picker is started after it.
 */
#include "apps/pelter-gui/ui/folder_picker.hpp"

#include "pelter/utf8.hpp"
#include "config/process_secrets.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelter::ui {
namespace {

// The bus name, object path and interfaces the XDG desktop portal defines.
constexpr char PORTAL_NAME[] = "org.freedesktop.portal.Desktop";
constexpr char PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
constexpr char FILE_CHOOSER[] = "org.freedesktop.portal.FileChooser";
constexpr char REQUEST[] = "org.freedesktop.portal.Request";

// How often a waiting picker looks whether it is asked to stop: the longest
// an ending window waits for an open dialog to go.
constexpr int STOP_CHECK_MS = 50;
// How long the portal may take to accept the request (libdbus's default).
constexpr auto PORTAL_REPLY_LIMIT = std::chrono::seconds(25);
// How long a dialog program gets to end on SIGTERM before it is killed.
constexpr auto DIALOG_END_LIMIT = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

struct ConnectionClose {
    // The connections here are private ones, which libdbus wants closed before their last
    // reference is dropped; shared ones must not be closed.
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

// Owns what libdbus puts into a DBusError. A copy would free the same strings twice, so copying is
// ruled out.
struct Error {
    DBusError error;
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    bool set() const { return dbus_error_is_set(&error); }
    // Call this only for an error that is set: before that, name and message are null, and a
    // std::string cannot be made from null.
    std::string text() const { return std::string(error.name) + ": " + error.message; }
};

// Errors that mean no portal (or no file chooser behind it) is there, as
// opposed to a portal that is there and fails.
bool means_no_portal(const char* name) {
    static constexpr const char* NO_PORTAL[] = {DBUS_ERROR_NO_SERVER,         DBUS_ERROR_FILE_NOT_FOUND,
                                                DBUS_ERROR_BAD_ADDRESS,       DBUS_ERROR_SERVICE_UNKNOWN,
                                                DBUS_ERROR_NAME_HAS_NO_OWNER, DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND,
                                                DBUS_ERROR_UNKNOWN_METHOD,    DBUS_ERROR_UNKNOWN_INTERFACE,
                                                DBUS_ERROR_UNKNOWN_OBJECT,    DBUS_ERROR_NOT_SUPPORTED};
    const auto is_name = [name](const char* n) { return std::strcmp(n, name) == 0; };
    // The null check stands first, so strcmp does not see the null name of an unset error, which
    // counts as not missing.
    return name != nullptr && std::any_of(std::begin(NO_PORTAL), std::end(NO_PORTAL), is_name);
}

PickerFailure portal_failure(const Error& error) {
    // The first member is `missing`: when true, first_answer goes on to the next picker without
    // keeping the text.
    return {means_no_portal(error.error.name), "portal: " + error.text()};
}

// For failures met while talking to a portal, so never `missing`; the text is reported if no later
// picker answers.
PickerFailure portal_failure(std::string text) { return {false, "portal: " + std::move(text)}; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a%20b" becomes "a b". A '%' without two hex digits after it is kept as it stands, so "100%"
// comes back unchanged. The result is raw bytes and need not be UTF-8.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 is the place of the second digit: in "%41", of size 3, the test is 2 < 3.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                // Skips the two digits; the loop's own step passes the '%'.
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
    // The connection must be registered on the bus by now, since its unique name is null before
    // that. ":1.42" with the token "pelter7_1" gives
    // "/org/freedesktop/portal/desktop/request/1_42/pelter7_1".
    std::string sender = dbus_bus_get_unique_name(connection);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

std::expected<void, PickerFailure> watch_responses(DBusConnection* connection, const std::string& path) {
    const std::string rule = std::string("type='signal',interface='") + REQUEST + "',member='Response',path='" + path +
                             "'";
    Error error;
    // Given an error to fill, libdbus waits here for the bus to reply, so the rule is in force
    // when this returns without one.
    dbus_bus_add_match(connection, rule.c_str(), &error.error);
    if (error.set()) return std::unexpected(portal_failure(error));
    return {};
}

// Appends one {sv} entry. `value` points to the value, as libdbus expects: for a string it is the
// address of a const char*, for a boolean that of a dbus_bool_t. `signature` must name the same
// type as `type`, and the inner container is closed before the outer one.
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

// The portal's OpenFile for a folder, or its SaveFile with a name to start from.
Message file_chooser_call(const std::string& token, const std::optional<std::string>& save_name) {
    Message call(
        dbus_message_new_method_call(PORTAL_NAME, PORTAL_PATH, FILE_CHOOSER, save_name ? "SaveFile" : "OpenFile"));
    const char* parent_window = "";
    const char* title = "";
    const char* token_text = token.c_str();
    // libdbus reads a D-Bus boolean as a 32-bit dbus_bool_t; the address of a C++ bool would make
    // it read too far.
    const dbus_bool_t directory = TRUE;
    DBusMessageIter args;
    DBusMessageIter options;
    dbus_message_iter_init_append(call.get(), &args);
    // The order of the arguments is the method's signature: the parent window, the title, then the
    // options.
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent_window);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    // With this token the portal builds the request path that request_path has already worked out.
    append_dict_entry(&options, "handle_token", DBUS_TYPE_STRING, "s", &token_text);
    if (save_name) {
        const char* name = save_name->c_str();
        append_dict_entry(&options, "current_name", DBUS_TYPE_STRING, "s", &name);
    } else {
        append_dict_entry(&options, "directory", DBUS_TYPE_BOOLEAN, "b", &directory);
    }
    dbus_message_iter_close_container(&args, &options);
    return call;
}

// The first entry of "uris" in the Response's results, if any.
std::optional<std::string> first_uri(DBusMessageIter* results) {
    if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return std::nullopt;
    DBusMessageIter dict;
    dbus_message_iter_recurse(results, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        // The iterator moves on to the value only when the key matched; a key without a value is
        // skipped.
        if (std::strcmp(key, "uris") != 0 || !dbus_message_iter_next(&entry)) continue;
        DBusMessageIter variant;
        dbus_message_iter_recurse(&entry, &variant);
        // "uris" has to be a variant holding an array of strings; any other shape, or an empty
        // array, counts as no uri.
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) return std::nullopt;
        DBusMessageIter uris;
        dbus_message_iter_recurse(&variant, &uris);
        if (dbus_message_iter_get_arg_type(&uris) != DBUS_TYPE_STRING) return std::nullopt;
        const char* uri = nullptr;
        dbus_message_iter_get_basic(&uris, &uri);
        // Copied, because the string libdbus handed out belongs to the message.
        return std::string(uri);
    }
    return std::nullopt;
}

// Response 0 carries the pick, 1 is a cancel, anything else a dialog that
// ended in some other way.
std::expected<FolderPick, PickerFailure> read_response(DBusMessage* signal) {
    DBusMessageIter args;
    if (!dbus_message_iter_init(signal, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) {
        return std::unexpected(portal_failure("a response without its code"));
    }
    dbus_uint32_t response = 0;
    dbus_message_iter_get_basic(&args, &response);
    // An empty pick stands for a cancel, also for a response 0 without results or without a uri
    // below.
    if (response == 1) return FolderPick{};
    if (response != 0) {
        return std::unexpected(portal_failure("the dialog ended with response " + std::to_string(response)));
    }
    if (!dbus_message_iter_next(&args)) return FolderPick{};
    const std::optional<std::string> uri = first_uri(&args);
    if (!uri) return FolderPick{};
    std::expected<std::string, std::string> path = path_from_file_uri(*uri);
    if (!path) return std::unexpected(portal_failure(path.error()));
    return FolderPick{std::move(*path)};
}

// Asks the portal to take its dialog down; the answer does not matter.
void close_request(DBusConnection* connection, const std::string& path) {
    // The request object takes the Close call, so it goes to the request's path and not to the
    // portal's.
    const Message call(dbus_message_new_method_call(PORTAL_NAME, path.c_str(), REQUEST, "Close"));
    if (!call) return;
    dbus_message_set_no_reply(call.get(), TRUE);
    dbus_connection_send(connection, call.get(), nullptr);
    // The connection is closed soon after this, and a message still in the queue would be lost.
    dbus_connection_flush(connection);
}

// The portal's answer to the OpenFile call of `serial` and then its Response
// signal, read in one loop that looks at `stop` between reads: a call that
// blocked would keep an ending window waiting. `path` is where the Response
// is expected; older portals name their own path in the answer.
class PortalWait {
public:
    // The connection is borrowed and has to outlive the wait; `serial` is the one libdbus gave the
    // call when it was sent.
    PortalWait(DBusConnection* connection, dbus_uint32_t serial, std::string path)
        : connection_(connection), serial_(serial), path_(std::move(path)) {}

    std::expected<FolderPick, PickerFailure> run(const std::stop_token& stop) {
        // This limit covers only the portal's acceptance. Once accepted_ is set, the operator may
        // take any time over the dialog.
        const Clock::time_point reply_deadline = Clock::now() + PORTAL_REPLY_LIMIT;
        for (;;) {
            // The queue is emptied before waiting: a message that arrived during an earlier
            // blocking call would otherwise sit there while the read below waits for new data.
            while (DBusMessage* raw = dbus_connection_pop_message(connection_)) {
                const Message message(raw);
                if (auto answer = take(raw)) return std::move(*answer);
            }
            // The dialog is taken down at path_, which by now is the portal's own path if its
            // answer named another.
            if (stop.stop_requested()) {
                close_request(connection_, path_);
                return FolderPick{};
            }
            if (!accepted_ && Clock::now() > reply_deadline) {
                return std::unexpected(portal_failure("no answer to the dialog request"));
            }
            // Sends what is queued, the dialog request included, and waits at most one stop check
            // for input. It returns false once the connection is lost.
            if (!dbus_connection_read_write(connection_, STOP_CHECK_MS)) {
                return std::unexpected(portal_failure("the session bus went away"));
            }
        }
    }

private:
    // The outcome when the message ends the wait, nullopt when it does not.
    std::optional<std::expected<FolderPick, PickerFailure>> take(DBusMessage* message) {
        // Two phases: until the call is accepted only the reply to its serial counts, and after
        // that only the Response signal on path_. Other messages, such as the bus's own signals,
        // are dropped.
        if (!accepted_ && dbus_message_get_reply_serial(message) == serial_) return take_reply(message);
        if (accepted_ && dbus_message_is_signal(message, REQUEST, "Response") &&
            dbus_message_has_path(message, path_.c_str())) {
            return read_response(message);
        }
        return std::nullopt;
    }

    std::optional<std::expected<FolderPick, PickerFailure>> take_reply(DBusMessage* reply) {
        Error error;
        // An error reply may still mean that no file chooser is there, such as an unknown
        // interface; portal_failure tells the two apart, so the dialog programs get their turn.
        if (dbus_set_error_from_message(&error.error, reply)) return std::unexpected(portal_failure(error));
        const char* handle = nullptr;
        if (!dbus_message_get_args(reply, &error.error, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID)) {
            return std::unexpected(portal_failure(error));
        }
        accepted_ = true;
        // The handle points into the reply, so it is copied into path_. A path other than the
        // expected one also needs a match rule of its own, or its Response would not be delivered.
        if (path_ != handle) {
            path_ = handle;
            if (auto watched = watch_responses(connection_, path_); !watched) return std::unexpected(watched.error());
        }
        return std::nullopt;
    }

    DBusConnection* connection_;
    dbus_uint32_t serial_;
    std::string path_;
    // Set once by a good reply; it switches `take` to the signal and ends the reply deadline.
    bool accepted_ = false;
};

// libdbus remembers the session bus address of its first use; the address is
// read afresh here so that every dialog goes to the current session.
Connection open_session_bus(Error& error) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without an address in the environment, libdbus finds the session bus its own way, and this
    // call registers the connection too.
    if (address == nullptr || *address == '\0') return Connection(dbus_bus_get_private(DBUS_BUS_SESSION, &error.error));
    Connection connection(dbus_connection_open_private(address, &error.error));
    if (!connection) return connection;
    // A connection opened by address is not yet known to the bus; registering gives it the unique
    // name that request_path needs. On failure the connection is closed as it goes out of scope.
    if (!dbus_bus_register(connection.get(), &error.error)) return Connection();
    return connection;
}

std::string next_token() {
    static unsigned counter = 0;
    // Gives "pelter4711_1", then "pelter4711_2". The token becomes part of an object path, where
    // only letters, digits and underscores may stand.
    return "pelter" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

std::expected<std::string, std::string> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::unexpected("not a file uri: " + std::string(uri));
    std::string_view rest = uri.substr(scheme.size());
    // The first slash ends the host and begins the path, so it stays part of the result.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected("not a file uri: " + std::string(uri));
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::unexpected("remote file uri: " + std::string(uri));
    return to_utf8_lossy(percent_decode(rest.substr(slash)));
}

namespace {

std::expected<FolderPick, PickerFailure> pick_through_portal(const std::optional<std::string>& save_name,
                                                             const std::stop_token& stop) {
    Error error;
    Connection connection = open_session_bus(error);
    // Without a session bus there can be no portal, so this counts as missing whatever the error's
    // name is.
    if (!connection) return std::unexpected(PickerFailure{true, "portal: " + error.text()});
    // Registering makes libdbus end the whole process when the bus goes away; PortalWait reports
    // that as an error instead.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);

    const std::string token = next_token();
    const std::string expected_path = request_path(connection.get(), token);
    if (auto watched = watch_responses(connection.get(), expected_path); !watched) {
        return std::unexpected(watched.error());
    }
    const Message call = file_chooser_call(token, save_name);
    dbus_uint32_t serial = 0;
    // This only queues the call and sets its serial; failing here means that memory ran out.
    // PortalWait does the sending and reading.
    if (!dbus_connection_send(connection.get(), call.get(), &serial)) {
        return std::unexpected(portal_failure("out of memory"));
    }
    return PortalWait(connection.get(), serial, expected_path).run(stop);
}

}  // namespace

std::expected<FolderPick, PickerFailure> pick_folder_portal(std::stop_token stop) {
    // No name selects the portal's OpenFile for a folder; a name, even an empty one, selects
    // SaveFile.
    return pick_through_portal(std::nullopt, stop);
}

std::expected<FolderPick, PickerFailure> pick_save_path_portal(const std::string& suggested_name,
                                                               std::stop_token stop) {
    return pick_through_portal(suggested_name, stop);
}

namespace {

// Ends a dialog program and whatever it started (its process group): asked
// first, then forced.
void end_dialog(pid_t pid) {
    // A negative pid addresses the process group, whose id is the dialog's pid because it was
    // spawned with group 0.
    kill(-pid, SIGTERM);
    const Clock::time_point deadline = Clock::now() + DIALOG_END_LIMIT;
    while (Clock::now() < deadline) {
        // Reaps the dialog as soon as it has ended, checked every 10 ms for up to a second.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid, SIGKILL);
    // SIGKILL cannot be ignored, so this waits without a limit and repeats only when a signal
    // interrupts it; without it the dialog would stay a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// The dialog's standard output until it closes it; nullopt when stopped first.
std::optional<std::string> read_dialog_output(int fd, const std::stop_token& stop) {
    std::string output;
    char buffer[4096];
    while (!stop.stop_requested()) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, STOP_CHECK_MS) <= 0) continue;  // timeout or EINTR
        // A closed pipe also makes poll return, and this read then gives 0, the end of the output.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return output;
        }
    }
    return std::nullopt;
}

// The dialog's exit status; nullopt when stopped first.
std::optional<int> wait_dialog(pid_t pid, const std::stop_token& stop) {
    // Returns the raw wait status, not the exit code: the caller unpacks it with WIFEXITED and
    // WEXITSTATUS.
    while (!stop.stop_requested()) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        // No status can be had, for instance because the child was reaped elsewhere. WIFEXITED
        // does not take -1 for a normal exit, so the caller sees a cancel.
        if (ended < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_CHECK_MS));
    }
    return std::nullopt;
}

}  // namespace

std::expected<FolderPick, PickerFailure> pick_folder_command(const std::vector<std::string>& argv,
                                                             std::stop_token stop) {
    if (argv.empty()) return std::unexpected(PickerFailure{true, "no dialog program"});
    int fds[2];
    // Close-on-exec keeps both ends out of the dialog; the copy that dup2 makes as its standard
    // output does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(PickerFailure{false, std::string("pipe: ") + std::strerror(errno)});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // A group of its own, so that ending the dialog ends what it started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // 0 makes the child's own pid its group id, which end_dialog relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    // posix_spawnp takes char* but does not write to the strings. The pointers refer into argv,
    // which outlives the call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The dialog has no use for the password, and would keep it for its whole life.
    std::vector<std::string> environment = helper_environment();
    std::vector<char*> envp;
    // These pointers refer into `environment`, which must stay unchanged until the spawn is done.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The error number is the return value here; errno is not used.
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The dialog has its own copy by now. Were this one left open, reading would not see the end
    // of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        // ENOENT means that the program is not installed, so the next one is tried without a word.
        return std::unexpected(PickerFailure{spawned == ENOENT, argv[0] + ": " + std::strerror(spawned)});
    }
    std::optional<std::string> output = read_dialog_output(fds[0], stop);
    close(fds[0]);
    // The output is read to its end first: a dialog blocked on a full pipe would not exit. When
    // reading was stopped, the wait is skipped and the dialog is ended below.
    const std::optional<int> status = output ? wait_dialog(pid, stop) : std::nullopt;
    if (!status) {
        end_dialog(pid);
        return FolderPick{};
    }
    // Both zenity and kdialog exit with 1 on a cancel; a dialog ended by a signal is treated
    // alike.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return FolderPick{};
    // Only the one newline the program adds is cut: "/tmp/a\n" gives "/tmp/a".
    if (output->ends_with('\n')) output->pop_back();
    if (output->empty()) return FolderPick{};
    return FolderPick{to_utf8_lossy(*output)};
}

namespace {

// The first of the pickers that answers; when none does, the text of the
// first that failed after `what`, else `none_there`.
template <class Portal>
std::expected<FolderPick, std::string> first_answer(Portal portal,
                                                    const std::vector<std::vector<std::string>>& commands,
                                                    const std::stop_token& stop, std::string_view what,
                                                    std::string_view none_there) {
    std::optional<PickerFailure> first_failure;
    const auto answered = [&](const std::expected<FolderPick, PickerFailure>& picked) {
        // A cancel is an answer too, so cancelling the portal's dialog does not bring up zenity's.
        if (picked) return true;
        if (!picked.error().missing && !first_failure) first_failure = picked.error();
        return false;
    };
    std::expected<FolderPick, PickerFailure> picked = portal();
    if (answered(picked)) return std::move(*picked);
    for (const std::vector<std::string>& command : commands) {
        picked = pick_folder_command(command, stop);
        if (answered(picked)) return std::move(*picked);
    }
    // If the portal is missing, zenity cannot get a pipe and kdialog is missing, the text is
    // "folder picker failed: pipe: ..." with the system's reason.
    if (first_failure) return std::unexpected(std::string(what) + " failed: " + first_failure->text);
    return std::unexpected(std::string(none_there));
}

}  // namespace

std::expected<FolderPick, std::string> pick_folder(std::stop_token stop) {
    // Capturing by reference is enough, as first_answer calls the lambda before it returns.
    return first_answer([&stop] { return pick_folder_portal(stop); },
                        {{"zenity", "--file-selection", "--directory"}, {"kdialog", "--getexistingdirectory"}}, stop,
                        "folder picker", NO_FOLDER_PICKER);
}

std::expected<FolderPick, std::string> pick_save_path(const std::string& suggested_name, std::stop_token stop) {
    return first_answer([&] { return pick_save_path_portal(suggested_name, stop); },
                        {{"zenity", "--file-selection", "--save", "--filename=" + suggested_name},
                         {"kdialog", "--getsavefilename", suggested_name}},
                        stop, "file dialog", NO_FILE_PICKER);
}

}  // namespace pelter::ui
