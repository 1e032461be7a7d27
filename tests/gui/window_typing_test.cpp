// The real window under Xvfb typed into as fast as auto-typing does
// (xdotool with no delay): every character, every BackSpace and their order
// must reach the field. The field's text is read back through the clipboard,
// copied with keys held long enough for any window.
#include "real_window.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Typed text, then so many BackSpaces and right after them, in the same
// burst, the keys of a few lowercase letters or digits.
struct TypingStep {
    std::string text;
    int backspaces = 0;
    std::string then;
};

const std::vector<TypingStep> TYPING = {
    {"Quorl-Blue_2026.v3+skinXY", 2, "ab"},
    {":alpha;beta,gamma!Q", 1, "c"},
    {"delta@epsilon#zeta=eta[7]{8}", 3, "9z"},
    {"theta/iota(42)*kappa~lambda", 0, ""},
};

std::string typed_text() {
    std::string text;
    for (const TypingStep& step : TYPING) {
        text += step.text;
        text.resize(text.size() - static_cast<std::size_t>(step.backspaces));
        text += step.then;
    }
    return text;
}

// One shell for all of it, so that the events come in bursts. (xdotool's
// type takes the rest of its command line as text.)
std::string typing_command() {
    std::string command;
    for (const TypingStep& step : TYPING) {
        if (!command.empty()) command += " && ";
        command += "xdotool type --delay 0 '" + step.text + "'";
        if (step.backspaces > 0) command += " && xdotool key --delay 0";
        for (int i = 0; i < step.backspaces; ++i) command += " BackSpace";
        for (const char key : step.then) command += std::string(" ") + key;
    }
    return "sh -c \"" + command + "\"";
}

class WindowTyping : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    }

    // Ctrl+A, Ctrl+C with every key held for a while, as a slow typist
    // would; then the clipboard's text.
    std::string copy_field(int attempt) const {
        const auto pause = [attempt] { std::this_thread::sleep_for(attempt * 150ms); };
        for (const char* letter : {"a", "c"}) {
            for (const std::string& step : std::vector<std::string>{"keydown ctrl", std::string("keydown ") + letter,
                                                                    std::string("keyup ") + letter, "keyup ctrl"}) {
                x.run("xdotool " + step);
                pause();
            }
        }
        return x.run("timeout 5 xclip -o -selection clipboard");
    }

    const pelter::test::TempDir scratch_;
    const fs::path dir = scratch_.path();
    Xvfb x;
};

TEST_F(WindowTyping, AutoTypedTextWithBackSpacesReachesTheFieldWhole) {
    const std::string expected = typed_text();
    ASSERT_GE(expected.size(), 60u);
    RealWindow gui(x, {"PATH=/usr/bin:/bin"}, dir / "stderr.txt");
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    std::this_thread::sleep_for(300ms);
    gui.screenshot(dir / "idle.png");

    // The field takes the keyboard; the pointer leaves it, so that only the
    // field's own active look is left.
    gui.click("Skin name:");
    gui.move_to(ImVec2(0.0f, 0.0f));
    ASSERT_TRUE(gui.wait_for_region(dir / "idle.png", dir / "active.png", gui.region("Skin name:")))
        << "the field did not take the keyboard";

    x.run(typing_command());
    std::string copied;
    for (int attempt = 1; attempt <= 3 && copied.empty(); ++attempt) copied = copy_field(attempt);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(gui.close(), std::optional<int>(0)) << gui.errors();
}

}  // namespace
}  // namespace pelter::test
