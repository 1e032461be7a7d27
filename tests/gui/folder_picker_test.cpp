// The folder picker against a fake portal on a private session bus, and its
// fallbacks, stub zenity and kdialog programs found on PATH (which must not
// inherit the password).
#include "apps/pelter-gui/ui/folder_picker.hpp"
#include "x_display.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stop_token>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;

// UTF-8 for U+FFFD, the replacement character expected wherever a picked path holds a byte that is
// not valid UTF-8.
const std::string FFFD = "\xEF\xBF\xBD";

// A child process whose standard output is read line by line.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;

    // Forks, makes the pipe the child's standard output and keeps the read end here. execv does
    // not search PATH, so argv[0] must be a full path.
    static Child spawn(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        Child child;
        child.pid = fork();
        if (child.pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execv needs a null pointer as the end mark. The other pointers lead into argv's own
            // strings, which stay alive through the call.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
            // from the test process, which exit would run and flush a second time.
            _exit(127);
        }
        // While this copy of the write end stayed open, fgets would never see the end of the
        // output after the child exits.
        close(fds[1]);
        child.out = fdopen(fds[0], "r");
        return child;
    }

    // Blocks until a whole line or the end of output. A blank line, the end of output and a child
    // never started all give an empty string.
    std::string line() {
        char buffer[4096];
        if (out == nullptr || fgets(buffer, sizeof buffer, out) == nullptr) return {};
        std::string text = buffer;
        if (text.ends_with('\n')) text.pop_back();
        return text;
    }

    // Can be called again without effect, since pid and out are reset; TearDown relies on that
    // after a test has stopped the portal itself.
    void stop() {
        // The guard matters: kill with a pid of -1 would signal every process the user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child and returns only once it is gone, so a following spawn does not
            // overlap with it.
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out != nullptr) fclose(out);
        out = nullptr;
    }
};

class FolderPicker : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // directories.
        dir = fs::temp_directory_path() / ("pelter-picker-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        // With --nofork the daemon stays our direct child, which stop() can signal and wait for;
        // --print-address=1 writes the address to standard output, where line() reads it.
        bus = Child::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                            "--address=unix:path=" + (dir / "bus").string()});
        // Blocks until the daemon has printed its address. If it could not start, its end of the
        // pipe closes and the address is empty.
        const std::string address = bus.line();
        ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Only the test's own bin directory is left on PATH, so an installed zenity or kdialog is
        // not found. Stub scripts must therefore call other programs by full path.
        setenv("PATH", (dir / "bin").string().c_str(), 1);
    }

    void TearDown() override {
        // The portal goes before the bus it is connected to.
        portal.stop();
        bus.stop();
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }

    // The tests use response 0 with a uri for a pick, 1 for cancel, 2 for another ending, -1 for a
    // dialog that never answers and -2 for an OpenFile call that fails.
    void start_portal(int response, const std::string& uri = "") {
        portal = Child::spawn(
            {"/usr/bin/python3", PELTER_FAKE_PORTAL, (dir / "calls").string(), std::to_string(response), uri});
        // Waits for the script's own word that it is up; a pick made earlier could find no portal
        // on the bus.
        ASSERT_EQ(portal.line(), "ready");
    }

    // Reads the whole record anew each time, so it can be polled. It is empty while the portal has
    // not written the file.
    std::string calls() const {
        std::ifstream in(dir / "calls");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A dialog program on PATH that records its arguments, prints out and
    // exits with status.
    void stub(const std::string& name, const std::string& out, int status) {
        const fs::path path = dir / "bin" / name;
        std::ofstream script(path);
        // "$*" joins the arguments with spaces, and >> adds one line for each run.
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir / (name + ".args")).string() << "'\n"
               << "printf '" << out << "'\nexit " << status << "\n";
        // Closed so that the whole script is written out before anything runs it.
        script.close();
        fs::permissions(path, fs::perms::owner_all);
    }

    // Gives the arguments of the first run only, and an empty string if the program was never run.
    std::string stub_args(const std::string& name) const {
        std::ifstream in(dir / (name + ".args"));
        std::string line;
        std::getline(in, line);
        return line;
    }

    fs::path dir;
    Child bus;
    Child portal;
    std::string old_path;
};

TEST_F(FolderPicker, PortalPickGivesTheDecodedPath) {
    // %20 is a space and %C3%A9 is one valid two-byte character, but %FF decodes to a lone byte
    // that is not UTF-8 and must become U+FFFD.
    start_portal(0, "file:///home/ana/My%20Skins/caf%C3%A9%FF");
    const auto picked = ui::pick_folder_portal();
    ASSERT_TRUE(picked.has_value()) << picked.error().text;
    // Two layers: the outer value says the portal answered, the inner one that a folder was
    // chosen.
    ASSERT_TRUE(picked->has_value());
    EXPECT_EQ(**picked, "/home/ana/My Skins/caf\xC3\xA9" + FFFD);
    // A directory chooser with an empty title and no start folder.
    const std::string call = calls();
    // The first empty string is the portal call's parent window, the second the title.
    EXPECT_NE(call.find("('', '', {"), std::string::npos) << call;
    EXPECT_NE(call.find("'directory': True"), std::string::npos) << call;
    EXPECT_EQ(call.find("current_folder"), std::string::npos) << call;
}

