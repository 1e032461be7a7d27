// The desktop's folder dialog: the XDG desktop portal's FileChooser over
// D-Bus, else zenity, else kdialog. Each call runs the dialog on the calling
// thread until it closes, or until `stop` is requested: that closes the
// dialog (a dialog program and everything it started are ended) and counts
// as a cancel.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::ui {

// A picked folder, or nullopt when the operator cancelled.
using FolderPick = std::optional<std::string>;

// Why a picker gave no answer. A missing picker (not installed, not running)
// makes way for the next one without a word; a failing one is worth telling.
struct PickerFailure {
    bool missing = false;
    std::string text;
};

// What the log says when there is no picker at all.
inline constexpr char NO_FOLDER_PICKER[] =
    "no folder picker available: install xdg-desktop-portal (with a desktop backend), zenity or kdialog";

// Through the session bus's portal; missing when there is no bus or no portal
// on it, so that a fallback can be tried.
std::expected<FolderPick, PickerFailure> pick_folder_portal(std::stop_token stop = {});

// Runs a dialog program (found on PATH, no shell) that prints the chosen
// folder on standard output and exits 0; any other exit is a cancel. Missing
// when the program is not on PATH, failing when it cannot be started.
std::expected<FolderPick, PickerFailure> pick_folder_command(const std::vector<std::string>& argv,
                                                             std::stop_token stop = {});

// The desktop's dialog for a file to save, starting with `suggested_name`
// (a name, no folder): the portal's SaveFile, then zenity, then kdialog, as
// pick_folder. The pick is the path chosen; whether it is taken already is
// for the caller to ask about.
inline constexpr char NO_FILE_PICKER[] =
    "no file dialog available: install xdg-desktop-portal (with a desktop backend), zenity or kdialog";
std::expected<FolderPick, PickerFailure> pick_save_path_portal(const std::string& suggested_name,
                                                               std::stop_token stop = {});
std::expected<FolderPick, std::string> pick_save_path(const std::string& suggested_name, std::stop_token stop = {});

// Portal, then zenity, then kdialog: the first one there that answers. When
// none answers, the error is a text for the log: NO_FOLDER_PICKER when none
// is there, else what the first failing one said.
std::expected<FolderPick, std::string> pick_folder(std::stop_token stop = {});

// "file:///a%20b" -> "/a b"; bytes that are not UTF-8 become U+FFFD.
std::expected<std::string, std::string> path_from_file_uri(std::string_view uri);

}  // namespace pelter::ui
