/*
 * Carries the answer of a closed dialog to what the dialog was opened for: a pull into a folder,
 * or a save of bytes copied when the save was asked for. The open functions record the purpose in
 * for_save, and take_browse_dialog_answer reads it once the answer has come. A save that meets a
 * taken path parks that path in replace_question, and the bytes wait in save_bytes until the
 * operator has answered. The questions are drawn from these flags, one at a time.
 */
#include "apps/pelter-gui/ui/browse_dialogs.hpp"

#include "apps/pelter-gui/state/save_file.hpp"
#include "apps/pelter-gui/ui/frame_update.hpp"
#include "apps/pelter-gui/ui/widgets.hpp"

#include "text/event_text.hpp"

#include <imgui.h>

namespace pelter::ui {
namespace {

constexpr char KEPT_POPUP[] = "##kept_question";
constexpr char REPLACE_POPUP[] = "##replace_question";
const ImVec2 ANSWER_SIZE{120.0f, 28.0f};
// The kept files listed by name in the question; more are counted.
constexpr std::size_t KEPT_NAMES_SHOWN = 8;

// The last part of a skin file's name: what a saved copy is called at first.
std::string base_name(const std::string& name) {
    // "skins/blue/logo.png" gives "logo.png"; a name without a slash comes back whole.
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void save(PelterApp& app, BrowseDialogs& dialogs, const std::string& path, SaveRule rule) {
    auto saved = save_file(path, dialogs.save_bytes, rule);
    // Only the first try, under KeepExisting, turns a taken path into a question. The bytes stay
    // for the second try; under ReplaceExisting a failure goes to the log, so the question cannot
    // repeat itself.
    if (!saved && saved.error().exists && rule == SaveRule::KeepExisting) {
        dialogs.replace_question = path;
        return;
    }
    if (!saved) {
        app.log.push_back("ERROR: " + saved.error().text);
    } else {
        app.log.push_back("Saved '" + dialogs.save_name + "' as " + path + " (" +
                          std::to_string(dialogs.save_bytes.size()) + " bytes)");
    }
    dialogs.save_bytes.clear();
}

// A modal question centred on the window; true while it is open.
bool begin_question(const char* id) {
    // The caller's flag decides whether the question is open, so a popup that ImGui closed by
    // itself is opened again.
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    const ImGuiViewport& viewport = *ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport.GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    return ImGui::BeginPopupModal(id, nullptr, flags);
}

void draw_kept_question(PelterApp& app) {
    BrowsePull& pull = app.browse_pull;
    if (!begin_question(KEPT_POPUP)) return;
    label(std::to_string(pull.kept.size()) + " local file(s) in " + pull.dir +
          " differ from the server's and were kept:");
    for (std::size_t i = 0; i < pull.kept.size() && i < KEPT_NAMES_SHOWN; ++i) label("  " + pull.kept[i]);
    if (pull.kept.size() > KEPT_NAMES_SHOWN) {
        label("  and " + std::to_string(pull.kept.size() - KEPT_NAMES_SHOWN) + " more (see the log)");
    }
    label("Overwrite them with the server's copies?");
    space(6.0f);
    if (button(OVERWRITE_KEPT, ANSWER_SIZE, true)) {
        ImGui::CloseCurrentPopup();
        // Copied out of pull first, so that the argument does not refer into the app state the
        // call is given to change.
        const std::string dir = pull.dir;
        start_browse_pull(app, dir, true);
    }
    ImGui::SameLine();
    if (button(KEEP_THEM, ANSWER_SIZE, true)) {
        pull.kept_question = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_replace_question(PelterApp& app, BrowseDialogs& dialogs) {
    if (!begin_question(REPLACE_POPUP)) return;
    label(*dialogs.replace_question + " exists already. Replace it?");
    space(6.0f);
    if (button(REPLACE_FILE, ANSWER_SIZE, true)) {
        // Moved out before the reset, since save still needs the path once the question is gone.
        const std::string path = std::move(*dialogs.replace_question);
        dialogs.replace_question.reset();
        ImGui::CloseCurrentPopup();
        save(app, dialogs, path, SaveRule::ReplaceExisting);
    }
    ImGui::SameLine();
    if (button(DO_NOT_REPLACE, ANSWER_SIZE, true)) {
        // The log line reads the path, so it has to come before the reset.
        app.log.push_back("Not saved: " + *dialogs.replace_question + " was left as it was");
        dialogs.replace_question.reset();
        dialogs.save_bytes.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

void open_pull_dialog(Ui& ui) {
    // The purpose changes only when the dialog really opened; a refused open must not relabel the
    // one still running.
    if (ui.browse.dialog.open(ui.pick_folder)) ui.browse.for_save = false;
}

void open_save_dialog(const ViewedFile& viewed, Ui& ui) {
    BrowseDialogs& dialogs = ui.browse;
    if (!dialogs.pick_save_path) return;
    const SavePicker& picker = dialogs.pick_save_path;
    const bool opened = dialogs.dialog.open(
        [picker, name = base_name(viewed.name)](std::stop_token stop) { return picker(name, stop); });
    if (!opened) return;
    dialogs.for_save = true;
    dialogs.save_name = viewed.name;
    dialogs.save_bytes = viewed.bytes;
}

void take_browse_dialog_answer(PelterApp& app, Ui& ui, FrameRequests& requests) {
    BrowseDialogs& dialogs = ui.browse;
    // The answer has three layers: the outer optional says that a dialog has closed, the expected
    // holds the picker's error, and the inner optional is empty on a cancel.
    if (std::optional<FolderDialog::Answer> answer = dialogs.dialog.take_answer()) {
        requests.now = true;
        if (!*answer) {
            app.log.push_back(form_error_line(answer->error()));
        } else if (!**answer) {
            dialogs.save_bytes.clear();  // cancelled
        } else if (dialogs.for_save) {
            save(app, dialogs, ***answer, SaveRule::KeepExisting);
        } else {
            start_browse_pull(app, ***answer);
        }
    }
    // The answer comes through a future, which does not wake the window, so frames must keep
    // coming to poll it.
    if (dialogs.dialog.is_open()) requests.within_50ms = true;
}

void draw_browse_questions(PelterApp& app, Ui& ui) {
    if (ui.browse.replace_question) {
        draw_replace_question(app, ui.browse);
    } else if (app.browse_pull.kept_question && !app.browse_pull.busy) {
        draw_kept_question(app);
    }
}

}  // namespace pelter::ui
