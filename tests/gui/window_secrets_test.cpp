// The real window under Xvfb, holding a password from QVS_PASSWORD: while it
// runs it can be neither dumped nor read by another process of its user.
// (That no dialog program inherits the password: folder_picker_test.)
#include "support/dumpable.hpp"
#include "x_display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace pelter::test {
namespace {

using namespace std::chrono_literals;

TEST(WindowSecrets, TheRunningWindowCannotBeDumped) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const pid_t gui = spawn_unprivileged(
        {PELTER_GUI_PATH},
        {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + x.display(), "QVS_PASSWORD=gui-Secret-4", LSAN});
    std::string window;
    for (int i = 0; i < 200 && window.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        window = x.run("xdotool search --name '^quorl Pelter$'");
        if (const auto ended = wait_exit(gui, 1ms)) FAIL() << "exited with " << *ended;
    }
    ASSERT_FALSE(window.empty()) << "no window titled quorl Pelter";
    EXPECT_EQ(is_dumpable(gui), std::optional<bool>(false));
    EXPECT_EQ(close_window(gui), std::optional<int>(0));
}

}  // namespace
}  // namespace pelter::test
