// The form the window remembers between runs: server, port, TLS, CA file,
// user, skin, folder, the chosen target, the window's size and which
// sections are open, never the password. A small TOML file,
// $XDG_CONFIG_HOME/pelter/window.toml (~/.config/pelter/window.toml),
// readable by its owner only and replaced whole, so that a reader sees the
// old file or the new. The file is read strictly: an entry of the wrong
// kind, out of its range or holding a control character is left out, the
// others are kept, and a file that is no TOML at all counts as empty.
#pragma once

#include "config/setting_precedence.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelter {

struct PelterApp;

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

// The window's size is taken back only within these bounds.
inline constexpr WindowSize LEAST_WINDOW_SIZE{500, 520};
inline constexpr int MOST_WINDOW_SIDE = 16384;

struct RememberedForm {
    std::optional<std::string> server{};
    std::optional<std::uint16_t> port{};
    std::optional<bool> tls{};
    std::optional<std::string> ca_file{};
    std::optional<std::string> user{};
    std::optional<std::string> skin{};
    std::optional<std::string> folder{};
    std::optional<std::string> target{};  // absent: "(form)"
    std::optional<WindowSize> window{};
    std::map<std::string, bool> sections{};  // by the keys of REMEMBERED_SECTIONS
    bool operator==(const RememberedForm&) const = default;
};

// The sections whose open state is kept, by key.
inline constexpr std::string_view REMEMBERED_SECTIONS[] = {"browse", "defaults", "targets"};

// The file's text, and the form read back from one (what is bad is left out).
std::string format_remembered_form(const RememberedForm& form);
RememberedForm parse_remembered_form(std::string_view text);

// $XDG_CONFIG_HOME/pelter/window.toml, XDG_CONFIG_HOME taken only when it is
// an absolute path, else ~/.config; none without either.
std::optional<std::filesystem::path> form_memory_path(const std::optional<std::string>& xdg_config_home,
                                                      const std::optional<std::string>& home);

// The remembered form; an empty one when there is no file or it cannot be
// read (the error then, for the log).
std::expected<RememberedForm, std::string> read_remembered_form(const std::filesystem::path& path);
std::expected<void, std::string> write_remembered_form(const std::filesystem::path& path, const RememberedForm& form);

// What the window would remember now.
RememberedForm remembered_of(const PelterApp& app);

// Puts the remembered values into the form: they stand above the
// environment's (QVS_SERVER, QVS_PORT, QVS_USER), as a target's do in the
// terminal program; a remembered target is chosen again from the targets
// file as it is now, and its values then stand above the remembered ones.
void restore_form(PelterApp& app, const RememberedForm& form);

// Keeps the file up to date: writes when the form changed, at most every
// SAVE_INTERVAL while the operator is busy, and once more at the end.
class FormKeeper {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds SAVE_INTERVAL{1000};

    FormKeeper(std::optional<std::filesystem::path> path, RememberedForm saved)
        : path_(std::move(path)), saved_(std::move(saved)) {}

    // `settled`: no field is being typed into and nothing is dragged.
    void keep(PelterApp& app, bool settled, Clock::time_point now);
    // Writes what changed since the last write, whatever the time.
    void keep_now(PelterApp& app);

private:
    void save(PelterApp& app, RememberedForm form, Clock::time_point now);

    std::optional<std::filesystem::path> path_;
    RememberedForm saved_;
    std::optional<Clock::time_point> last_save_;
    bool error_told_ = false;
};

// The window's start: the targets files read as the terminal program finds
// them, the remembered form restored over the environment's values; the
// keeper of the file for the rest of the run. A file that cannot be read is
// told in the log.
FormKeeper start_remembered_form(PelterApp& app);

}  // namespace pelter