TEST_F(FolderPicker, PortalCancelPicksNothingAndTriesNoFallback) {
    start_portal(1);
    // This stub would answer with success, so its missing argument record shows that a cancel ends
    // the search.
    stub("zenity", "/should/not/be/used", 0);
    const auto direct = ui::pick_folder_portal();
    ASSERT_TRUE(direct.has_value()) << direct.error().text;
    EXPECT_EQ(*direct, std::nullopt);
    // A result holding an error does not compare equal to std::nullopt, so this rules out a
    // failure as well.
    EXPECT_EQ(ui::pick_folder(), std::nullopt);
    EXPECT_EQ(stub_args("zenity"), "");
}

TEST_F(FolderPicker, WithoutPortalZenityIsAskedForADirectory) {
    stub("zenity", "/srv/sk\\377ins\\n", 0);
    stub("kdialog", "/not/this", 0);
    EXPECT_FALSE(ui::pick_folder_portal().has_value()) << "no portal on this bus";
    // The byte 0xFF is replaced and the newline that ends the program's output is dropped.
    EXPECT_EQ(ui::pick_folder(), "/srv/sk" + FFFD + "ins");
    EXPECT_EQ(stub_args("zenity"), "--file-selection --directory");
    EXPECT_EQ(stub_args("kdialog"), "");
}

TEST_F(FolderPicker, ZenityCancelChangesNothing) {
    // Exit status 1 without output counts as a cancel, not as an error to report.
    stub("zenity", "", 1);
    EXPECT_EQ(ui::pick_folder(), std::nullopt);
}

TEST_F(FolderPicker, WithoutZenityKdialogIsUsed) {
    stub("kdialog", "/home/ana/kde\\n", 0);
    EXPECT_EQ(ui::pick_folder(), "/home/ana/kde");
    EXPECT_EQ(stub_args("kdialog"), "--getexistingdirectory");
}

// "Save as...": the portal's SaveFile with the suggested name, else zenity's
// and kdialog's save dialogs; the window asks itself before replacing.
TEST_F(FolderPicker, SaveDialogsAskForAFileUnderTheSuggestedName) {
    start_portal(0, "file:///home/ana/saved%20logo.png");
    const auto picked = ui::pick_save_path_portal("logo.png");
    ASSERT_TRUE(picked.has_value()) << picked.error().text;
    EXPECT_EQ(*picked, std::optional<std::string>("/home/ana/saved logo.png"));
    const std::string call = calls();
    EXPECT_TRUE(call.starts_with("SaveFile ('', '', {")) << call;
    EXPECT_NE(call.find("'current_name': 'logo.png'"), std::string::npos) << call;
    EXPECT_EQ(call.find("directory"), std::string::npos) << call;
}

TEST_F(FolderPicker, WithoutPortalTheSaveDialogsOfZenityThenKdialog) {
    // The order of steps matters: first no program at all, then kdialog alone, then zenity beside
    // it. With zenity in place first, kdialog would not be reached.
    EXPECT_EQ(ui::pick_save_path("logo.png"), std::unexpected(std::string(ui::NO_FILE_PICKER)));
    stub("kdialog", "/home/ana/kde.png\\n", 0);
    EXPECT_EQ(ui::pick_save_path("logo.png"), "/home/ana/kde.png");
    EXPECT_EQ(stub_args("kdialog"), "--getsavefilename logo.png");
    stub("zenity", "/srv/z.png\\n", 0);
    EXPECT_EQ(ui::pick_save_path("a b.png"), "/srv/z.png");
    // The stub records arguments joined by spaces, so the space in the name appears without
    // quotes.
    EXPECT_EQ(stub_args("zenity"), "--file-selection --save --filename=a b.png");
}

