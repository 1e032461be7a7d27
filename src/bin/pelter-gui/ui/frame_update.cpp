/*
 * Runs one frame of the window: job events go into the state first, then the footer and the body
 * are drawn from it, so a frame shows what has just arrived. Both windows are placed from the same
 * footer height, so they fill the work area without gap or overlap. The returned requests tell the
 * caller how soon another frame is wanted.
 */
#include "frame_update.hpp"

#include "panels.hpp"

namespace pelter::ui {
namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;

// With a work area 600 high from y = 0 and a height of 24, the footer starts at 576, where the
// body ends.
void layout_footer(Ui& ui, const ImGuiViewport& viewport, float height) {
    ImGui::SetNextWindowPos(ImVec2(viewport.WorkPos.x, viewport.WorkPos.y + viewport.WorkSize.y - height));
    ImGui::SetNextWindowSize(ImVec2(viewport.WorkSize.x, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 2.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##pelter_footer", nullptr, PANEL_FLAGS);
    // Begin has taken these values; popping them now keeps them from whatever draw_footer opens
    // inside.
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

FrameRequests drain_channels(PelterApp& app) {
    FrameRequests requests;
    if (drain_deploy_channel(app) > 0) requests.now = true;
    // Read after the drain, which may have changed the flag. A running job asks for a frame soon
    // even when no event came.
    if (app.deploy_busy) requests.within_50ms = true;
    if (drain_browse_channel(app) > 0) requests.now = true;
    if (app.browse_busy) requests.within_50ms = true;
    return requests;
}

FrameRequests frame_update(PelterApp& app, Ui& ui) {
    // Lives until the function returns, so it spans the drawing as well as note_listed_names.
    const NoteMissingGlyphs noting(ui.missing_glyphs);
    const FrameRequests requests = drain_channels(app);
    if (requests.now) note_listed_names(app);  // a list may have arrived
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    const float footer = footer_height(ui);
    layout_footer(ui, viewport, footer);
    layout_body(app, ui, viewport, footer);
    return requests;
}

}  // namespace pelter::ui
