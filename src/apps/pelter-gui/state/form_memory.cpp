/*
 * Carries the window's form from one run to the next through a small TOML file.
 * start_remembered_form reads it at the start, puts its values into PelterApp and returns a
 * FormKeeper; the keeper then compares the form with the last one it saved and writes the file
 * when they differ. Values read back are checked one by one and a bad one is dropped, while
 * trouble with the file itself becomes a warning in the log. The password is not among the values
 * kept.
 */
#include "apps/pelter-gui/state/form_memory.hpp"

#include "apps/pelter-gui/state/app_state.hpp"
#include "config/environment.hpp"
#include "config/password_sources.hpp"
#include "config/target_choice.hpp"
#include "config/port.hpp"
#include "record/state_file.hpp"

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;

// More than a path or a host name ever needs; a bigger file is not ours.
constexpr std::size_t MOST_TEXT_BYTES = 4096;
// Passed to read_state_file as the size limit, 65536 bytes.
constexpr std::uint64_t MOST_FILE_BYTES = 64 * 1024;

// Pairs a TOML key with the form member it fills, so writing and reading walk the same table and
// cannot disagree on a name. A new text field needs a row here and also its lines in remembered_of
// and restore_form.
struct TextKey {
    std::string_view key;
    std::optional<std::string> RememberedForm::*field;
};

constexpr TextKey TEXT_KEYS[] = {
    {"server", &RememberedForm::server}, {"ca-file", &RememberedForm::ca_file}, {"user", &RememberedForm::user},
    {"skin", &RememberedForm::skin},     {"folder", &RememberedForm::folder},   {"target", &RememberedForm::target},
};

// A text the form could hold: no control character (nothing a field could
// not show or a login could not send), not absurdly long.
std::optional<std::string> form_text(const toml::node* node) {
    // A key missing from the table arrives here as a null node, so "absent" and "wrong type" both
    // leave the field unset.
    if (node == nullptr || !node->is_string()) return std::nullopt;
    const std::string& text = node->as_string()->get();
    if (text.size() > MOST_TEXT_BYTES || refuse_control_characters(text, "")) return std::nullopt;
    return text;
}

// Both bounds are allowed values. A number outside them is dropped, not pulled to the nearest
// bound.
std::optional<std::int64_t> whole_number(const toml::node* node, std::int64_t least, std::int64_t most) {
    if (node == nullptr || !node->is_integer()) return std::nullopt;
    const std::int64_t number = node->as_integer()->get();
    if (number < least || number > most) return std::nullopt;
    return number;
}

std::optional<WindowSize> window_size(const toml::node* node) {
    const toml::table* table = node != nullptr ? node->as_table() : nullptr;
    if (table == nullptr) return std::nullopt;
    const auto width = whole_number(table->get("width"), LEAST_WINDOW_SIZE.width, MOST_WINDOW_SIDE);
    const auto height = whole_number(table->get("height"), LEAST_WINDOW_SIZE.height, MOST_WINDOW_SIDE);
    // Half a size is of no use: if either side is missing or out of range, the whole size is
    // dropped.
    if (!width || !height) return std::nullopt;
    return WindowSize{static_cast<int>(*width), static_cast<int>(*height)};
}

std::map<std::string, bool> open_sections(const toml::node* node) {
    std::map<std::string, bool> sections;
    const toml::table* table = node != nullptr ? node->as_table() : nullptr;
    if (table == nullptr) return sections;
    // Looks up only the known section names, so stray keys in the file never enter the map. A
    // section the file does not mention stays out of it instead of counting as closed.
    for (std::string_view key : REMEMBERED_SECTIONS) {
        const toml::node* open = table->get(key);
        if (open != nullptr && open->is_boolean()) sections[std::string(key)] = open->as_boolean()->get();
    }
    return sections;
}

}  // namespace

// Unset values are left out instead of being written as empty, so that reading the text back
// leaves them unset too.
std::string format_remembered_form(const RememberedForm& form) {
    toml::table table;
    for (const TextKey& key : TEXT_KEYS)
        if (const auto& text = form.*key.field) table.insert(key.key, *text);
    if (form.port) table.insert("port", static_cast<std::int64_t>(*form.port));
    if (form.tls) table.insert("tls", *form.tls);
    if (form.window) {
        table.insert("window", toml::table{{"width", static_cast<std::int64_t>(form.window->width)},
                                           {"height", static_cast<std::int64_t>(form.window->height)}});
    }
    if (!form.sections.empty()) {
        toml::table sections;
        for (const auto& [key, open] : form.sections) sections.insert(key, open);
        table.insert("sections", std::move(sections));
    }
    std::ostringstream text;
    // The first line is a TOML comment, which the parser skips when the file is read again.
    text << "# What pelter-gui remembers of its form (never the password); it rewrites this file.\n" << table << '\n';
    return text.str();
}

RememberedForm parse_remembered_form(std::string_view text) {
    RememberedForm form;
    toml::table table;
    // The library reports bad TOML by exception: a damaged file counts as empty.
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error&) {
        return form;
    }
    // Each value is judged on its own, so one bad entry costs only that field and the rest of the
    // form survives.
    for (const TextKey& key : TEXT_KEYS) form.*key.field = form_text(table.get(key.key));
    // The range makes the narrowing cast exact; without it, 70000 would wrap to port 4464.
    if (auto port = whole_number(table.get("port"), 1, 65535)) form.port = static_cast<std::uint16_t>(*port);
    if (const toml::node* tls = table.get("tls"); tls != nullptr && tls->is_boolean())
        form.tls = tls->as_boolean()->get();
    form.window = window_size(table.get("window"));
    form.sections = open_sections(table.get("sections"));
    return form;
}

