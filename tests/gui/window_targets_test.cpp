// The real window under Xvfb with a targets file and two development
// servers: choosing a target in the drop-down fills the form and the
// deploy reaches that target with the password from its source; two ticked
// targets deploy at once, one refusing a file, each row coloured by its
// outcome; and the form, the chosen target and the window's
// size are there again after a restart, with no password in the file.
#include "real_window.hpp"
#include "named_targets.hpp"
#include "support/temp_dir.hpp"

#include "apps/pelter-gui/ui/outcome_colours.hpp"
#include "apps/pelter-gui/ui/panels.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;

// A development server that refuses to store css/site.css.
DevServer refusing_server() {
    DevServerOptions options;
    options.extra_args = {"--fault", "refuse-file:css/site.css"};
    return DevServer::start(options);
}
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The pixels of `colour` (give or take the anti-aliasing) in a region of a screenshot.
long pixels_of(const Xvfb& x, const fs::path& shot, const std::string& crop, ImU32 colour) {
    const auto channel = [colour](int shift) { return std::to_string((colour >> shift) & 0xFF); };
    const std::string out = x.run(
        "convert '" + shot.string() + "' -crop " + crop + " +repage -fill black -fuzz 15% +opaque 'rgb(" +
        channel(IM_COL32_R_SHIFT) + "," + channel(IM_COL32_G_SHIFT) + "," + channel(IM_COL32_B_SHIFT) +
        ")' -fill white -opaque 'rgb(" + channel(IM_COL32_R_SHIFT) + "," + channel(IM_COL32_G_SHIFT) + "," +
        channel(IM_COL32_B_SHIFT) + ")' -format '%[fx:int(mean*w*h+0.5)]' info:");
    try {
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

class WindowTargets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        dir.write("skin/index.html", "<p>hello</p>");
        dir.write("skin/css/site.css", "p{}");
        const fs::path bravo_password = dir.write("bravo.password", bravo.password() + "\n");
        ::chmod(bravo_password.c_str(), 0600);
        targets_file = dir.write("config/pelter/targets.toml",
                                 "[targets.alpha]\nserver = \"127.0.0.1\"\nport = " + std::to_string(alpha.port()) +
                                     "\nuser = \"" + alpha.user() +
                                     "\"\npassword-env = \"ALPHA_PASSWORD\"\nskin = \"corporate\"\nfolder = \"" +
                                     (dir.path() / "skin").string() +
                                     "\"\n\n[targets.bravo]\nserver = \"127.0.0.1\"\n"
                                     "port = " +
                                     std::to_string(bravo.port()) + "\nuser = \"" + bravo.user() +
                                     "\"\npassword-file = \"" + bravo_password.string() + "\"\n");
        memory = dir.path() / "config" / "pelter" / "window.toml";
        // The headless layout chooses alpha too, which needs its password.
        ::setenv("ALPHA_PASSWORD", alpha.password().c_str(), 1);
    }

    // The window's environment: a QVS_SERVER and QVS_PASSWORD for another
    // server, which a chosen target must not take.
    std::vector<std::string> env() const {
        return {"PATH=/usr/bin:/bin",
                "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                "XDG_STATE_HOME=" + (dir.path() / "state").string(),
                "QVS_SERVER=192.0.2.1",
                "QVS_PASSWORD=not-for-these-servers",
                "ALPHA_PASSWORD=" + alpha.password()};
    }

    // A headless window in the state the real one is in, for where things are drawn.
    void lay_out(HeadlessUi& ui, PelterApp& app) const {
        app.targets = read_window_targets(named_file(targets_file), {}, std::nullopt);
        for (int i = 0; i < 3; ++i) ui.frame(app);
    }

    Xvfb x;
    const TempDir dir;
    fs::path targets_file;
    fs::path memory;
    DevServer alpha = DevServer::start();
    DevServer bravo = refusing_server();
};

