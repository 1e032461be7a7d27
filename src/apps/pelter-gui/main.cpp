// pelter-gui: the quorl Pelter window. Takes no arguments and reads only
// QVS_USER and QVS_PASSWORD.
#include "apps/pelter-gui/state/app_state.hpp"
#include "config/process_secrets.hpp"
#include "apps/pelter-gui/window_loop.hpp"

#include <csignal>
#include <cstdio>
#include <utility>

int main() {
    // Before the password is read, and before SDL, OpenGL or D-Bus start any
    // thread: making the initial state takes QVS_PASSWORD out of the
    // environment, which may only change while nothing else reads it.
    if (auto guarded = pelter::keep_out_of_core_dumps(); !guarded) {
        std::fprintf(stderr, "Warning: %s\n", guarded.error().c_str());
    }
    pelter::PelterApp app = pelter::make_initial_app();
    // A server that closes its end must give write errors, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto run = pelter::run_window(std::move(app)); !run) {
        std::fprintf(stderr, "Error: %s\n", run.error().c_str());
        return 1;
    }
    return 0;
}
