// The desktop's folder dialog: the XDG desktop portal's FileChooser over
// D-Bus, else zenity, else kdialog. Each call runs the dialog to completion.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::ui {

// A picked folder, or nullopt when the operator cancelled.
using FolderPick = std::optional<std::string>;

// Through the session bus's portal; an error when there is no portal (or no
// bus), so that a fallback can be tried.
std::expected<FolderPick, std::string> pick_folder_portal();

// Runs a dialog program (found on PATH, no shell) that prints the chosen
// folder on standard output and exits 0; any other exit is a cancel. An error
// when the program cannot be started.
std::expected<FolderPick, std::string> pick_folder_command(const std::vector<std::string>& argv);

// Portal, then zenity, then kdialog. nullopt when cancelled or when none of
// them can be reached.
FolderPick pick_folder();

// "file:///a%20b" -> "/a b"; bytes that are not UTF-8 become U+FFFD.
std::expected<std::string, std::string> path_from_file_uri(std::string_view uri);

}  // namespace pelter::ui