TEST_F(WindowTargets, ChosenTargetDeploysSeveralTargetsDeployAndTheFormIsRememberedAcrossARestart) {
    const std::string login = " login user=" + alpha.user() + " ok";
    {
        RealWindow window(x, env(), artefact_dir() / "window-targets-stderr.txt");
        ASSERT_FALSE(window.window().empty()) << "no window: " << window.errors();
        // Taller than the default, so that both targets' rows fit below the form.
        x.run("xdotool windowsize --sync " + window.window() + " 600 1000");
        std::this_thread::sleep_for(500ms);
        HeadlessUi ui{ImVec2(600.0f, 1000.0f)};
        PelterApp app;
        lay_out(ui, app);

        // The drop-down, then "alpha" in its list, where the headless window draws them.
        const ImVec2 selector = ui.widget(ui::TARGET_SELECTOR).centre();
        ui.click(app, ui::TARGET_SELECTOR);
        ui.frame(app);  // a popup takes its place in the frame after it appears
        ui.frame(app);
        const ImVec2 alpha_choice = ui.widget("alpha").centre();
        ui.click(app, "alpha");
        x.run("xdotool windowfocus --sync " + window.window());
        for (const ImVec2 at : {selector, alpha_choice}) {
            window.move_to(at);
            std::this_thread::sleep_for(200ms);
            x.run("xdotool click 1");
            std::this_thread::sleep_for(300ms);
        }
        window.click("Deploy all");
        // The form now holds alpha's server, account and folder, and alpha's password from its variable.
        EXPECT_TRUE(wait_until([&] { return fs::exists(alpha.data_dir() / "skins/corporate/css/site.css"); }))
            << alpha.log_text();
        EXPECT_EQ(count_of(bravo.log_text(), " login user="), 0u);
        window.screenshot(artefact_dir() / "window-targets-chosen.png");

        // The status line the deploy left under the buttons, headlessly too.
        app.status = "success";
        app.outcome = DeployOutcome::Success;
        ui.frame(app);
        std::this_thread::sleep_for(500ms);

        // Both ticked in the several-targets section, then deployed at once.
        for (const char* step : {ui::TARGETS_SECTION, "alpha", "bravo"}) {
            window.move_to(ui.widget(step).centre());
            x.run("xdotool click 1");
            ui.click(app, step);
            ui.frame(app);
            std::this_thread::sleep_for(300ms);
        }
        const std::size_t alpha_logins = count_of(alpha.log_text(), login);
        window.move_to(ui.widget(ui::DEPLOY_TICKED).centre());
        x.run("xdotool click 1");
        EXPECT_TRUE(wait_until([&] {
            return count_of(alpha.log_text(), login) > alpha_logins &&
                   fs::exists(bravo.data_dir() / "skins/corporate/index.html");
        })) << alpha.log_text()
            << bravo.log_text();
        EXPECT_FALSE(fs::exists(bravo.data_dir() / "skins/corporate/css/site.css"));

        // The rows and the status line as they end, laid out headlessly.
        app.target_deploys.rows[0].total = app.target_deploys.rows[1].total = 2;
        app.target_deploys.rows[0].stored = 2;
        app.target_deploys.rows[1].stored = 1;
        app.target_deploys.rows[0].result = "success";
        app.target_deploys.rows[0].outcome = DeployOutcome::Success;
        app.target_deploys.rows[1].result = "completed with 1 errors";
        app.target_deploys.rows[1].outcome = DeployOutcome::CompletedWithErrors;
        app.target_deploys.status = "mixed: 1 succeeded, 1 completed with errors";
        app.target_deploys.outcome = DeployOutcome::CompletedWithErrors;
        ui.frame(app);
        ui.frame(app);
        const fs::path shot = artefact_dir() / "window-targets-two.png";
        const auto coloured = [&](const char* widget, ImU32 colour) {
            return pixels_of(x, shot, window.region(ui.widget(widget).min, ui.widget(widget).max), colour) > 20;
        };
        const bool rows_shown = wait_until([&] {
            window.screenshot(shot);
            return coloured("target row alpha", ui::SUCCESS_COLOUR) &&
                   coloured("target row bravo", ui::WARNING_COLOUR) &&
                   !coloured("target row alpha", ui::WARNING_COLOUR);
        });
        // (The summed status below them is scrolled out of this view; the
        // headless tests read it.)
        EXPECT_TRUE(rows_shown) << "alpha's row green, bravo's amber: see " << shot;

        x.run("xdotool windowsize --sync " + window.window() + " 640 760");
        std::this_thread::sleep_for(500ms);
        window.move_to(ImVec2(10.0f, 10.0f));  // a frame after the resize
        std::this_thread::sleep_for(300ms);
        const std::optional<int> status = window.close();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << window.errors();
    }

    // The file keeps the form, the target and the size, and no password.
    const std::string kept = read_file(memory);
    const RememberedForm form = parse_remembered_form(kept);
    EXPECT_EQ(form.target, "alpha") << kept;
    EXPECT_EQ(form.skin, "corporate") << kept;
    EXPECT_EQ(form.port, alpha.port()) << kept;
    EXPECT_EQ(form.window, (WindowSize{640, 760})) << kept;
    EXPECT_EQ(form.sections.at("targets"), true) << kept;
    for (const std::string& secret : {alpha.password(), bravo.password(), std::string("not-for-these-servers")})
        EXPECT_EQ(kept.find(secret), std::string::npos) << "a password is in the file: " << kept;
    struct stat status {};
    ASSERT_EQ(::stat(memory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u) << "readable by its owner only";

    // Started again: the remembered size, and a deploy with no typing reaches alpha again.
    RealWindow again(x, env(), artefact_dir() / "window-targets-again-stderr.txt");
    ASSERT_FALSE(again.window().empty()) << "no window: " << again.errors();
    const std::string geometry = x.run("xdotool getwindowgeometry " + again.window());
    EXPECT_NE(geometry.find("Geometry: 640x760"), std::string::npos) << geometry;
    const std::size_t alpha_logins = count_of(alpha.log_text(), login);
    const auto reached_alpha = [&] { return count_of(alpha.log_text(), login) > alpha_logins; };
    // A window still busy with its first frames on a busy machine lets a
    // click go by; a second and a third try come later (a click while the
    // deploy runs finds the button disabled).
    bool deployed = false;
    for (int attempt = 1; attempt <= 3 && !deployed; ++attempt) {
        again.click("Deploy all");
        deployed = wait_until(reached_alpha, std::chrono::seconds(5 * attempt));
    }
    EXPECT_TRUE(deployed) << alpha.log_text();
    again.screenshot(artefact_dir() / "window-targets-restarted.png");
    const std::optional<int> closed = again.close();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, 0) << again.errors();
}

}  // namespace
}  // namespace pelter::test
