// One frame of the window: drain the job channels into PelterApp, decide when
// the next frame is needed, lay out the footer and the body.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/browse_dialogs.hpp"
#include "apps/pelter-gui/ui/image_texture.hpp"
#include "apps/pelter-gui/ui/folder_dialog.hpp"
#include "apps/pelter-gui/ui/font_fallback.hpp"
#include "apps/pelter-gui/ui/fonts.hpp"
#include "apps/pelter-gui/ui/glyph_coverage.hpp"
#include "apps/pelter-gui/ui/layout_signature.hpp"
#include "apps/pelter-gui/ui/log_pane.hpp"
#include "apps/pelter-gui/ui/wrapped_lines.hpp"

#include <imgui.h>

#include <cfloat>
#include <string>
#include <string_view>
#include <vector>

namespace pelter::ui {

// How soon the next frame is wanted; both may be set.
struct FrameRequests {
    bool now = false;          // events were applied: draw again at once
    bool within_50ms = false;  // a job runs: poll its channel
};

inline constexpr int BUSY_REDRAW_MS = 50;

// The viewed file's text as drawn: a copy taken when the text changes, split
// into lines, with the lines' wrapped heights.
struct FileView {
    std::string text;
    std::vector<std::string_view> lines;  // into text
    WrappedLines wrapped;
    bool valid = false;
};

// What the drawing needs besides PelterApp: fonts, the logo texture, the
// folder picker, and caches that keep big lists cheap to draw.
struct Ui {
    Fonts fonts;
    ImTextureID logo = nullptr;        // nullptr: a placeholder is drawn instead
    FolderDialog::Picker pick_folder;  // what "Browse..." opens
    FolderDialog folder_dialog;
    WrappedLines log_lines;
    LogPane log_pane;
    // Whether the log pane follows the log's end. Its scroll values are
    // stale while the body has it scrolled out of view, so the choice is
    // taken only from frames in which it was shown.
    bool log_follows_end = true;
    bool log_shown = false;
    // The height the sections above the log took in the last frame.
    float sections_height = FLT_MAX;
    FileView file_view;
    // The browse section's picture of the viewed file, and its dialogs.
    ImageTexture image;
    BrowseDialogs browse;
    // The question before closing while a deploy runs, and its answer.
    bool close_question_open = false;
    bool close_confirmed = false;  // "Stop and close": the window closes now
    // The characters the frame's texts lacked glyphs for, and the glyphs
    // taken for them from the system's fonts (see font_refresh.hpp).
    MissingGlyphs missing_glyphs;
    FontFallback font_fallback;
    // Frames follow at once while the layout still changes (see layout_signature.hpp).
    LayoutSettling layout_settling;
};

// Steps 1-6: drain both channels and collect the frame requests.
FrameRequests drain_channels(PelterApp& app);

// The whole frame update; call between ImGui::NewFrame and ImGui::Render.
// After the channels it takes the answer of a folder dialog that has closed.
// A frame whose layout differs from the last one's asks for the next at once
// (a bounded number in a row), so that what a change brought shows whole
// without waiting for input.
FrameRequests frame_update(PelterApp& app, Ui& ui);

}  // namespace pelter::ui
