#include "apps/pelter-gui/ui/shortcuts.hpp"

#include "apps/pelter-gui/ui/close_question.hpp"
#include "apps/pelter-gui/ui/panels.hpp"

#include <imgui.h>

namespace pelter::ui {
namespace {

bool pressed(int key) { return ImGui::IsKeyPressed(key, false); }

// Ctrl alone among the modifiers (Shift allowed): Ctrl+Alt combinations
// type characters on some layouts.
bool ctrl_held() {
    const ImGuiIO& io = ImGui::GetIO();
    return io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
}

bool no_modifier() {
    const ImGuiIO& io = ImGui::GetIO();
    return !io.KeyCtrl && !io.KeyAlt && !io.KeySuper && !io.KeyShift;
}

}  // namespace

void take_shortcuts(PelterApp& app, Ui& ui) {
    // The question before closing takes its own answer first.
    if (ui.close_question_open) return;
    if (ctrl_held() && pressed(KEY_Q)) {
        if (close_requested(app, ui)) ui.close_confirmed = true;
        return;
    }
    if (ctrl_held() && (pressed(KEY_RETURN) || pressed(KEY_KEYPAD_ENTER)) && !form_held(app) && !plan_check_busy(app) &&
        !ui.folder_dialog.is_open()) {
        deploy_changes(app);
        ui.log_lines.reset();  // the start emptied the log
    }
    if (no_modifier() && pressed(KEY_F5) && !app.deploy_busy && !app.browse_busy) start_list_skins_job(app);
    if (ctrl_held() && pressed(KEY_C) && !ImGui::GetIO().WantTextInput && !app.log.empty()) copy_log(ui);
}

}  // namespace pelter::ui
