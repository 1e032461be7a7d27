// pelter-gui: the quorl Pelter window. Takes no arguments and reads only
// QVS_USER and QVS_PASSWORD.
#include "window_loop.hpp"

#include <csignal>
#include <cstdio>

int main() {
    // A server that closes its end must give write errors, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto run = pelter::run_window(); !run) {
        std::fprintf(stderr, "Error: %s\n", run.error().c_str());
        return 1;
    }
    return 0;
}
