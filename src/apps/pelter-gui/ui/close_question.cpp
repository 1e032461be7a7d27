/*
 * Holds back a close while a deploy runs and lets the operator decide. close_requested only raises
 * close_question_open; draw_close_question turns that flag into a modal popup, whose answer takes
 * the flag down and, for a stop, also sets close_confirmed.
 */
#include "apps/pelter-gui/ui/close_question.hpp"

#include "apps/pelter-gui/ui/widgets.hpp"

#include <imgui.h>

namespace pelter::ui {
namespace {

constexpr char POPUP_ID[] = "##close_question";
const ImVec2 ANSWER_SIZE{120.0f, 28.0f};

}  // namespace

bool close_requested(const PelterApp& app, Ui& ui) {
    if (!app.deploy_busy) return true;
    ui.close_question_open = true;
    return false;
}

void draw_close_question(PelterApp& app, Ui& ui) {
    if (!ui.close_question_open) return;
    // The flag outlives the popup: if ImGui closes the popup without an answer, it is opened again
    // here.
    if (!ImGui::IsPopupOpen(POPUP_ID)) ImGui::OpenPopup(POPUP_ID);
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport.GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    // EndPopup may follow only when this returned true.
    if (!ImGui::BeginPopupModal(POPUP_ID, nullptr, flags)) return;
    label(CLOSE_QUESTION_TEXT);
    space(6.0f);
    if (button("Stop and close", ANSWER_SIZE, true)) {
        // The owner's end, after the window has gone, waits (within its
        // bound) for the answers of the stores already on their way.
        stop_deploy_job(app);
        ui.close_confirmed = true;
        ui.close_question_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (button("Keep running", ANSWER_SIZE, true)) {
        ui.close_question_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace pelter::ui
