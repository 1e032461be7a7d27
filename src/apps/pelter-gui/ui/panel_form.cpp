// The connection form, the deploy buttons and the deploy feedback.
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include "obfuscate.hpp"
#include "stored_words.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace pelter::ui {
namespace {

constexpr float DEFAULT_FIELD_WIDTH = 280.0f;
constexpr float SOURCE_FIELD_WIDTH = 330.0f;
constexpr float PORT_FIELD_WIDTH = 80.0f;
const ImVec2 CELL_PADDING(5.0f, 4.0f);

struct DeployButton {
    const char* text;
    ImVec2 min_size;
    void (*start)(PelterApp& app);
    std::string (*hover)();
};

std::string deploy_changes_hover() {
    return "Upload only the files that are new or changed since the last deploy (the record pelter deploy "
           "--changed keeps), then clear cache. Asks first before a folder goes into an existing skin it was not "
           "last deployed to";
}

std::string deploy_all_hover() {
    return "Create skin if needed, upload all files from source folder, clear cache. Asks first before a folder "
           "goes into an existing skin it was not last deployed to";
}

std::string create_skin_hover() {
    return "Only register a new empty skin with QVS. Use this if you want to copy files manually afterward.";
}

// Names the server command, whose word the program keeps only enciphered.
std::string clear_cache_hover() {
    static const std::string text = [] {
        const std::string command = reveal(CMD_CLEAR_SKIN_CACHE);
        return "Clear QVS's in-memory cache for this skin (" + command.substr(0, command.find(' ')) +
               "). A full Deploy already does this automatically after upload; use this on its own after "
               "copying files onto the server manually.";
    }();
    return text;
}

const std::array<DeployButton, 4> DEPLOY_BUTTONS{{
    {DEPLOY_CHANGES, {120.0f, 28.0f}, [](PelterApp& app) { request_deploy(app, true); }, deploy_changes_hover},
    {DEPLOY_ALL, {90.0f, 28.0f}, [](PelterApp& app) { request_deploy(app, false); }, deploy_all_hover},
    {"Create empty skin",
     {140.0f, 28.0f},
     [](PelterApp& app) { start_deploy_job(app, DeployKind::CreateSkin); },
     create_skin_hover},
    {"Clear cache",
     {110.0f, 28.0f},
     [](PelterApp& app) { start_deploy_job(app, DeployKind::ClearCache); },
     clear_cache_hover},
}};

float button_width(const char* text, ImVec2 min_size) {
    return std::max(min_size.x, text_width(text) + 2 * ImGui::GetStyle().FramePadding.x);
}

std::string watch_hover() {
    return "Deploy what changed, then upload every save in the source folder a moment later and clear the "
           "cache after each batch. Click again to stop watching.";
}

const ImVec2 WATCH_BUTTON_SIZE{80.0f, 28.0f};

void row_label(const char* text) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);  // the field beside it carries the name
    ImGui::TableNextColumn();
}

// The widths of the form's inputs: their usual widths, narrowed to what the
// window leaves beside the labels, so that "Browse..." stays in view.
struct FieldWidths {
    float standard = DEFAULT_FIELD_WIDTH;
    float source = SOURCE_FIELD_WIDTH;
    float port = PORT_FIELD_WIDTH;
};

FieldWidths field_widths(float available) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float label_column = text_width("Source folder:") + 2 * CELL_PADDING.x;
    const float field_room = std::max(1.0f, available - label_column - 2 * CELL_PADDING.x);
    const float browse = text_width("Browse...") + 2 * style.FramePadding.x + style.ItemSpacing.x;
    return FieldWidths{
        .standard = std::min(DEFAULT_FIELD_WIDTH, field_room),
        .source = std::max(40.0f, std::min(SOURCE_FIELD_WIDTH, field_room - browse)),
        .port = std::min(PORT_FIELD_WIDTH, field_room),
    };
}

