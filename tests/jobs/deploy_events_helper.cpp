// Runs one full deploy job and prints its events, one a line. With
// --as-nobody it first gives up root, so that file permissions apply.
//   deploy_events_helper [--as-nobody] HOST PORT USER PASSWORD SKIN SOURCE_DIR
#include "job_test_support.hpp"
#include "config/port.hpp"
#include "engine/deploy_job.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool become_nobody() {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return false;
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0 &&
           ::geteuid() == nobody->pw_uid;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--as-nobody") {
        if (!become_nobody()) {
            std::fprintf(stderr, "cannot switch to the user nobody\n");
            return 2;
        }
        args.erase(args.begin());
    }
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: deploy_events_helper [--as-nobody] HOST PORT USER PASSWORD SKIN DIR\n");
        return 2;
    }
    const auto port = pelter::parse_port(args[1]);
    if (!port) return 2;
    pelter::JobRequest settings{
        .skin_name = args[4],
        .source_dir = args[5],
        .server = args[0],
        .user = args[2],
        .password = args[3],
        .port = *port,
    };
    const pelter::EventSink<pelter::DeployEvent> print(
        [](pelter::DeployEvent event) { std::printf("%s\n", pelter::test::describe(event).c_str()); });
    pelter::run_deploy({std::move(settings), pelter::DeployKind::Full}, print);
    return 0;
}
