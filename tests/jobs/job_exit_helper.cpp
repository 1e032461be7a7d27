// Starts jobs the way the window does and returns from main while they run:
// a full deploy, stopped after WAIT_UPLOADS upload events, and a list-skins
// job against a listener that never answers.
//   job_exit_helper HOST PORT USER PASSWORD SOURCE_DIR WAIT_UPLOADS
#include "apps/pelter-gui/state/app_state.hpp"
#include "engine/events.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

namespace {

// A listening socket that is never accepted from: a job connects and then
// waits for an answer that does not come. Left open until the process ends.
std::string silent_listener_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return std::to_string(ntohs(address.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: job_exit_helper HOST PORT USER PASSWORD DIR WAIT_UPLOADS\n");
        return 2;
    }
    const int wait_uploads = std::stoi(argv[6]);
    pelter::PelterApp app;
    app.server = argv[1];
    app.port = argv[2];
    app.user = argv[3];
    app.password = argv[4];
    app.source_dir = argv[5];
    app.skin_name = "exit-test";

    pelter::PelterApp silent;
    silent.server = app.server;
    silent.port = silent_listener_port();
    silent.user = app.user;
    silent.password = app.password;
    pelter::start_list_skins_job(silent);
    pelter::start_load_defaults_job(silent);

    pelter::start_deploy_job(app, pelter::DeployKind::Full);
    if (!app.deploy_rx) return 3;
    int uploads = 0;
    while (uploads < wait_uploads) {
        auto event = app.deploy_rx->receive();
        if (!event) return 4;  // the job ended before the wanted number of uploads
        uploads += std::holds_alternative<pelter::DeployEvent::Uploading>(event->value);
    }
    std::printf("returning with jobs running\n");
    return 0;
}
