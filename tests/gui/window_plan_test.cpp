// The plan view of the real window under Xvfb against a real development
// server, in one run of the program: Preview draws the plan of a folder
// against a skin the server has from elsewhere; Deploy all asks before it
// goes into that skin, Cancel stores nothing and Continue deploys; Deploy
// changes then sends only the changed file, without asking again, through
// the record the terminal's deploy --changed reads; Verify lists the file
// changed on the server.
#include "apps/pelter-gui/ui/panels.hpp"
#include "obfuscate.hpp"
#include "real_window.hpp"
#include "stored_words.hpp"

#include "cli/pelter_against.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Waits for `done`, checking every 50 ms, for at most `limit`.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class WindowPlan : public ::testing::Test {
protected:
    void SetUp() override {
        // The skin the server has, from another folder than the one deployed.
        write_file(dir / "theirs" / "index.html", "their index");
        write_file(dir / "theirs" / "old.css", "old");
        write_file(source / "index.html", "my index");
        write_file(source / "style.css", "body{}");
        write_file(source / "app.js", "one()");
        DevServerOptions options;
        options.import_skins = {{"big", dir / "theirs"}};
        server.emplace(DevServer::start(options));
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    }

    fs::path on_server(const std::string& name) const { return server->data_dir() / "skins" / "big" / name; }

    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin", "QVS_USER=" + server->user(), "QVS_PASSWORD=" + server->password(),
                "XDG_STATE_HOME=" + state.string()};
    }

    // Types the form and clicks Preview until the plan has listed the skin's files.
    bool preview(const RealWindow& gui) const {
        const std::string command = reveal(CMD_LIST_SKIN_FILES);
        const std::string listed_files = command.substr(0, command.find(' '));
        bool listed = false;
        for (int attempt = 1; attempt <= 3 && !listed; ++attempt) {
            replace_field_text(x, gui.window(), gui.widget("Skin name:").centre(), "big", attempt);
            replace_field_text(x, gui.window(), gui.widget("Source folder:").centre(), source.string(), attempt);
            replace_field_text(x, gui.window(), gui.widget("Port:").centre(), std::to_string(server->port()), attempt);
            gui.click(ui::PREVIEW_BUTTON);
            listed = wait_until([&] { return server->log_text().find(listed_files) != std::string::npos; }, 5s);
        }
        return listed;
    }

    // Where the question's widget `label` is, drawn for the state the window is in.
    static ui::WidgetInfo question_widget(const std::string& question, std::string_view label) {
        HeadlessUi layout;
        PelterApp shown;
        shown.plan_view.asked_deploy = HeldDeploy{};
        shown.plan_view.question = question;
        for (int i = 0; i < 3; ++i) layout.frame(shown);
        return layout.widget(label);
    }

    // Clicks the log's Copy, where it is drawn for `shown`, until the X
    // clipboard holds `wanted` (or the time is up); what it holds.
    std::string copied_log(const RealWindow& gui, PelterApp& shown, const std::string& wanted) const {
        HeadlessUi layout;
        for (int i = 0; i < 3; ++i) layout.frame(shown);
        const ImVec2 copy = layout.widget(ui::COPY_LOG).centre();
        std::string copied;
        for (int i = 0; i < 50 && copied.find(wanted) == std::string::npos; ++i) {
            click_at(x, gui.window(), copy);
            std::this_thread::sleep_for(100ms);
            copied = x.run("timeout 5 xclip -o -selection clipboard");
        }
        return copied;
    }

    const TempDir scratch_;
    const fs::path dir = scratch_.path();
    const fs::path source = dir / "mine";
    const fs::path state = dir / "state";
    std::optional<DevServer> server;
    Xvfb x;
};

