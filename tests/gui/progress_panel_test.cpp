// The deploy's progress as real frames draw it: the Stop beside the bar, the
// bytes, rate and time left under it, and a big file's own part.
#include "headless_ui.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter::test {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MIB = 1 << 20;

// The first label of the last frame whose text starts with `prefix`.
const ui::WidgetInfo* label_starting(const HeadlessUi& ui, std::string_view prefix) {
    for (const ui::WidgetInfo& widget : ui.recorder().widgets)
        if (widget.label.starts_with(prefix)) return &widget;
    return nullptr;
}

PelterApp uploading_app() {
    PelterApp app;
    app.deploy_busy = true;
    apply_deploy_event(app, DeployEvent{DeployEvent::Stored{"two-files-before", 13002342}});
    apply_deploy_event(app, DeployEvent{DeployEvent::Uploading{"big.bin", 3, 17, 48 * MIB, 20 * MIB}});
    return app;
}

TEST(ProgressPanel, TheBytesShowUnderTheBarAndTheStopBesideIt) {
    HeadlessUi ui;
    PelterApp app = uploading_app();
    ui.frame(app);
    const ui::WidgetInfo& bar = ui.widget("(progress)");
    EXPECT_EQ(bar.text, "1/17");  // the files stored, not the 3 sent
    const ui::WidgetInfo& stop = ui.widget("Stop");
    EXPECT_GT(stop.min.x, bar.max.x);  // beside it, on its row
    EXPECT_LT(stop.min.y, bar.max.y);
    const ui::WidgetInfo& bytes = ui.widget("12.4 MiB of 48.0 MiB");  // no rate yet
    EXPECT_GT(bytes.min.y, bar.max.y);
    EXPECT_GT(ui.widget("Uploading: big.bin").min.y, bytes.max.y);

    // The big file's writing shows behind its name; the bytes stay those stored.
    apply_deploy_event(app, DeployEvent{DeployEvent::Sending{"big.bin", 5 * MIB, 20 * MIB}});
    app.transfer_line_at = RateClock::now() - TRANSFER_LINE_INTERVAL;
    ui.frame(app);
    EXPECT_TRUE(ui.has("Uploading: big.bin (25 %)"));
    EXPECT_TRUE(ui.has("12.4 MiB of 48.0 MiB"));
    EXPECT_EQ(ui.widget("(progress)").text, "1/17");
}

TEST(ProgressPanel, TheRateAndTimeLeftShowOnceTheRateIsKnown) {
    HeadlessUi ui;
    PelterApp app = uploading_app();
    // Two seconds ago the deploy had 5 MiB less done.
    app.transfer_rate.add(RateClock::now() - 2s, 13002342 - 5 * MIB);
    ui.frame(app);
    const ui::WidgetInfo* line = label_starting(ui, "12.4 MiB of 48.0 MiB \u00b7 ");
    ASSERT_NE(line, nullptr);
    // About 2.5 MiB/s, so about 14 s left for the 35.6 MiB to go.
    EXPECT_TRUE(line->label.find(" MiB/s \u00b7 ") != std::string::npos) << line->label;
    EXPECT_TRUE(line->label.ends_with(" s left")) << line->label;
    EXPECT_GT(line->min.y, ui.widget("(progress)").max.y);

    // Once over, the progress and the Stop go.
    apply_deploy_event(app, DeployEvent{DeployEvent::Done{.uploaded = 17, .total = 17, .bytes = 48 * MIB}});
    ui.frame(app);
    EXPECT_FALSE(ui.has("(progress)"));
    EXPECT_FALSE(ui.has("Stop"));
    EXPECT_EQ(label_starting(ui, "12.4 MiB"), nullptr);
}

}  // namespace
}  // namespace pelter::test
