// The drawing operations of the window's panels, called by frame_update.
#pragma once

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/frame_update.hpp"
#include "pelter_version.hpp"

namespace pelter::ui {

inline constexpr char WINDOW_TITLE[] = "quorl Pelter";
inline constexpr char SUBTITLE[] = "Deploy QVS Livery files via QUENDL \u2014 no restart needed";
inline constexpr char BROWSE_SECTION[] = "Browse & read skin files";
inline constexpr char DEFAULTS_SECTION[] = "Default skins (server & per-domain)";
inline constexpr char PRODUCT_LINE[] = "quorl Pelter v" PELTER_VERSION_TEXT;
inline constexpr char MAKER_LINE[] = "Made by quorl \u00b7 https://quorl.example";
// The area above the log that holds the header, the form and the sections;
// it scrolls when they do not fit.
inline constexpr char SECTIONS_AREA[] = "##sections_area";
// The Copy buttons beside the "Log:" label and the file view's title.
inline constexpr char COPY_LOG[] = "Copy##log";
inline constexpr char COPY_FILE_VIEW[] = "Copy##file_view";

// Puts the log's selected lines (else all), as shown, on the clipboard; the
// log's Copy button then says "Copied" for a moment.
void copy_log(Ui& ui);

void draw_form(PelterApp& app, Ui& ui);
void draw_browse(PelterApp& app, Ui& ui);
void draw_defaults(PelterApp& app, Ui& ui);
void draw_body(PelterApp& app, Ui& ui);
void draw_footer(Ui& ui);

// The footer's height for the current fonts and style.
float footer_height(const Ui& ui);

// A scroll area with a maximum height that shrinks to content_height.
bool begin_scroll_area(const char* id, float content_height, float max_height);
void end_scroll_area();

}  // namespace pelter::ui
