// The browse section: list skins, list a skin's files, read one file.
#include "apps/pelter-gui/ui/browse_dialogs.hpp"
#include "apps/pelter-gui/ui/file_view.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/glyph_coverage.hpp"
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include "pelter/units.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace pelter::ui {
namespace {

// Draws the browse section anew each frame from what PelterApp holds: a row of buttons, then the
// skin names, the file list and the file being viewed, each of these three only when there is
// something to show. Clicks start jobs that are handed app, and the drawing reads names, files,
// errors and busy flags back from the same object. Picking a skin stores it in app.skin_name and
// starts a listing; clicking a file row starts a read. Both lists work out their full content
// height before opening a scroll area, so the height sums must match how the rows are really laid
// out.
constexpr float SKINS_MAX_HEIGHT = 88.0f;
constexpr float FILES_MAX_HEIGHT = 150.0f;

// "Pull to folder...": the listed skin, once no pull runs and no dialog of
// the section is open; then what the pull is at.
void draw_pull_button(PelterApp& app, Ui& ui) {
    const BrowsePull& pull = app.browse_pull;
    const bool enabled = !app.files_skin.empty() && !pull.busy && !ui.browse.dialog.is_open();
    if (button(PULL_TO_FOLDER, ImVec2(0, 0), enabled, "Copies the listed skin's files into a folder")) {
        open_pull_dialog(ui);
    }
    if (pull.busy) {
        ImGui::SameLine();
        label("Pulling " + std::to_string(pull.index) + "/" + std::to_string(pull.total) + " into " + pull.dir);
    }
}

void draw_buttons(PelterApp& app, Ui& ui) {
    // The busy flags are read again for each button, so one raised by a click here already greys
    // the next button in the same frame.
    if (button("List skins", ImVec2(0, 0), !app.deploy_busy && !app.browse_busy)) start_list_skins_job(app);
    ImGui::SameLine();
    if (button("List files", ImVec2(0, 0), !app.deploy_busy && !app.browse_busy)) start_list_files_job(app);
    ImGui::SameLine();
    draw_pull_button(app, ui);
    if (app.browse_busy) {
        ImGui::SameLine();
        spinner();
    }
    if (app.browse_error) coloured_line(*app.browse_error, ERROR_COLOUR);
}

// The number of lines the wrapping row of skin names takes at width.
int skin_rows(const std::vector<std::string>& skins, float width) {
    const ImGuiStyle& style = ImGui::GetStyle();
    int rows = 1;
    float x = 0.0f;
    for (std::size_t i = 0; i < skins.size(); ++i) {
        const float w = text_width(skins[i]) + style.FramePadding.x * 2;
        // Must stay the exact opposite of the test in draw_skins, or the height is wrong for the
        // rows drawn. With width 200, spacing 8 and buttons of 90, 90 and 60, the second ends at
        // 188 and stays; the third would end at 256, so it opens row 2 with x = 60. The first name
        // never wraps, even when it is wider than the row.
        if (i > 0 && x + style.ItemSpacing.x + w > width) {
            ++rows;
            x = w;
        } else {
            x += (i > 0 ? style.ItemSpacing.x : 0.0f) + w;
        }
    }
    return rows;
}

void draw_skins(PelterApp& app) {
    const ImGuiStyle& style = ImGui::GetStyle();
    space(4.0f);
    label("Skins (click to load its files):");
    ImGui::PushID("skins_scope");
    // The scroll bar's width comes off whether or not a bar shows. Otherwise the bar would change
    // the wrapping, and with it the height that decides whether a bar is needed.
    const float width = ImGui::GetContentRegionAvail().x - style.ScrollbarSize;
    const int rows = skin_rows(app.skins, width);
    const float row_height = ImGui::GetFrameHeight();
    // One gap fewer than rows: 3 rows of 20 with a spacing of 4 make 68.
    const float content = rows * row_height + (rows - 1) * style.ItemSpacing.y;
    if (begin_scroll_area("##skins_area", content, SKINS_MAX_HEIGHT)) {
        float x = 0.0f;
        for (std::size_t i = 0; i < app.skins.size(); ++i) {
            const float w = text_width(app.skins[i]) + style.FramePadding.x * 2;
            // ImGui puts each new item on its own line unless SameLine is called first, so
            // wrapping here means simply not calling it.
            if (i > 0 && x + style.ItemSpacing.x + w <= width) {
                ImGui::SameLine();
                x += style.ItemSpacing.x + w;
            } else {
                x = w;
            }
            ImGui::PushID(static_cast<int>(i));
            if (choice(app.skins[i], app.skins[i] == app.skin_name)) {
                // Stored before the start, because the job is given only app and no name.
                app.skin_name = app.skins[i];
                start_list_files_job(app);
            }
            ImGui::PopID();
        }
    }
    // Runs whether or not the area opened, unlike EndCombo or EndTable, which may only follow a
    // Begin that returned true.
    end_scroll_area();
    ImGui::PopID();
}

// The size column fits the widest size text ("1023.9 KiB"): digits are all
// of one width.
float size_column_width() { return text_width("1023.9 KiB"); }

// One row of the file list: the whole row is the click target; the name is
// cut with an ellipsis where it would run into the size, which stands
// right-aligned in its column. The hover text gives the exact byte count.
bool file_row(const SkinFile& file, float size_column) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 pos = window->DC.CursorPos;
    // One frame high, the same height draw_files uses for its content sum and its clipper; change
    // them together.
    const ImRect bb(pos, ImVec2(pos.x + ImGui::GetContentRegionAvail().x, pos.y + ImGui::GetFrameHeight()));
    const std::string size = file.size ? size_text(*file.size) : std::string();
    // Comes before the ItemAdd test, so a row that ImGui clips away is recorded too.
    record_widget(file.name, bb.Max, size);
    // The same text for every row; the index that draw_files pushes makes the id unique.
    const ImGuiID id = window->GetID("##file_row");
    // Moves the cursor on before ItemAdd may reject the row, so a clipped row still takes up its
    // space.
    ImGui::ItemSize(bb.GetSize(), style.FramePadding.y);
    if (!ImGui::ItemAdd(bb, id)) return false;
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    // Drawn ahead of the name and size, since later drawing lands on top.
    if (hovered || held) {
        const ImU32 frame = ImGui::GetColorU32(held ? ImGuiCol_ButtonActive : ImGuiCol_ButtonHovered);
        ImGui::RenderFrame(bb.Min, bb.Max, frame, false, style.FrameRounding);
    }
    note_missing_glyphs(file.name);
    const float text_top = bb.Min.y + style.FramePadding.y;
    // In a row 300 wide with padding 4, a size column of 70 and spacing 8, the name ends at 218,
    // while a size text 40 wide starts at 256. The column is kept free even for a file without a
    // size, so long names are all cut at one edge.
    const float name_end = bb.Max.x - style.FramePadding.x - size_column - style.ItemSpacing.x;
    const char* name = file.name.data();
    // The explicit end of the name keeps a "##" inside it visible; with a null end ImGui would
    // stop the text there.
    ImGui::RenderTextEllipsis(window->DrawList, ImVec2(bb.Min.x + style.FramePadding.x, text_top),
                              ImVec2(name_end, bb.Max.y), name_end, name_end, name, name + file.name.size(), nullptr);
    if (!size.empty()) {
        const float x = bb.Max.x - style.FramePadding.x - text_width(size);
        ImGui::RenderText(ImVec2(x, text_top), size.data(), size.data() + size.size(), false);
    }
    if (hovered && file.size) show_hover_text(std::to_string(*file.size) + " bytes");
    return pressed;
}

