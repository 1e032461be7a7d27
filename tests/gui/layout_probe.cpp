// Prints where the window's widgets are for a fresh window at 600 x 820
// points, one "label<TAB>x<TAB>y" line each (the widget's centre), so that
// scripts can click them under Xvfb. With skin names as arguments, the
// skins list holds those names.
#include "headless_ui.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    pelter::test::HeadlessUi ui;
    pelter::PelterApp app;
    for (int i = 1; i < argc; ++i) app.skins.emplace_back(argv[i]);
    for (int i = 0; i < 3; ++i) ui.frame(app);  // tables size their columns in the first frames
    for (const pelter::ui::WidgetInfo& w : ui.recorder().widgets) {
        const ImVec2 c = w.centre();
        std::printf("%s\t%d\t%d\n", w.label.c_str(), static_cast<int>(c.x), static_cast<int>(c.y));
    }
    return 0;
}
