/*
 * Runs one frame of the window. What background jobs have sent is taken in first, then the
 * dialogs' answers and the shortcuts, and only then are the footer, the body and the questions
 * drawn, so that they show the state just updated. Along the way one FrameRequests collects
 * whether another frame is wanted at once or within 50 ms; with neither set, it adds nothing to
 * the frame schedule.
 */
#include "apps/pelter-gui/ui/frame_update.hpp"

#include "apps/pelter-gui/ui/close_question.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/shortcuts.hpp"

#include "text/event_text.hpp"

namespace pelter::ui {
namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse;

void layout_footer(Ui& ui, const ImGuiViewport& viewport, float height) {
    ImGui::SetNextWindowPos(ImVec2(viewport.WorkPos.x, viewport.WorkPos.y + viewport.WorkSize.y - height));
    ImGui::SetNextWindowSize(ImVec2(viewport.WorkSize.x, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 2.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##pelter_footer", nullptr, PANEL_FLAGS);
    // Begin has taken the three pushed values by now; popping them here keeps them from whatever
    // draw_footer opens inside.
    ImGui::PopStyleVar(3);
    const ImVec2 top = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddLine(top, ImVec2(top.x + viewport.WorkSize.x, top.y),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    draw_footer(ui);
    ImGui::End();
}

void layout_body(PelterApp& app, Ui& ui, const ImGuiViewport& viewport, float footer) {
    ImGui::SetNextWindowPos(viewport.WorkPos);
    ImGui::SetNextWindowSize(ImVec2(viewport.WorkSize.x, viewport.WorkSize.y - footer));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##pelter_body", nullptr, PANEL_FLAGS);
    ImGui::PopStyleVar(2);
    draw_body(app, ui);
    ImGui::End();
}

}  // namespace

// Each busy flag is read after its channel is drained, so it counts as the drain left it. A
// running job keeps the 50 ms polling going even when nothing arrived.
FrameRequests drain_channels(PelterApp& app) {
    FrameRequests requests;
    if (drain_deploy_channel(app) > 0) requests.now = true;
    if (app.deploy_busy) requests.within_50ms = true;
    if (app.deploy_busy && app.progress_total != 0) update_transfer_line(app, RateClock::now());
    if (drain_watch_channel(app) > 0) requests.now = true;
    if (app.watching) requests.within_50ms = true;
    if (drain_targets_channel(app) > 0) requests.now = true;
    if (app.target_deploys.busy) requests.within_50ms = true;
    if (drain_browse_channel(app) > 0) requests.now = true;
    if (app.browse_busy) requests.within_50ms = true;
    if (drain_pull_channel(app) > 0) requests.now = true;
    if (app.browse_pull.busy) requests.within_50ms = true;
    if (drain_plan_channels(app) > 0) requests.now = true;
    if (plan_check_busy(app)) requests.within_50ms = true;
    return requests;
}

// The folder dialog answers like a job: polled every 50 ms while it is open,
// its answer applied in the frame that finds it.
void take_folder_answer(PelterApp& app, FolderDialog& dialog, FrameRequests& requests) {
    // Three layers: no answer yet, an error for the log, or a pick that is empty after a cancel,
    // which leaves source_dir as it was.
    if (std::optional<FolderDialog::Answer> answer = dialog.take_answer()) {
        if (!*answer) {
            app.log.push_back(form_error_line(answer->error()));
        } else if (**answer) {
            app.source_dir = std::move(***answer);
        }
        requests.now = true;
    }
    if (dialog.is_open()) requests.within_50ms = true;
}

FrameRequests frame_update(PelterApp& app, Ui& ui) {
    // Must live until the function returns, so that all the drawing below happens while it exists.
    const NoteMissingGlyphs noting(ui.missing_glyphs);
    FrameRequests requests = drain_channels(app);
    if (requests.now) note_listed_names(app);  // a list may have arrived
    take_folder_answer(app, ui.folder_dialog, requests);
    take_browse_dialog_answer(app, ui, requests);
    take_shortcuts(app, ui);
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    // Measured once for both windows so that they meet exactly: with a work area 600 high and a
    // footer of 24, the body covers 0 to 576 and the footer starts at 576.
    const float footer = footer_height(ui);
    layout_footer(ui, viewport, footer);
    layout_body(app, ui, viewport, footer);
    draw_close_question(app, ui);
    draw_browse_questions(app, ui);
    if (ui.layout_settling.needs_another_frame(layout_signature())) requests.now = true;
    // "Copied" goes back to "Copy" in a later frame.
    if (shows_copied(ui.log_pane, ImGui::GetTime())) requests.within_50ms = true;
    return requests;
}

}  // namespace pelter::ui