TEST_F(WindowPlan, PreviewAskBeforeAnExistingSkinDeployChangesAndVerify) {
    RealWindow gui(x, environment(), dir / "stderr.txt");
    ASSERT_FALSE(gui.window().empty()) << "no window titled quorl Pelter: " << gui.errors();
    const fs::path before = dir / "before.png";
    gui.screenshot(before);
    ASSERT_TRUE(preview(gui)) << server->log_text() << gui.errors();

    // The plan's table is drawn where the headless frames draw it.
    PelterApp planned;
    PlanResult one_file;
    one_file.plan.files.push_back({"a", PlanKind::New, "not on the server", 1, true, 0, false});
    planned.plan_view.table = plan_table(one_file, "big", source.string());
    HeadlessUi layout;
    for (int i = 0; i < 3; ++i) layout.frame(planned);
    EXPECT_TRUE(gui.wait_for_region(before, artefact_dir() / "window-plan-preview.png",
                                    gui.region(layout.widget("all: 1").min, layout.widget("all: 1").max)))
        << "no plan drawn";

    // Deploy all into the skin from elsewhere asks first; Cancel stores nothing.
    const std::string question = "Deploy into the existing skin 'big': 1 file overwritten, 2 new. Continue?";
    gui.click(ui::DEPLOY_ALL);
    const ui::WidgetInfo cancel = question_widget(question, ui::CANCEL_DEPLOY);
    EXPECT_TRUE(
        gui.wait_for_region(before, artefact_dir() / "window-plan-question.png", gui.region(cancel.min, cancel.max)))
        << "no question drawn";
    click_at(x, gui.window(), cancel.centre());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_text(on_server("index.html")), "their index");
    EXPECT_FALSE(fs::exists(on_server("app.js")));

    // Asked again, Continue deploys.
    gui.click(ui::DEPLOY_ALL);
    const ui::WidgetInfo go_on = question_widget(question, ui::CONTINUE_DEPLOY);
    EXPECT_TRUE(gui.wait_for_region(before, dir / "asked-again.png", gui.region(go_on.min, go_on.max)));
    click_at(x, gui.window(), go_on.centre());
    EXPECT_TRUE(wait_until([&] { return read_text(on_server("app.js")) == "one()"; })) << server->log_text();
    EXPECT_EQ(read_text(on_server("index.html")), "my index");

    // One file changed here and one of the same size changed on the server:
    // Deploy changes, not asking again, sends the first only.
    write_file(source / "app.js", "two(); three()");
    write_file(on_server("style.css"), "BODY{}");
    gui.click(ui::DEPLOY_CHANGES);
    EXPECT_TRUE(wait_until([&] { return read_text(on_server("app.js")) == "two(); three()"; })) << server->log_text();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_text(on_server("style.css")), "BODY{}") << "an unchanged file was sent";

    // The terminal's deploy --changed reads the same record: nothing to send.
    const ProcessResult terminal = pelter_against(*server, {"deploy", "--changed", "big", source.string()},
                                                  {{"XDG_STATE_HOME", state.string()}});
    EXPECT_NE(terminal.out.find("0 uploaded, 3 unchanged skipped"), std::string::npos) << terminal.out << terminal.err;

    // Verify lists the file changed on the server, and the one only there.
    gui.click(ui::VERIFY_BUTTON);
    PelterApp shown;
    shown.status = "success";
    shown.outcome = DeployOutcome::Success;
    VerifyReport report{.skin = "big", .dir = source.string()};
    report.problems = {{.kind = VerifyProblem::Kind::Differs, .name = "style.css"},
                       {.kind = VerifyProblem::Kind::ServerOnly, .name = "old.css"}};
    shown.plan_view.table = verify_table(report);
    shown.log = {"line"};
    const std::string copied = copied_log(gui, shown, "Verify: 'big'");
    EXPECT_NE(copied.find("DIFFER style.css: first difference at byte 0"), std::string::npos) << copied;
    EXPECT_NE(copied.find("SERVER-ONLY old.css: not in the folder"), std::string::npos) << copied;
    EXPECT_NE(copied.find("Verify: 'big' against " + source.string() +
                          ": 2/3 files match, 1 differ, 0 missing, 1 server-only, 0 failed"),
              std::string::npos)
        << copied;
    gui.screenshot(artefact_dir() / "window-plan-verify.png");
    EXPECT_EQ(gui.close(), std::optional<int>(0)) << gui.errors();
}

}  // namespace
}  // namespace pelter::test