void draw_files(PelterApp& app) {
    const ImGuiStyle& style = ImGui::GetStyle();
    space(4.0f);
    label("Files in '" + app.files_skin + "' (click to read):");
    ImGui::PushID("files_scope");
    const float row_height = ImGui::GetFrameHeight();
    const float count = static_cast<float>(app.files.size());
    // Relies on draw_browse calling this only for a list that isn't empty, as a count of 0 would
    // give a negative height. Ten rows of 20 with a spacing of 4 make 236, more than
    // FILES_MAX_HEIGHT.
    const float content = count * row_height + (count - 1) * style.ItemSpacing.y;
    if (begin_scroll_area("##files_area", content, FILES_MAX_HEIGHT)) {
        const float size_column = size_column_width();
        ImGuiListClipper clipper;
        // The clipper wants the distance from one row's top to the next, so the spacing belongs in
        // it: 20 + 4 = 24. With the bare row height it would pick the wrong rows while scrolling.
        clipper.Begin(static_cast<int>(app.files.size()), row_height + style.ItemSpacing.y);
        ImGui::BeginDisabled(app.browse_busy);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                ImGui::PushID(i);
                if (file_row(app.files[i], size_column)) {
                    // A copy, because the job's start also gets app to change and a reference
                    // would point into app.files.
                    const std::string name = app.files[i].name;
                    start_read_file_job(app, name);
                }
                ImGui::PopID();
            }
        }
        ImGui::EndDisabled();
    }
    end_scroll_area();
    ImGui::PopID();
}

}  // namespace

void draw_browse(PelterApp& app, Ui& ui) {
    draw_buttons(app, ui);
    if (!app.skins.empty()) draw_skins(app);
    if (!app.files.empty()) draw_files(app);
    if (app.viewed_file && draw_file_view(*app.viewed_file, ui)) open_save_dialog(*app.viewed_file, ui);
}

}  // namespace pelter::ui
