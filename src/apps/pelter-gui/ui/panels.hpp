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

// The deploy buttons that keep the record, and the plan view's labels.
inline constexpr char DEPLOY_CHANGES[] = "Deploy changes";
inline constexpr char DEPLOY_ALL[] = "Deploy all";
inline constexpr char PREVIEW_BUTTON[] = "Preview";
inline constexpr char VERIFY_BUTTON[] = "Verify";
inline constexpr char STOP_PLAN[] = "Stop##plan";
inline constexpr char CLOSE_PLAN[] = "Close##plan";
inline constexpr char PLAN_TABLE[] = "##plan_table";
inline constexpr char PLAN_ALL_KINDS[] = "all";
// Each row of the plan table in view is recorded under this and its name.
inline constexpr char PLAN_ROW_PREFIX[] = "plan row: ";
inline constexpr char DEPLOY_QUESTION[] = "##deploy_question_text";
inline constexpr char CONTINUE_DEPLOY[] = "Continue";
inline constexpr char CANCEL_DEPLOY[] = "Cancel";
// Puts the log's selected lines (else all), as shown, on the clipboard; the
// log's Copy button then says "Copied" for a moment.
void copy_log(Ui& ui);

void draw_form(PelterApp& app, Ui& ui);
// Places the next button beside the last item when `width` still fits on
// its row, else below it.
void beside_if_room(float width);
// Preview and Verify; the plan view; the question before a deploy.
void draw_plan_buttons(PelterApp& app, Ui& ui);
void draw_plan_view(PelterApp& app);
void draw_deploy_question(PelterApp& app);

// The form's target drop-down ("(form)" or a target), recorded under this
// label, with why the last choice could not be made beside it.
inline constexpr char TARGET_SELECTOR[] = "Target:";
void draw_target_selector(PelterApp& app);
// Where a chosen target's password comes from, in place of the password
// field; false (nothing drawn) when the operator types it.
bool draw_password_source(const PelterApp& app);
// A section whose open state is kept in app.open_sections under `key`.
bool remembered_section(PelterApp& app, std::string_view key, std::string_view title, bool open_at_start);
// The section that deploys to several ticked targets at once.
inline constexpr char TARGETS_SECTION[] = "Deploy to several targets";
inline constexpr char DEPLOY_TICKED[] = "Deploy to ticked";
inline constexpr char STOP_ALL[] = "Stop all";
void draw_targets(PelterApp& app, Ui& ui);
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
