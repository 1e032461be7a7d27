// The form's "Target:" drop-down and the password's source, the sections
// whose open state is kept, and the section that deploys to several
// targets at once.
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace pelter::ui {
namespace {

// Drawn wherever chosen_target is empty; picking this entry passes std::nullopt, not this text, to
// choose_target.
constexpr char FORM_CHOICE[] = "(form)";
constexpr ImU32 NOTE_COLOUR = IM_COL32(160, 160, 160, 255);
const ImVec2 ROW_STOP_SIZE{70.0f, 0.0f};
const ImVec2 DEPLOY_TICKED_SIZE{140.0f, 28.0f};

// Fits the longest name, since the list can hold wider names than the one shown. The result is at
// least 120 and otherwise no wider than the room left: a name of 150 with a frame of 27 asks for
// 177, gets 160 when 160 is free, and still gets 120 when only 90 is free.
float target_selector_width(const PelterApp& app) {
    float widest = text_width(FORM_CHOICE);
    for (const WindowTarget& target : app.targets.targets) widest = std::max(widest, text_width(target.target.name));
    const float frame = 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();  // text padding, arrow
    return std::min(std::max(120.0f, widest + frame), std::max(120.0f, ImGui::GetContentRegionAvail().x));
}

// Runs between BeginCombo and EndCombo, so the current window is the combo's popup.
void draw_target_choices(PelterApp& app) {
    // Read again as the list opens: the file may have changed since.
    if (ImGui::IsWindowAppearing() && app.targets_lookup) {
        // IsWindowAppearing holds for the popup's first frame only, so the file is read once per
        // opening and not on every frame. The rows are refreshed before the loop below walks the
        // new list.
        app.targets = read_window_targets(*app.targets_lookup, read_environment_settings(), app.environment_password);
        refresh_target_rows(app);
    }
    // selectable draws an item of its own and does not close the popup as ImGui's Selectable
    // would, hence the explicit close here and in the loop.
    if (selectable(FORM_CHOICE, !app.chosen_target)) {
        choose_target(app, std::nullopt);
        ImGui::CloseCurrentPopup();
    }
    for (std::size_t i = 0; i < app.targets.targets.size(); ++i) {
        const WindowTarget& target = app.targets.targets[i];
        // Every text_item asks for the same "##text_item" ID; without the index on the ID stack
        // the entries would share one and clicks would be mixed up.
        ImGui::PushID(static_cast<int>(i));
        const std::string name = target.target.name;
        if (selectable(name, app.chosen_target == name)) {
            choose_target(app, name);
            ImGui::CloseCurrentPopup();
        }
        // An unusable target stays in the list like the others; hovering it tells the reason.
        if (target.unusable && ImGui::IsItemHovered()) show_hover_text(*target.unusable);
        ImGui::PopID();
    }
}

// Text for the recorder, not drawn. The counts are left out until a total is known or the row has
// a result, so an untouched row gives just "host, skin 'x'", and a finished one "host, skin 'x',
// 3/3 stored, 900 bytes, " and its result.
std::string row_summary(const TargetRow& row) {
    std::string text = row.address + ", skin '" + row.skin + "'";
    if (row.total != 0 || row.result)
        text += ", " + std::to_string(row.stored) + "/" + std::to_string(row.total) + " stored, " +
                std::to_string(row.bytes_stored) + " bytes";
    if (row.result) text += ", " + *row.result;
    return text;
}

// Bytes come first because items differ in size: 1 of 4 stored with 750 of 1000 bytes gives 0.75,
// not 0.25. Without a byte total the item counts decide. With neither, nothing can be divided, so
// the bar is full once a result exists and empty before. Both quotients are capped at 1.
double row_fraction(const TargetRow& row) {
    if (row.bytes_total != 0)
        return std::min(1.0, static_cast<double>(row.bytes_stored) / static_cast<double>(row.bytes_total));
    if (row.total != 0) return std::min(1.0, static_cast<double>(row.stored) / static_cast<double>(row.total));
    return row.result ? 1.0 : 0.0;
}

void draw_row_progress(PelterApp& app, std::size_t index) {
    TargetRow& row = app.target_deploys.rows[index];
    const std::string counter = std::to_string(row.stored) + "/" + std::to_string(row.total);
    // Keeps room for the Stop button on the bar's line while the row runs: with 400 free and a
    // spacing of 8 the bar takes 322. The bar never goes below 96, however narrow the window.
    const float stop_room = row.running ? ROW_STOP_SIZE.x + ImGui::GetStyle().ItemSpacing.x : 0.0f;
    progress_bar(static_cast<float>(row_fraction(row)), std::max(96.0f, ImGui::GetContentRegionAvail().x - stop_room),
                 counter);
    if (row.running) {
        ImGui::SameLine();
        // The part after "##" is not drawn but is recorded, so each row's Stop can be told apart
        // by name. Once a stop is asked for, the button stays visible but disabled.
        if (button("Stop##" + row.name, ROW_STOP_SIZE, !row.stop_asked)) stop_target_row(app, index);
    }
    label(std::to_string(row.bytes_stored) + " of " + std::to_string(row.bytes_total) + " bytes stored");
    // A result without an outcome has no success or failure to show, so it gets the neutral
    // colour.
    if (row.result) coloured_line(*row.result, row.outcome ? outcome_colour(*row.outcome) : NOTE_COLOUR);
}

void draw_target_row(PelterApp& app, std::size_t index) {
    TargetRow& row = app.target_deploys.rows[index];
    ImGui::PushID(static_cast<int>(index));
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // Only the tick is held with the form; the Stop button drawn further down must stay usable
    // while deploys run.
    ImGui::BeginDisabled(form_held(app));
    check_box(row.name, row.ticked);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, NOTE_COLOUR);
    ImGui::PushTextWrapPos(0.0f);
    label(row.address + "  '" + row.skin + "' from " + row.folder);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (row.running || row.result) draw_row_progress(app, index);
    // The whole row for the tests, by the target's name.
    const ImVec2 end = ImGui::GetCursorScreenPos();
    // record_widget takes the cursor as the upper left corner, and the free width is measured from
    // the cursor too, so it goes back to the row's top for the recording. It must then return to
    // end, or the next row would be drawn over this one.
    ImGui::SetCursorScreenPos(top);
    record_widget("target row " + row.name, ImVec2(top.x + ImGui::GetContentRegionAvail().x, end.y), row_summary(row));
    ImGui::SetCursorScreenPos(end);
    ImGui::PopID();
    space(4.0f);
}

}  // namespace