void draw_fields(PelterApp& app, Ui& ui) {
    const FieldWidths widths = field_widths(ImGui::GetContentRegionAvail().x);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, CELL_PADDING);
    if (ImGui::BeginTable("form_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
        row_label("Target:");
        draw_target_selector(app);
        row_label("Skin name:");
        text_field("Skin name:", "##skin_name", app.skin_name, widths.standard);
        row_label("Source folder:");
        text_field("Source folder:", "##source_dir", app.source_dir, widths.source);
        ImGui::SameLine();
        if (button("Browse...", ImVec2(0, 0), true)) ui.folder_dialog.open(ui.pick_folder);
        row_label("Server:");
        text_field("Server:", "##server", app.server, widths.standard);
        row_label("Port:");
        text_field("Port:", "##port", app.port, widths.port);
        ImGui::SameLine();
        check_box("TLS", app.tls);
        row_label("CA file:");
        text_field("CA file:", "##ca_file", app.ca_file, widths.source);
        if (ImGui::IsItemHovered() && !ImGui::IsItemActive())
            show_hover_text(
                "With TLS, trust only the CA certificates of this PEM file instead of the system's store "
                "(naming one turns TLS on)");
        row_label("User:");
        text_field("User:", "##user", app.user, widths.standard);
        row_label("Password:");
        if (!draw_password_source(app))
            text_field("Password:", "##password", app.password, widths.standard, ImGuiInputTextFlags_Password);
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    // An edited server, port, TLS, CA file or user is no longer the chosen
    // target: its password must not go there.
    keep_target_honest(app);
}

const ImVec2 STOP_BUTTON_SIZE{70.0f, 0.0f};

// Asks the deploy to stop; once asked, it waits greyed for the job's end.
void draw_stop_button(PelterApp& app) {
    if (button("Stop", STOP_BUTTON_SIZE, !app.deploy_stop_asked)) stop_deploy_job(app);
}

// "Uploading: NAME", and "(34 %)" behind it while a big file is written.
std::string uploading_line(const PelterApp& app) {
    std::string line = "Uploading: " + app.current_file;
    if (app.big_file && app.big_file->name == app.current_file && app.big_file->size != 0)
        line += " (" + std::to_string(app.big_file->sent * 100 / app.big_file->size) + " %)";
    return line;
}

void draw_progress(PelterApp& app) {
    const float fraction = static_cast<float>(deploy_fraction(app));
    // Files the server has stored, not those sent: a stop leaves exactly these.
    const std::string text = std::to_string(app.progress_stored) + "/" + std::to_string(app.progress_total);
    const float stop_room = STOP_BUTTON_SIZE.x + ImGui::GetStyle().ItemSpacing.x;
    const float width = std::max(96.0f, ImGui::GetContentRegionAvail().x - stop_room);
    progress_bar(fraction, width, text);
    ImGui::SameLine();
    draw_stop_button(app);
    if (!app.transfer_line.empty()) label(app.transfer_line);
    label(uploading_line(app));
}

}  // namespace

// The window's --delete: its deploys, plans and watch remove the server
// files the folder lacks (never excluded ones, within the half-of-the-skin
// limit). Held like the form while a job runs, so a run keeps its choice.
inline constexpr char REMOVE_SERVER_FILES[] = "Remove server files not in the folder";

void draw_removal_choice(PelterApp& app, const Ui& ui) {
    const ImGuiStyle& style = ImGui::GetStyle();
    beside_if_room(ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + text_width(REMOVE_SERVER_FILES));
    ImGui::BeginDisabled(form_held(app) || ui.folder_dialog.is_open());
    check_box(REMOVE_SERVER_FILES, app.remove_server_files);
    ImGui::EndDisabled();
}

void draw_form(PelterApp& app, Ui& ui) {
    // An open folder dialog holds the form as a deploy does: its pick is about
    // to replace a field, and is taken in a later frame.
    ImGui::BeginDisabled(form_held(app) || ui.folder_dialog.is_open());
    draw_fields(app, ui);
    ImGui::EndDisabled();

    space(10.0f);
    bool first = true;
    for (const DeployButton& b : DEPLOY_BUTTONS) {
        if (!first) beside_if_room(button_width(b.text, b.min_size));
        first = false;
        // Asked each time: a click starts its job, and the buttons after it are off in the same frame.
        const bool enabled = !form_held(app) && !plan_check_busy(app) && !ui.folder_dialog.is_open();
        if (button(b.text, b.min_size, enabled, b.hover())) {
            b.start(app);
            ui.log_lines.reset();  // the start emptied the log
        }
    }
    // Beside the deploy buttons, or below them when the window is too narrow.
    beside_if_room(button_width("Watch", WATCH_BUTTON_SIZE));
    const bool watch_enabled = !app.deploy_busy && !ui.folder_dialog.is_open() && !app.watch_stop_asked;
    if (toggle_button("Watch", app.watching, WATCH_BUTTON_SIZE, watch_enabled, watch_hover())) {
        if (app.watching) {
            stop_watch_job(app);
        } else {
            start_watch_job(app);
            ui.log_lines.reset();  // the start emptied the log
        }
    }
    // Preview and Verify follow on the same row while there is room.
    draw_plan_buttons(app, ui);
    draw_removal_choice(app, ui);

    if (app.watch_warning) {
        space(4.0f);
        coloured_line(*app.watch_warning, WARNING_COLOUR);
    }
    if (app.status) {
        space(4.0f);
        coloured_line(*app.status, app.outcome ? outcome_colour(*app.outcome) : ImGui::GetColorU32(ImGuiCol_Text));
    }
    if (app.deploy_busy) {
        space(8.0f);
        // Before the uploads (connecting, listing) the Stop stands alone.
        if (app.progress_total != 0) draw_progress(app);
        else draw_stop_button(app);
    }
    draw_plan_view(app);
    draw_deploy_question(app);
}

}  // namespace pelter::ui
