// pelter-gui: the quorl Pelter window. Answers --help and --version without
// opening anything, ignores every other argument, and reads QVS_SERVER,
// QVS_PORT, QVS_USER and QVS_PASSWORD, the targets files and its remembered form.
#include "apps/pelter-gui/state/app_state.hpp"
#include "config/process_secrets.hpp"
#include "apps/pelter-gui/window_loop.hpp"
#include "pelter_version.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <utility>

namespace {

constexpr char HELP_TEXT[] =
    "Usage: pelter-gui [--help | --version]\n"
    "\n"
    "Opens the quorl Pelter window: deploy a skin onto a QVS server, list its\n"
    "skins and files, and show or set the default skins. Other arguments are\n"
    "ignored.\n"
    "\n"
    "Keys: Ctrl+Enter deploys the changes, F5 lists the skins again, Ctrl+Q closes.\n"
    "\n"
    "Environment:\n"
    "  QVS_USER      the account the form starts with\n"
    "  QVS_PASSWORD  the password the form starts with\n"
    "\n"
    "The terminal program `pelter` does the same jobs without a display.\n";

// --help or --version anywhere among the arguments: the text to print.
const char* early_answer(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help") return HELP_TEXT;
        if (word == "--version") return "pelter-gui " PELTER_VERSION_TEXT "\n";
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything starts: these need no display, and no password is read.
    if (const char* answer = early_answer(argc, argv)) {
        std::fputs(answer, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Before the password is read, and before SDL, OpenGL or D-Bus start any
    // thread: making the initial state takes QVS_PASSWORD out of the
    // environment, which may only change while nothing else reads it.
    if (auto guarded = pelter::keep_out_of_core_dumps(); !guarded) {
        std::fprintf(stderr, "Warning: %s\n", guarded.error().c_str());
    }
    pelter::PelterApp app = pelter::make_initial_app();
    pelter::FormKeeper form_keeper = pelter::start_remembered_form(app);
    // A server that closes its end must give write errors, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto run = pelter::run_window(std::move(app), std::move(form_keeper)); !run) {
        std::fprintf(stderr, "Error: %s\n", run.error().c_str());
        return 1;
    }
    return 0;
}
