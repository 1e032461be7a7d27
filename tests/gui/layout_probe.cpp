// Prints where the window's widgets are, one "label<TAB>x<TAB>y" line each
// (the widget's centre), so that scripts can click them under Xvfb. It draws
// the window at its default size in the state the scripts bring it to:
//
//   layout_probe [--open-defaults] [--files FILE] [--targets TOML] [--open-targets] [SKIN...]
//
// SKIN: the names in the skins list; FILE: the file list, as `pelter files`
// prints it ("NAME<TAB>SIZE" a line); TOML: the targets file the window reads;
// --open-defaults, --open-targets: the defaults or several-targets section open.
#include "headless_ui.hpp"
#include "named_targets.hpp"
#include "apps/pelter-gui/ui/panels.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

std::vector<pelter::SkinFile> read_file_list(const char* path) {
    std::vector<pelter::SkinFile> files;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.rfind('\t');
        pelter::SkinFile file{line.substr(0, tab), std::nullopt};
        if (tab != std::string::npos) {
            std::uint64_t size = 0;
            const std::string_view digits = std::string_view(line).substr(tab + 1);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), size).ec == std::errc{}) file.size = size;
        }
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    pelter::test::HeadlessUi ui;
    pelter::PelterApp app;
    bool open_defaults = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--open-defaults") {
            open_defaults = true;
        } else if (arg == "--targets" && i + 1 < argc) {
            app.targets = pelter::read_window_targets(pelter::test::named_file(argv[++i]), {}, std::nullopt);
        } else if (arg == "--open-targets") {
            app.open_sections["targets"] = true;
        } else if (arg == "--files" && i + 1 < argc) {
            app.files = read_file_list(argv[++i]);
        } else {
            app.skins.emplace_back(arg);
        }
    }
    for (int i = 0; i < 3; ++i) ui.frame(app);  // tables size their columns in the first frames
    if (open_defaults) ui.click(app, pelter::ui::DEFAULTS_SECTION);
    for (int i = 0; i < 3; ++i) ui.frame(app);
    for (const pelter::ui::WidgetInfo& w : ui.recorder().widgets) {
        const ImVec2 c = w.centre();
        std::printf("%s\t%d\t%d\n", w.label.c_str(), static_cast<int>(c.x), static_cast<int>(c.y));
    }
    return 0;
}
