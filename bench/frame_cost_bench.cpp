// CPU time of the window thread per frame with big data (100,000 log lines,
// 5,000 listed files, a 200,000-character file view), drawn headlessly by
// real ImGui frames, against the same frame with an empty state. The two
// states are drawn in alternating blocks of frames; the figures are medians.
// Usage: frame_cost_bench [FRAMES_PER_STATE]   (default 400)
#include "figure_line.hpp"
#include "gui/headless_ui.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using pelter::PelterApp;
using pelter::test::HeadlessUi;

constexpr int BLOCKS = 4;
// Frames at the start of a block that settle the layout after the switch.
constexpr int SETTLING_FRAMES = 3;
constexpr double TARGET_MS = 2.0;

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void fill_big_state(PelterApp& app) {
    for (int i = 0; i < 100'000; ++i) {
        std::string line = "[" + std::to_string(i) + "] Uploading css/theme-" + std::to_string(i % 977) + ".css";
        if (i % 1000 == 0) line += " " + std::string(600, 'w');  // some lines wrap
        app.log.push_back(std::move(line));
    }
    for (int i = 0; i < 5'000; ++i)
        app.files.push_back({"images/picture-" + std::to_string(i) + ".png", static_cast<std::uint64_t>(i * 37)});
    std::string text;
    while (text.size() < 200'000) text += "body { color: #123456; background: url(images/bg.png); }\n";
    app.viewed_file = pelter::ViewedFile{"css/site.css", text};
    app.skin_name = "quorl-blue";
}

using BeforeFrame = std::function<void(PelterApp&, int)>;

// CPU milliseconds of `count` frames of `app`, after the settling frames.
void draw_block(HeadlessUi& ui, PelterApp& app, int count, const BeforeFrame& before, std::vector<double>& times) {
    for (int i = 0; i < SETTLING_FRAMES + count; ++i) {
        before(app, i);
        const double start = thread_cpu_ms();
        ui.frame(app);
        if (i >= SETTLING_FRAMES) times.push_back(thread_cpu_ms() - start);
    }
}

void compare(HeadlessUi& ui, PelterApp& empty, PelterApp& big, int frames, const std::string& name,
             const BeforeFrame& before) {
    std::vector<double> big_times, empty_times;
    for (int block = 0; block < BLOCKS; ++block) {
        draw_block(ui, empty, frames / BLOCKS, before, empty_times);
        draw_block(ui, big, frames / BLOCKS, before, big_times);
    }
    pelter::bench::print_figure({.name = name,
                                 .unit = "ms",
                                 .value = pelter::bench::median(big_times),
                                 .baseline = pelter::bench::median(empty_times),
                                 .target_on = pelter::bench::TargetOn::Value,
                                 .target = TARGET_MS,
                                 .baseline_name = "the same frame with an empty state"});
}

void no_input(PelterApp&, int) {}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(BLOCKS, std::atoi(argv[1])) : 400;
    HeadlessUi ui;
    PelterApp empty;
    PelterApp big;
    fill_big_state(big);
    // The first frames build the font atlas' glyph caches and the wrapping of
    // every log line; they are left out of the figures but shown.
    const double start = thread_cpu_ms();
    ui.frame(big);
    std::printf("first frame with the big state: %.3f ms (once, not a per-frame figure)\n", thread_cpu_ms() - start);

    compare(ui, empty, big, frames, "frame CPU, 100k log lines + 5k files + 200k-char view, median", no_input);
    compare(ui, empty, big, frames, "  ... with one log line appended per frame",
            [](PelterApp& app, int i) { app.log.push_back("appended " + std::to_string(i)); });
    compare(ui, empty, big, frames, "  ... with the pointer moving over the window", [](PelterApp&, int i) {
        ImGui::GetIO().MousePos = ImVec2(static_cast<float>(50 + i % 500), static_cast<float>(100 + i % 700));
    });

    // A live resize re-wraps every log line each frame: reported for its own
    // sake, not part of the steady-frame figure.
    std::vector<double> resize_times;
    for (int i = 0; i < 20; ++i) {
        ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(600 + i * 7), 820.0f);
        const double frame_start = thread_cpu_ms();
        ui.frame(big);
        resize_times.push_back(thread_cpu_ms() - frame_start);
    }
    std::printf(
        "(while the window width changes every frame, all lines re-wrapped: median %.3f ms per frame; "
        "not a steady-frame figure)\n",
        pelter::bench::median(resize_times));
    return 0;
}
