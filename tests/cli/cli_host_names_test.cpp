// pelter given the server by host name: a name the machine resolves to its
// IPv6 loopback only, in a hosts file of the test's own. The file is put in
// place for pelter alone, in a mount namespace of its own; where the machine
// allows none, the test is skipped.
#include "support/devserver.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

constexpr const char* UNSHARE = "/usr/bin/unshare";
const std::string V6_ONLY_NAME = "v6only.pelter.test";

bool ipv6_loopback_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

class PelterWithPrivateHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
        if (!fs::exists(UNSHARE)) GTEST_SKIP() << "no unshare";
        hosts_ = fs::temp_directory_path() / ("pelter-hosts-" + std::to_string(::getpid()));
        std::ofstream(hosts_) << "::1 " << V6_ONLY_NAME << "\n";
        const ProcessResult probe = in_namespace({"/usr/bin/getent", "ahosts", V6_ONLY_NAME}, {});
        if (probe.status != 0 || probe.out.find("::1") == std::string::npos)
            GTEST_SKIP() << "no private hosts file here: " << probe.err;
    }
    void TearDown() override {
        if (!hosts_.empty()) fs::remove(hosts_);
    }

    // `argv` run with the test's hosts file in place of /etc/hosts.
    ProcessResult in_namespace(std::vector<std::string> argv, const Environment& env) const {
        std::vector<std::string> full = {UNSHARE,        "--mount", "--",
                                         "/bin/sh",      "-c",      "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                         hosts_.string()};
        full.insert(full.end(), argv.begin(), argv.end());
        return run_command(full, env);
    }

    ProcessResult skins_by_name(const DevServer& server, std::uint16_t port) const {
        return in_namespace(
            {PELTER_BINARY, "--server", V6_ONLY_NAME, "--port", std::to_string(port), "--user", server.user(), "skins"},
            {{"QVS_PASSWORD", server.password()}});
    }

    fs::path hosts_;
};

TEST_F(PelterWithPrivateHosts, NameWithOnlyAnIpv6AddressIsReached) {
    DevServerOptions options;
    options.extra_args = {"--listen", "[::1]:0"};  // the later --listen wins
    DevServer server = DevServer::start(options);
    const ProcessResult run = skins_by_name(server, server.port());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "Listing skins...\n0 skins\n");

    const std::uint16_t port = server.port();
    server.stop();
    const ProcessResult refused = skins_by_name(server, port);
    EXPECT_EQ(refused.status, 1);
    const std::string shown = std::to_string(port);
    EXPECT_EQ(refused.err, "Listing skins...\nerror: connect " + V6_ONLY_NAME + ":" + shown + ": [::1]:" + shown +
                               ": Connection refused (os error 111)\n");
}

}  // namespace
}  // namespace pelter::test
