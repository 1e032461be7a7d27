// The desktop dialogs and questions of the browse section: the folder for
// "Pull to folder...", the path for "Save as...", whether to replace a file
// that is there, and whether to overwrite the local files a pull kept.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/folder_dialog.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelter::ui {

struct Ui;
struct FrameRequests;

inline constexpr char PULL_TO_FOLDER[] = "Pull to folder\u2026";
inline constexpr char OVERWRITE_KEPT[] = "Overwrite them";
inline constexpr char KEEP_THEM[] = "Keep mine";
inline constexpr char REPLACE_FILE[] = "Replace";
inline constexpr char DO_NOT_REPLACE[] = "Cancel##save";

// What "Save as..." opens: the desktop's dialog for a file to save, starting
// with the given name.
using SavePicker = std::function<FolderDialog::Answer(const std::string& suggested_name, std::stop_token stop)>;

// The browse section's dialog state, part of Ui.
struct BrowseDialogs {
    SavePicker pick_save_path;
    FolderDialog dialog;  // one at a time, for a pull's folder or a save's path
    bool for_save = false;
    // The file to save, as it was when "Save as..." was clicked.
    std::string save_name;
    std::vector<std::uint8_t> save_bytes;
    // A path that is taken, waiting for the operator's word.
    std::optional<std::string> replace_question;
};

void open_pull_dialog(Ui& ui);
void open_save_dialog(const ViewedFile& viewed, Ui& ui);

// The answer of a dialog that has closed: a pull starts, a file is saved (or
// the question whether to replace it opens); polled while a dialog is open.
void take_browse_dialog_answer(PelterApp& app, Ui& ui, FrameRequests& requests);

// The open questions, as popups over the window.
void draw_browse_questions(PelterApp& app, Ui& ui);

}  // namespace pelter::ui
