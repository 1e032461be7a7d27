// The Watch toggle of the real window under Xvfb against a real development
// server: the form filled in by typing, a click turns the watch on, a save
// in the folder reaches the server, and a second click ends the job (its
// connection closes).
#include "real_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowWatch : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "source");
        write("index.html", "first");
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(dir / "source" / name, std::ios::binary) << content;
    }
    std::string on_server(const std::string& name) const {
        std::ifstream file(server.data_dir() / "skins" / "live" / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    // Waits for `done`, checking every 50 ms, for at most `limit`.
    template <class Done>
    static bool wait_until(Done done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    const fs::path dir = fs::temp_directory_path() / ("pelter-window-watch-" + std::to_string(getpid()));
    DevServer server = DevServer::start();
    Xvfb x;
};

TEST_F(WindowWatch, TheToggleWatchesTheFormsFolderUntilItIsClickedAgain) {
    RealWindow gui(x,
                   {"PATH=/usr/bin:/bin", "QVS_USER=" + server.user(), "QVS_PASSWORD=" + server.password(),
                    "XDG_STATE_HOME=" + (dir / "state").string()},
                   dir / "stderr.txt");
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    const auto first_deploy_seen = [&] { return on_server("index.html") == "first"; };
    // A busy machine gets a second and a third try, with the keys held longer.
    bool watching = false;
    for (int attempt = 1; attempt <= 3 && !watching; ++attempt) {
        replace_field_text(x, gui.window(), gui.widget("Skin name:").centre(), "live", attempt);
        replace_field_text(x, gui.window(), gui.widget("Source folder:").centre(), (dir / "source").string(), attempt);
        replace_field_text(x, gui.window(), gui.widget("Port:").centre(), std::to_string(server.port()), attempt);
        gui.click("Watch");
        watching = wait_until(first_deploy_seen, 5s);
    }
    ASSERT_TRUE(watching) << server.log_text() << gui.errors();

    write("index.html", "saved");
    EXPECT_TRUE(wait_until([&] { return on_server("index.html") == "saved"; })) << server.log_text();

    gui.click("Watch");
    EXPECT_TRUE(wait_until([&] { return server.log_text().find("closed by the client") != std::string::npos; }))
        << server.log_text();
    EXPECT_EQ(gui.close(), std::optional<int>(0)) << gui.errors();
}

}  // namespace
}  // namespace pelter::test