std::optional<fs::path> form_memory_path(const std::optional<std::string>& xdg_config_home,
                                         const std::optional<std::string>& home) {
    // An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME; "/cfg" gives
    // "/cfg/pelter/window.toml". With neither usable there is no path, and the form is not kept on
    // disk.
    if (xdg_config_home && fs::path(*xdg_config_home).is_absolute())
        return fs::path(*xdg_config_home) / "pelter" / "window.toml";
    if (home && !home->empty()) return fs::path(*home) / ".config" / "pelter" / "window.toml";
    return std::nullopt;
}

std::expected<RememberedForm, std::string> read_remembered_form(const fs::path& path) {
    auto text = read_state_file(path, MOST_FILE_BYTES);
    if (!text) return std::unexpected(path.string() + ": " + error_text(text.error()));
    // A read that succeeds without giving any text is no error: it yields a form with nothing set.
    if (!*text) return RememberedForm{};
    return parse_remembered_form(**text);
}

std::expected<void, std::string> write_remembered_form(const fs::path& path, const RememberedForm& form) {
    // The folders come first, since the file cannot be put into a folder that does not exist.
    if (auto made = make_state_folders(path.parent_path(), "create"); !made)
        return std::unexpected(error_text(made.error()));
    if (auto written = replace_state_file(path, format_remembered_form(form)); !written)
        return std::unexpected(path.string() + ": " + error_text(written.error()));
    return {};
}

// Takes a snapshot of the form for saving and comparing. A port text that does not parse leaves
// the port unset, so half-typed input is not stored as a number.
RememberedForm remembered_of(const PelterApp& app) {
    RememberedForm form{.server = app.server,
                        .port = parse_port(app.port),
                        .tls = app.tls,
                        .ca_file = app.ca_file,
                        .user = app.user,
                        .skin = app.skin_name,
                        .folder = app.source_dir,
                        .target = app.chosen_target,
                        .window = std::nullopt,
                        .sections = app.open_sections};
    // A size of zero means there is no usable window size, so none is remembered.
    if (app.window_size.width > 0 && app.window_size.height > 0) form.window = app.window_size;
    return form;
}

// Unset values leave the app's own as they are. The open sections are the exception: they are
// replaced as a whole, even by an empty map.
void restore_form(PelterApp& app, const RememberedForm& form) {
    if (form.server) app.server = *form.server;
    if (form.port) app.port = std::to_string(*form.port);
    if (form.tls) app.tls = *form.tls;
    if (form.ca_file) app.ca_file = *form.ca_file;
    if (form.user) app.user = *form.user;
    if (form.skin) app.skin_name = *form.skin;
    if (form.folder) app.source_dir = *form.folder;
    if (form.window) app.window_size = *form.window;
    app.open_sections = form.sections;
    // Comes last, so that whatever choosing the target changes is not overwritten by the
    // remembered fields above.
    if (form.target) choose_target(app, *form.target);
}

// Meant to be called again and again. A change that is unsettled or too soon after the last save
// is not lost: saved_ stays as it was, so a later call still sees the difference.
void FormKeeper::keep(PelterApp& app, bool settled, Clock::time_point now) {
    RememberedForm form = remembered_of(app);
    if (form == saved_ || !settled) return;
    // Before the first save last_save_ is empty, and there is no interval to wait for.
    if (last_save_ && now - *last_save_ < SAVE_INTERVAL) return;
    save(app, std::move(form), now);
}

// Skips the settled test and the interval, for when a change must not wait, but still writes
// nothing if the form is unchanged.
void FormKeeper::keep_now(PelterApp& app) {
    RememberedForm form = remembered_of(app);
    if (form != saved_) save(app, std::move(form), Clock::now());
}

void FormKeeper::save(PelterApp& app, RememberedForm form, Clock::time_point now) {
    // Set before the attempt, so a failed write also counts towards the interval.
    last_save_ = now;
    if (path_) {
        // The write is tried each time; error_told_ only silences the repeated warning.
        if (auto written = write_remembered_form(*path_, form); !written && !error_told_) {
            // Once: a folder that cannot be written stays so.
            app.log.push_back("warning: the form cannot be kept: " + written.error());
            error_told_ = true;
        }
    }
    // Updated even if the write failed or there is no path, so the same form is not tried again
    // until it changes.
    saved_ = std::move(form);
}

// The order matters: the targets are read before restore_form, which may choose one of them, and
// the rows are refreshed once the form has its values.
FormKeeper start_remembered_form(PelterApp& app) {
    app.targets_lookup = process_targets_lookup(std::nullopt);
    app.targets = read_window_targets(*app.targets_lookup, read_environment_settings(), app.environment_password);
    const auto path = form_memory_path(environment_text("XDG_CONFIG_HOME"), environment_text("HOME"));
    RememberedForm remembered;
    if (path) {
        auto read = read_remembered_form(*path);
        // When reading fails, `remembered` stays empty, so restore_form leaves the app's fields
        // alone and the window starts with its own values.
        if (read) remembered = std::move(*read);
        else app.log.push_back("warning: the remembered form is not used: " + read.error());
    }
    restore_form(app, remembered);
    refresh_target_rows(app);
    return FormKeeper(path, std::move(remembered));
}

}  // namespace pelter
