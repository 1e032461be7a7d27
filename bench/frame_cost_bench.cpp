// CPU time per frame with big data: 100,000 log lines, 5,000 listed files
// and a 200,000-character file view, drawn headlessly by real ImGui frames.
// Usage: frame_cost_bench [frames]
#include "headless_ui.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Figures {
    double first = 0;
    double median = 0;
    double worst = 0;
};

template <class Before>
Figures measure(pelter::test::HeadlessUi& ui, pelter::PelterApp& app, int frames, Before before) {
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        before(i);
        const double start = thread_cpu_ms();
        ui.frame(app);
        times.push_back(thread_cpu_ms() - start);
    }
    Figures f;
    f.first = times.front();
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    f.median = rest.empty() ? 0 : rest[rest.size() / 2];
    f.worst = rest.empty() ? 0 : rest.back();
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-52s first %8.3f ms   median %7.3f ms   worst %7.3f ms\n", what, f.first, f.median, f.worst);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    pelter::test::HeadlessUi ui;
    pelter::PelterApp app;
    print("empty window", measure(ui, app, frames, [](int) {}));

    for (int i = 0; i < 100'000; ++i) {
        std::string line = "[" + std::to_string(i) + "] Uploading css/theme-" + std::to_string(i % 977) + ".css";
        if (i % 1000 == 0) line += " " + std::string(600, 'w');  // some lines wrap
        app.log.push_back(std::move(line));
    }
    for (int i = 0; i < 5'000; ++i) {
        app.files.push_back({"images/picture-" + std::to_string(i) + ".png", static_cast<std::uint64_t>(i * 37)});
    }
    std::string text;
    while (text.size() < 200'000) text += "body { color: #123456; background: url(images/bg.png); }\n";
    app.viewed_file = pelter::ViewedFile{"css/site.css", text};
    app.skin_name = "quorl-blue";

    print("100k log lines, 5k files, 200k-char view", measure(ui, app, frames, [](int) {}));
    print("  ... one log line appended per frame",
          measure(ui, app, frames, [&](int i) { app.log.push_back("appended " + std::to_string(i)); }));
    print("  ... pointer moving over the window", measure(ui, app, frames, [&](int i) {
              ImGui::GetIO().MousePos = ImVec2(static_cast<float>(50 + i % 500), static_cast<float>(100 + i % 700));
          }));
    print("  ... window width changing (re-wrap)", measure(ui, app, 20, [&](int i) {
              ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(600 + i * 7), 820.0f);
          }));
    return 0;
}
