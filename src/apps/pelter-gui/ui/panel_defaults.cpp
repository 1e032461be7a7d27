// The defaults section: the server-wide and per-domain default skins.
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include <imgui_internal.h>

#include "pelter/text.hpp"

#include <algorithm>

namespace pelter::ui {
namespace {

// Draws the defaults section: a load button, and once app.defaults is filled, the server-wide
// default, the row that picks a skin and a domain, the publish row and a table of the domains. The
// two selectors only write app.set_skin and app.set_domain; the server is dealt with by the jobs
// the buttons start, which are handed app alone. An empty set_domain stands for the server-wide
// default, and a blank set_skin keeps Set default and Publish greyed. Both busy flags must be down
// before a button here can start a job.
constexpr float TABLE_MAX_HEIGHT = 150.0f;

// The next item on this line when `width` still fits, else on the next line.
void same_line_if_room(float width) {
    // The room left can only be measured from the place the item would take, so the cursor goes
    // there first and NewLine takes it back. With 120 left an item of 90 stays; with 60 left it
    // moves down.
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
}

// A closed selector shows its text whole ("##" included).
bool begin_selector(const char* id, const std::string& shown, float width) {
    // Taken before the combo is drawn, which moves the cursor on.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // Skips the leading "##", so "##set_skin_combo" is recorded as "set_skin_combo". An id passed
    // in must therefore start with these two characters.
    record_widget(id + 2, ImVec2(min.x + width, min.y + ImGui::GetFrameHeight()), shown);
    ImGui::SetNextItemWidth(width);
    if (!ImGui::BeginCombo(id, "", ImGuiComboFlags_CustomPreview)) {
        if (ImGui::BeginComboPreview()) {
            label(shown);
            ImGui::EndComboPreview();
        }
        return false;
    }
    if (ImGui::BeginComboPreview()) {
        label(shown);
        ImGui::EndComboPreview();
    }
    // The list is now open: the caller draws the entries and owes an EndCombo. After false it must
    // not call EndCombo.
    return true;
}

void draw_skin_selector(PelterApp& app, const std::vector<std::string>& skins) {
    // The placeholder is only shown, never stored, so set_skin stays empty until an entry is
    // picked.
    const std::string shown = app.set_skin.empty() ? "(pick a skin)" : app.set_skin;
    const bool open = begin_selector("##set_skin_combo", shown, 150.0f);
    if (!open) return;
    for (std::size_t i = 0; i < skins.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (selectable(skins[i], skins[i] == app.set_skin)) {
            app.set_skin = skins[i];
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

// Wide enough for its longest entry, the closed text included, but never
// narrower than the usual 100 nor wider than the window leaves.
float domain_selector_width(const std::string& shown, const std::vector<DomainSkin>& domains) {
    float widest = std::max(text_width("(server-wide)"), text_width(shown));
    for (const DomainSkin& domain : domains) widest = std::max(widest, text_width(domain.domain));
    const float frame = 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();  // text padding, arrow
    // With a widest text of 130 and a frame of 28 the selector wants 158. It gets 158 when there
    // is room, 120 when 120 is left, and 100 when only 60 is left, because the lower bound wins
    // over the room.
    return std::min(std::max(100.0f, widest + frame), std::max(100.0f, ImGui::GetContentRegionAvail().x));
}

void draw_domain_selector(PelterApp& app, const std::vector<DomainSkin>& domains) {
    const std::string shown = app.set_domain.empty() ? "(server-wide)" : app.set_domain;
    if (!begin_selector("##set_dom_combo", shown, domain_selector_width(shown, domains))) return;
    if (selectable("(server-wide)", app.set_domain.empty())) {
        // Clearing is how the server-wide choice is stored; the text "(server-wide)" itself never
        // goes into set_domain.
        app.set_domain.clear();
        ImGui::CloseCurrentPopup();
    }
    for (std::size_t i = 0; i < domains.size(); ++i) {
        // The index keeps the ids of equal texts apart, and also those of a domain that reads just
        // like the fixed entry above.
        ImGui::PushID(static_cast<int>(i));
        if (selectable(domains[i].domain, domains[i].domain == app.set_domain)) {
            app.set_domain = domains[i].domain;
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

void draw_set_row(PelterApp& app, const DefaultSkins& defaults) {
    ImGui::AlignTextToFramePadding();
    label("Set skin:");
    ImGui::SameLine();
    draw_skin_selector(app, defaults.skins);
    ImGui::SameLine();
    label("for");
    ImGui::SameLine();
    draw_domain_selector(app, defaults.domains);
    // The button is given no size of its own, so its width is worked out here from its text and
    // the padding on both sides.
    same_line_if_room(text_width("Set default") + 2 * ImGui::GetStyle().FramePadding.x);
    // Trimmed first, so a name of nothing but spaces counts as no skin chosen.
    const bool enabled = !app.deploy_busy && !app.browse_busy && !trim(app.set_skin).empty();
    if (button("Set default", ImVec2(0, 0), enabled)) start_set_default_job(app);
}

// Publish sets the chosen default as Set default does, keeping what it
// replaces; Roll back puts that back. The line says what a roll-back would
// restore before it is clicked.
void draw_publish_row(PelterApp& app) {
    const RollbackPreview& preview = rollback_preview(app);
    const bool idle = !app.deploy_busy && !app.browse_busy;
    // Both clicks are only noted at first and acted on at the end. preview is a reference, and a
    // start that changed app before the line below is drawn could change what it says.
    const bool publish = button("Publish", ImVec2(0, 0), idle && !trim(app.set_skin).empty(),
                                "Set the chosen skin as this default, and keep what it replaces for Roll back");
    ImGui::SameLine();
    // Needs no chosen skin, only a preview that says a roll-back is possible.
    const bool roll_back = button("Roll back", ImVec2(0, 0), idle && preview.possible);
    if (!preview.text.empty()) coloured_line(preview.text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
    if (publish) start_publish_job(app);
    if (roll_back) start_rollback_job(app);
}

void draw_domain_table(const std::vector<DomainSkin>& domains) {
    ImGui::PushID("domains_scope");
    // The 4 is the cell padding of 2 above and below the text, pushed further down. Content
    // height, clipper and TableNextRow all use this value, so padding and row height must change
    // together. A text line of 13 gives rows of 17, and 12 domains give 204, more than
    // TABLE_MAX_HEIGHT.
    const float row_height = ImGui::GetTextLineHeight() + 4.0f;
    const float content = static_cast<float>(domains.size()) * row_height;
    // The area is opened before the list is tested for being empty, so the end_scroll_area below
    // has its partner even with no domains.
    if (begin_scroll_area("##domains_area", content, TABLE_MAX_HEIGHT) && !domains.empty()) {
        // Pushed before BeginTable, which takes its cell padding when the table starts, and popped
        // whether or not the table opened.
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8.0f, 2.0f));
        // Stripes set per row index: ImGui's own alternation counts only the
        // rows submitted, which the clipper skips.
        const ImU32 stripe = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
        if (ImGui::BeginTable("domains_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(domains.size()), row_height);
            while (clipper.Step()) {
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                    ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
                    // Goes by the row's place in the whole list: row 7 is striped wherever the
                    // view begins, so the stripes move with the rows when scrolling.
                    if (i % 2 == 1) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, stripe);
                    ImGui::TableNextColumn();
                    label(domains[i].domain);
                    ImGui::TableNextColumn();
                    if (domains[i].skin) {
                        label(*domains[i].skin);
                    } else {
                        // Greyed, which tells a domain without a skin of its own from one whose
                        // skin is really named "(inherit)".
                        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
                        label("(inherit)");
                        ImGui::PopStyleColor();
                    }
                }
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
    }
    end_scroll_area();
    ImGui::PopID();
}

}  // namespace

void draw_defaults(PelterApp& app, Ui&) {
    if (button("Load defaults", ImVec2(0, 0), !app.deploy_busy && !app.browse_busy)) start_load_defaults_job(app);
    if (app.browse_busy) {
        ImGui::SameLine();
        spinner();
    }
    // An error doesn't end the drawing: defaults that app still holds stay on show and usable
    // below it.
    if (app.defaults_error) coloured_line(*app.defaults_error, ERROR_COLOUR);
    if (!app.defaults) return;
    // Nothing started from this section changes app.defaults within the frame.
    const DefaultSkins& defaults = *app.defaults;
    space(4.0f);
    // value_or puts in the bracketed text when the server has no default set.
    label("Server-wide default: " + defaults.server_default.value_or("(QVS built-in)"));
    draw_set_row(app, defaults);
    draw_publish_row(app);
    space(4.0f);
    draw_domain_table(defaults.domains);
}

}  // namespace pelter::ui