void draw_target_selector(PelterApp& app) {
    const std::string shown = app.chosen_target.value_or(FORM_CHOICE);
    const float width = target_selector_width(app);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // Recorded before the combo is drawn, while the cursor still marks its upper left corner.
    record_widget(TARGET_SELECTOR, ImVec2(min.x + width, min.y + ImGui::GetFrameHeight()), shown);
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo("##target_combo", "", ImGuiComboFlags_CustomPreview);
    if (ImGui::BeginComboPreview()) {
        // Recorded as the selector's text, not as a label of its own: the
        // name is also a row's box below.
        ImGui::TextUnformatted(shown.c_str());
        ImGui::EndComboPreview();
    }
    // While the list is open, its entries show their own hover texts, so the note is left to the
    // closed state.
    if (!open && app.targets.note && ImGui::IsItemHovered()) show_hover_text(*app.targets.note);
    if (open) {
        draw_target_choices(app);
        ImGui::EndCombo();
    }
    // Why the last choice failed goes before an error in the targets file; only one line is shown.
    const std::optional<std::string>& problem = app.target_problem ? app.target_problem : app.targets.error;
    if (problem) coloured_line(*problem, WARNING_COLOUR);
}

bool draw_password_source(const PelterApp& app) {
    if (app.password_source.empty()) return false;
    ImGui::AlignTextToFramePadding();
    label(app.password_source);  // never the password itself
    return true;
}

bool remembered_section(PelterApp& app, std::string_view key, std::string_view title, bool open_at_start) {
    const auto kept = app.open_sections.find(std::string(key));
    // ImGuiCond_Once applies the kept state the first time only; set on every frame, it would undo
    // the operator's clicks. Without a kept state, open_at_start decides.
    if (kept != app.open_sections.end()) ImGui::SetNextItemOpen(kept->second, ImGuiCond_Once);
    const bool open = section(title, open_at_start);
    app.open_sections[std::string(key)] = open;
    return open;
}

void draw_targets(PelterApp& app, Ui& ui) {
    // The rows are brought up to date before anything below reads or indexes them.
    refresh_target_rows(app);
    TargetDeploys& deploys = app.target_deploys;
    if (app.targets.error) {
        coloured_line(*app.targets.error, ERROR_COLOUR);
        return;
    }
    if (deploys.rows.empty()) {
        coloured_line(
            "No targets: write targets.toml in $XDG_CONFIG_HOME/pelter (~/.config/pelter), or pelter.toml "
            "in the current folder",
            NOTE_COLOUR);
        return;
    }
    if (app.targets.note) coloured_line(*app.targets.note, NOTE_COLOUR);
    for (std::size_t i = 0; i < deploys.rows.size(); ++i) draw_target_row(app, i);
    const bool any_ticked = std::ranges::any_of(deploys.rows, &TargetRow::ticked);
    if (button(DEPLOY_TICKED, DEPLOY_TICKED_SIZE, !form_held(app) && any_ticked && !ui.folder_dialog.is_open(),
               "Deploy the source folder to every ticked target at once: the folder is walked once, each target "
               "gets its own connection, and a target's own skin and folder stand above the form's")) {
        start_ticked_deploys(app);
        ui.log_lines.reset();  // the start emptied the log
    }
    ImGui::SameLine();
    // Depends on busy alone, not on form_held, so that it works while the form is held.
    if (button(STOP_ALL, ImVec2(80.0f, 28.0f), deploys.busy)) stop_target_deploys(app);
    if (deploys.status) {
        space(4.0f);
        coloured_line(*deploys.status, deploys.outcome ? outcome_colour(*deploys.outcome) : NOTE_COLOUR);
    }
}

}  // namespace pelter::ui
