// With every section open and full, at the window's default and its minimum
// size: the sections scroll, every control can be brought into view whole,
// and the log stays in view with several lines and its last line shown.
#include "headless_ui.hpp"
#include "apps/pelter-gui/ui/panels.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

// ImGui builds a child window's name from its parent's name, its own label and an id, so the
// search is for a part of the name. The first match is returned, and null if no window of that
// name has been drawn yet.
ImGuiWindow* window_named(std::string_view part) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(w->Name).find(part) != std::string_view::npos) return w;
    }
    return nullptr;
}

bool inside(const ImRect& outer, ImVec2 min, ImVec2 max) {
    // Half a point of slack, so that rounding of positions does not count as being cut off.
    constexpr float slack = 0.5f;
    return min.x >= outer.Min.x - slack && min.y >= outer.Min.y - slack && max.x <= outer.Max.x + slack &&
           max.y <= outer.Max.y + slack;
}

// Long lists on purpose: 30 files, 80 lines of viewed text and 200 log lines give the sections and
// the log more than they can show at once.
PelterApp full_app() {
    PelterApp app;
    app.user = "postmaster@example.com";
    app.skins = {"quorl-blue", "quorl-green", "autumn", "winter-night", "plain", "high-contrast"};
    for (int i = 0; i < 30; ++i) app.files.push_back({"css/part-" + std::to_string(i) + ".css", 1000u + i});
    app.files_skin = "quorl-blue";
    std::string text;
    for (int i = 0; i < 80; ++i) text += "<p>line " + std::to_string(i) + "</p>\n";
    app.viewed_file = ViewedFile{"index.html", text};
    app.defaults = DefaultSkins{
        "quorl-blue", app.skins, {{"demo.example", std::nullopt}, {"shop.demo.example", "autumn"}}};
    for (int i = 0; i < 200; ++i) app.log.push_back("log line " + std::to_string(i));
    app.status = "success";
    return app;
}

const std::vector<std::string> CONTROLS = {
    "Skin name:", "Source folder:", "Browse...",         "Server:",        "Port:",         "TLS",         "User:",
    "Password:",  "Deploy all",     "Create empty skin", "Clear cache",    "Watch",         "List skins",  "List files",
    "quorl-blue", "css/part-0.css", "Load defaults",     "set_skin_combo", "set_dom_combo", "Set default",
};

class LayoutReach : public ::testing::TestWithParam<ImVec2> {};

TEST_P(LayoutReach, EveryControlAndTheLogsLastLineCanBeReached) {
    HeadlessUi ui(GetParam());
    PelterApp app = full_app();
    for (int i = 0; i < 3; ++i) ui.frame(app);
    ImGuiWindow* body = window_named(ui::SECTIONS_AREA);
    ASSERT_NE(body, nullptr);
    // A third of the visible height per step makes successive views overlap by two thirds, so a
    // control up to that tall is whole in at least one of them.
    const float step = body->InnerClipRect.GetHeight() / 3.0f;

    // Scrolls to the defaults section's title as an operator would, and opens it.
    for (float y = 0.0f; y <= body->ScrollMax.y + step; y += step) {
        const ui::WidgetInfo& title = ui.widget(ui::DEFAULTS_SECTION);
        if (inside(body->InnerClipRect, title.min, title.max)) break;
        // SetScrollY leaves a target that the window takes up when it next begins, so frames are
        // drawn before any position is read again. They also clear the recorder, which is why the
        // title is looked up anew on each pass.
        ImGui::SetScrollY(body, y);
        ui.frame(app);
        ui.frame(app);
    }
    ui.click(app, ui::DEFAULTS_SECTION);
    for (int i = 0; i < 3; ++i) ui.frame(app);
    ASSERT_TRUE(ui.widget(ui::DEFAULTS_SECTION).selected);
    std::map<std::string, bool> seen;
    bool log_seen = false;
    const ImRect window_rect(ImVec2(0.0f, 0.0f), GetParam());
    for (float y = 0.0f;; y += step) {
        ImGui::SetScrollY(body, y);
        ui.frame(app);
        ui.frame(app);
        for (const std::string& control : CONTROLS) {
            const ui::WidgetInfo* w = ui.find(control);
            // Being seen whole once is enough, and a control missing from a view is no failure
            // here: the verdict comes after the last step.
            if (w != nullptr && inside(body->InnerClipRect, w->min, w->max)) seen[control] = true;
        }
        const ImGuiWindow* log = window_named("##log_pane");
        ASSERT_NE(log, nullptr);
        if (inside(window_rect, log->Rect().Min, log->Rect().Max)) {
            log_seen = true;
            EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y) << "the pane shows the log's end";
            const float line = ui.ui().fonts.mono->FontSize;
            EXPECT_GE(log->InnerRect.GetHeight(), 6 * line) << "several lines in view";
        }
        // Tested after the view was examined, so the bottom is looked at too, and one pass is made
        // even when there is nothing to scroll.
        if (y >= body->ScrollMax.y) break;
    }
    // A control that was not seen has no entry, and the map's operator[] then yields false.
    for (const std::string& control : CONTROLS) EXPECT_TRUE(seen[control]) << control << " cannot be reached whole";
    EXPECT_TRUE(log_seen) << "the log pane cannot be brought into view";
    // Nothing reaches under the footer.
    EXPECT_LE(window_named("##log_pane")->Rect().Max.y, ui.widget(ui::PRODUCT_LINE).min.y);
}

INSTANTIATE_TEST_SUITE_P(DefaultAndMinimumSize, LayoutReach,
                         ::testing::Values(ImVec2(600.0f, 820.0f), ImVec2(500.0f, 520.0f)),
                         [](const ::testing::TestParamInfo<ImVec2>& size) {
                             // Names the two runs 600x820 and 500x520.
                             return std::to_string(static_cast<int>(size.param.x)) + "x" +
                                    std::to_string(static_cast<int>(size.param.y));
                         });

}  // namespace
}  // namespace pelter::test
