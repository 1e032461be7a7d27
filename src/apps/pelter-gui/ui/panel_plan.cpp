// The plan view under the deploy buttons: Preview and Verify, the table of
// files with its totals (which filter it), and the question asked before a
// deploy into a skin that came from another folder.
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace pelter::ui {
namespace {

const ImVec2 CHECK_BUTTON_SIZE{90.0f, 28.0f};
const ImVec2 ANSWER_SIZE{120.0f, 28.0f};
const ImVec2 STOP_CHECK_SIZE{70.0f, 0.0f};
// The table shows this many rows at most; more scroll inside it.
constexpr int TABLE_ROWS_IN_VIEW = 12;
constexpr char QUESTION_POPUP[] = "##deploy_question";

std::string preview_hover() { return "Show what Deploy changes would upload and why, file by file; nothing is sent"; }

std::string verify_hover() {
    return "Read the skin back from the server and list the files that differ from the folder, are missing "
           "there or are only on the server";
}

// The totals, one choice each, which show that kind alone; "All" shows every row.
void draw_totals(PlanTable& table) {
    ImGui::PushID("##plan_totals");
    if (choice(PLAN_ALL_KINDS + std::string(": ") + std::to_string(table.rows.size()), !table.filter))
        set_plan_filter(table, std::nullopt);
    for (const KindTotal& total : table.totals) {
        ImGui::PushID(total.kind.c_str());
        const float width = text_width(total.kind) + 60.0f;
        if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <=
            ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x)
            ImGui::SameLine();
        const bool selected = table.filter == total.kind;
        if (choice(total.kind + ": " + std::to_string(total.files), selected))
            set_plan_filter(table, selected ? std::nullopt : std::optional(total.kind));
        ImGui::PopID();
    }
    ImGui::PopID();
}

void text_cell(const std::string& text) {
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

// The rows the filter lets through; only those in view are laid out, so a
// plan of many thousands of files costs a screenful a frame.
void draw_rows(const PlanTable& table) {
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter |
                                      ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_Resizable |
                                      ImGuiTableFlags_SizingFixedFit;
    const float row = ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().CellPadding.y;
    const int in_view = std::clamp(static_cast<int>(table.shown.size()), 1, TABLE_ROWS_IN_VIEW);
    const float height = row * static_cast<float>(in_view + 1) + 2.0f;
    if (!ImGui::BeginTable(PLAN_TABLE, 4, flags, ImVec2(0.0f, height))) return;
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("Kind");
    ImGui::TableSetupColumn("Name");
    ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("Reason", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(table.shown.size()), row);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const PlanRow& file = table.rows[table.shown[static_cast<std::size_t>(i)]];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            record_widget(PLAN_ROW_PREFIX + file.name, ImVec2(0.0f, 0.0f), file.kind);
            ImGui::TextUnformatted(file.kind.data(), file.kind.data() + file.kind.size());
            text_cell(file.name);
            text_cell(file.size ? std::to_string(*file.size) : std::string());
            text_cell(file.reason);
        }
    }
    ImGui::EndTable();
}

void draw_table(PlanView& view) {
    PlanTable& table = *view.table;
    label(table.title);
    ImGui::SameLine();
    const bool close = small_button(CLOSE_PLAN, true);
    if (!table.summary.empty()) label(table.summary);
    draw_totals(table);
    if (table.rows.empty()) {
        label("No files differ.");  // only a comparison can come out empty
    } else {
        draw_rows(table);
    }
    if (close) view.table.reset();
}

}  // namespace

void beside_if_room(float width) {
    // The room is taken as if the scroll bar were there: the rows stay as
    // they are when a plan or a list makes the area scroll.
    const ImGuiWindow& window = *ImGui::GetCurrentWindow();
    const float bar = window.ScrollbarY ? 0.0f : ImGui::GetStyle().ScrollbarSize;
    const float content_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - bar;
    if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= content_right) ImGui::SameLine();
}

void draw_plan_buttons(PelterApp& app, Ui& ui) {
    const bool enabled = !form_held(app) && !plan_check_busy(app) && !ui.folder_dialog.is_open();
    beside_if_room(CHECK_BUTTON_SIZE.x);
    if (button(PREVIEW_BUTTON, CHECK_BUTTON_SIZE, enabled, preview_hover())) start_preview(app);
    // The deploy's options, when there are any, go here beside Preview.
    beside_if_room(CHECK_BUTTON_SIZE.x);
    if (button(VERIFY_BUTTON, CHECK_BUTTON_SIZE, enabled, verify_hover())) start_verify(app);
}

void draw_plan_view(PelterApp& app) {
    PlanView& view = app.plan_view;
    if (plan_check_busy(app)) {
        space(4.0f);
        spinner();
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        label(view.verifying ? (view.progress.empty() ? std::string("Comparing...") : view.progress)
                             : std::string("Planning..."));
        ImGui::SameLine();
        if (button(STOP_PLAN, STOP_CHECK_SIZE, true)) stop_plan_check(app);
    }
    if (view.error) {
        space(4.0f);
        coloured_line(*view.error, ERROR_COLOUR);
    }
    if (view.table) {
        space(6.0f);
        draw_table(view);
    }
}

void draw_deploy_question(PelterApp& app) {
    if (!app.plan_view.asked_deploy) return;
    if (!ImGui::IsPopupOpen(QUESTION_POPUP)) ImGui::OpenPopup(QUESTION_POPUP);
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport.GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(viewport.WorkSize.x - 40.0f, FLT_MAX));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    if (!ImGui::BeginPopupModal(QUESTION_POPUP, nullptr, flags)) return;
    ImGui::PushTextWrapPos(viewport.WorkSize.x - 60.0f);
    label(app.plan_view.question);
    ImGui::PopTextWrapPos();
    record_widget(DEPLOY_QUESTION, ImGui::GetItemRectMax(), app.plan_view.question);
    space(6.0f);
    std::optional<bool> answer;
    if (button(CONTINUE_DEPLOY, ANSWER_SIZE, true)) answer = true;
    ImGui::SameLine();
    if (button(CANCEL_DEPLOY, ANSWER_SIZE, true)) answer = false;
    if (answer) {
        ImGui::CloseCurrentPopup();
        answer_deploy_question(app, *answer);
    }
    ImGui::EndPopup();
}

}  // namespace pelter::ui