TEST_F(FolderPicker, DialogsStartWithoutThePassword) {
    setenv("QVS_PASSWORD", "picker-Secret-7", 1);
    // A harmless variable next to the password: finding it in the output proves that the
    // environment was really captured and passed on.
    setenv("PELTER_PICKER_CANARY", "kept", 1);
    const fs::path seen = dir / "zenity.env";
    const fs::path program = dir / "bin" / "zenity";
    // The temporary stream closes at the end of this statement, before the script is made
    // executable and run.
    std::ofstream(program) << "#!/bin/sh\n/usr/bin/env > '" << seen.string() << "'\nprintf '/srv/skins\\n'\n";
    fs::permissions(program, fs::perms::owner_all);
    const auto picked = ui::pick_folder_command({"zenity", "--file-selection", "--directory"});
    // Both variables are removed before the first ASSERT can leave the test, so they do not leak
    // into later ones.
    unsetenv("QVS_PASSWORD");
    unsetenv("PELTER_PICKER_CANARY");
    ASSERT_TRUE(picked.has_value()) << picked.error().text;
    EXPECT_EQ(*picked, "/srv/skins");
    std::ifstream in(seen);
    const std::string environment{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The rest of the environment is handed on; the password is not.
    EXPECT_NE(environment.find("PELTER_PICKER_CANARY=kept\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("QVS_PASSWORD"), std::string::npos) << environment;
    // Looking for the value as well as the name also catches it being passed under another
    // variable.
    EXPECT_EQ(environment.find("picker-Secret-7"), std::string::npos) << environment;
}

TEST_F(FolderPicker, NothingReachableSaysWhatToInstall) {
    // Points at a socket that does not exist, in place of the bus SetUp started.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    const auto from_portal = ui::pick_folder_portal();
    ASSERT_FALSE(from_portal.has_value());
    // missing sets a picker that is not there apart from one that failed. Here nothing is there,
    // so pick_folder gives the install hint; the next test gets the portal's failure instead.
    EXPECT_TRUE(from_portal.error().missing) << from_portal.error().text;
    const auto zenity = ui::pick_folder_command({"zenity", "--file-selection", "--directory"});
    ASSERT_FALSE(zenity.has_value());
    EXPECT_TRUE(zenity.error().missing) << zenity.error().text;
    const auto picked = ui::pick_folder();
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error(), ui::NO_FOLDER_PICKER);
}

TEST_F(FolderPicker, AFailingPortalIsToldWhenNoFallbackAnswers) {
    start_portal(2);  // the dialog "ended in some other way"
    const auto picked = ui::pick_folder();
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error(), "folder picker failed: portal: the dialog ended with response 2");

    // stop() waits for the old process to end, so two fake portals are never on the bus together.
    portal.stop();
    start_portal(-2);  // OpenFile itself fails
    const auto refused = ui::pick_folder();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("folder picker failed: portal: org.freedesktop.DBus.Error.Failed"))
        << refused.error();
    // A fallback that answers is taken instead.
    stub("zenity", "/srv/fallback\\n", 0);
    EXPECT_EQ(ui::pick_folder(), "/srv/fallback");
}

// Runs picker on a thread, waits until ready() holds, stops it and gives its
// answer; the stop must end it well within a second.
template <class Picker, class Ready>
auto stopped_pick(Picker picker, Ready ready) {
    // The promise's type comes from the picker's return type. It is declared before the thread, so
    // on return the thread is joined while the promise still exists.
    std::promise<decltype(picker(std::stop_token()))> answer;
    auto future = answer.get_future();
    std::jthread thread([&](std::stop_token stop) { answer.set_value(picker(stop)); });
    // Polls up to 500 times at 20 ms, about ten seconds, and ends early once ready() holds.
    for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The stop
    // below is then requested in either case.
    EXPECT_TRUE(ready()) << "the dialog did not open";
    thread.request_stop();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the stop did not end the pick";
    return future.get();
}

TEST_F(FolderPicker, StopTakesAnOpenPortalDialogDown) {
    start_portal(-1);  // never answers by itself
    // The dialog counts as open once the fake portal has recorded the call with its options.
    const auto picked = stopped_pick([](std::stop_token stop) { return ui::pick_folder_portal(stop); },
                                     [&] { return calls().find("'directory'") != std::string::npos; });
    ASSERT_TRUE(picked.has_value()) << picked.error().text;
    EXPECT_EQ(*picked, std::nullopt);
    // The pick may return before the portal has recorded the Close call, so the record is polled
    // for up to 100 times 20 ms, two seconds.
    for (int i = 0; i < 100 && calls().find("Close ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(calls().find("Close /org/freedesktop/portal/desktop/request/"), std::string::npos) << calls();
}

TEST_F(FolderPicker, StopEndsADialogProgramAndWhatItStarted) {
    const fs::path pids = dir / "zenity.pids";
    const fs::path program = dir / "bin" / "zenity";
    // The script records its own pid ($$) and that of its sleep ($!), then waits like an open
    // dialog. Writing to a .new file and renaming it means that ready(), which tests only for
    // existence, never sees a half-written file.
    std::ofstream(program) << "#!/bin/sh\n/bin/sleep 60 &\necho $$ $! > '" << pids.string() << ".new'\n"
                           << "/bin/mv '" << pids.string() << ".new' '" << pids.string() << "'\nwait\n";
    fs::permissions(program, fs::perms::owner_all);
    const auto picked = stopped_pick(
        [](std::stop_token stop) {
            return ui::pick_folder_command({"zenity", "--file-selection", "--directory"}, stop);
        },
        [&] { return fs::exists(pids); });
    ASSERT_TRUE(picked.has_value()) << picked.error().text;
    EXPECT_EQ(*picked, std::nullopt);
    pid_t shell = 0;
    pid_t sleeper = 0;
    std::ifstream(pids) >> shell >> sleeper;
    // The pids stay 0 if the file could not be read, and that must not pass for two ended
    // processes.
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // The sleep is the script's child, not ours, so it cannot be waited for directly; it gets up
    // to two seconds to disappear.
    for (int i = 0; i < 100 && alive(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(shell));
    EXPECT_FALSE(alive(sleeper)) << "the dialog's own child was left running";
}

}  // namespace
}  // namespace pelter::test
