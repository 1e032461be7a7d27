// The password stays inside pelter: taken out of the environment as soon as
// it is read, never handed to a helper program, and the running program can
// be neither dumped nor read by another process of the same user.
#include "support/dumpable.hpp"
#include "config/password_sources.hpp"
#include "config/process_secrets.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace pelter::test {
namespace {

using namespace std::chrono_literals;

bool has_entry(const std::vector<std::string>& entries, std::string_view prefix) {
    return std::ranges::any_of(entries, [&](const std::string& e) { return e.starts_with(prefix); });
}

TEST(PasswordSecrets, TheEnvironmentsPasswordIsTakenOutOfIt) {
    ::setenv("QVS_PASSWORD", "env-Secret-1", 1);
    std::optional<std::string> taken = take_environment_password();
    EXPECT_EQ(taken, "env-Secret-1");
    EXPECT_EQ(std::getenv("QVS_PASSWORD"), nullptr);
    const PasswordAsking not_asked{.prompt = [] { return std::expected<std::string, std::string>("prompted"); },
                                   .warn = [](std::string_view) {}};
    EXPECT_EQ(obtain_password(std::nullopt, taken, not_asked), "env-Secret-1");
    // Not valid UTF-8: not used, and taken out all the same.
    ::setenv("QVS_PASSWORD", "bad\xff", 1);
    EXPECT_EQ(take_environment_password(), std::nullopt);
    EXPECT_EQ(std::getenv("QVS_PASSWORD"), nullptr);
}

TEST(PasswordSecrets, HelperProgramsGetTheEnvironmentWithoutThePassword) {
    ::setenv("QVS_PASSWORD", "env-Secret-2", 1);
    ::setenv("QVS_PASSWORD_HINT", "kept", 1);  // only the exact name is left out
    const std::vector<std::string> entries = helper_environment();
    ::unsetenv("QVS_PASSWORD");
    ::unsetenv("QVS_PASSWORD_HINT");
    EXPECT_FALSE(has_entry(entries, "QVS_PASSWORD="));
    EXPECT_TRUE(has_entry(entries, "QVS_PASSWORD_HINT=kept"));
    EXPECT_TRUE(has_entry(entries, "PATH="));
}

TEST(PasswordSecrets, TheRunningProgramCannotBeDumped) {
    // A server that takes the opening and never answers: pelter waits, holding the password.
    ScriptedPeer peer([](std::size_t, const std::string&) { return PeerAnswer{}; });
    ASSERT_TRUE(peer.ok());
    const pid_t pid = spawn_unprivileged(
        {PELTER_BINARY, "--server", peer.host(), "--port", std::to_string(peer.port()), "skins"},
        {"PATH=/usr/bin:/bin", "QVS_PASSWORD=env-Secret-3", "ASAN_OPTIONS=detect_leaks=0"});
    for (int i = 0; i < 500 && peer.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(peer.requests().empty()) << "pelter did not connect";
    EXPECT_EQ(is_dumpable(pid), std::optional<bool>(false));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace pelter::test
