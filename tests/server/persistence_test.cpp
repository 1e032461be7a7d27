// The data directory survives a restart, including a hard kill.
#include "devserver.hpp"

#include "pelter/skins.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace pelter {
namespace {

namespace fs = std::filesystem;
using test::DevServer;
using test::DevServerOptions;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A data directory shared by two servers in turn, removed at the end.
struct SharedDataDir {
    SharedDataDir() {
        std::string pattern = (fs::temp_directory_path() / "qvs-persist-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = fs::path(pattern) / "data";
    }
    ~SharedDataDir() {
        std::error_code ignored;
        fs::remove_all(path.parent_path(), ignored);
    }
    DevServerOptions options(std::vector<std::string> domains = {}) const {
        DevServerOptions options;
        options.domains = std::move(domains);
        options.extra_args = {"--data", path.string()};  // the last --data wins
        return options;
    }
    fs::path path;
};

std::vector<fs::path> hidden_files(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with('.')) found.push_back(entry.path());
    return found;
}

TEST(DevServerPersistence, SkinsDefaultsAndDomainsSurviveARestart) {
    SharedDataDir data;
    ASSERT_FALSE(data.path.empty());
    {
        DevServer server = DevServer::start(data.options({"example.com"}));
        Session session = test::open_session(server);
        ASSERT_TRUE(create_skin(session, "Blue"));
        ASSERT_TRUE(store_skin_file(session, "Blue", "css/site.css", text_bytes("body {}")));
        ASSERT_TRUE(set_default_skin(session, std::nullopt, "Blue"));
        ASSERT_TRUE(set_default_skin(session, "example.com", "Blue"));
    }
    ASSERT_TRUE(fs::exists(data.path / "settings.txt"));
    EXPECT_TRUE(hidden_files(data.path).empty()) << "temporary files were left behind";

    DevServer server = DevServer::start(data.options({"example.org"}));
    auto defaults = load_defaults(server.host(), server.port(), server.user(), server.password());
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(*defaults, (DefaultSkins{"Blue", {"Blue"}, {{"example.com", "Blue"}, {"example.org", std::nullopt}}}));
    Session session = test::open_session(server);
    EXPECT_EQ(read_skin_file(session, "Blue", "css/site.css").value_or(Bytes{}), text_bytes("body {}"));
}

TEST(DevServerPersistence, StoredFilesSurviveAHardKill) {
    SharedDataDir data;
    ASSERT_FALSE(data.path.empty());
    {
        DevServer server = DevServer::start(data.options());
        Session session = test::open_session(server);
        ASSERT_TRUE(create_skin(session, "Blue"));
        ASSERT_TRUE(store_skin_file(session, "Blue", "index.html", text_bytes("stored")));
        ::kill(server.pid(), SIGKILL);
        server.stop();
    }
    DevServer server = DevServer::start(data.options());
    Session session = test::open_session(server);
    EXPECT_EQ(read_skin_file(session, "Blue", "index.html").value_or(Bytes{}), text_bytes("stored"));
}

TEST(DevServerPersistence, ACorruptSettingsFileStopsTheStart) {
    SharedDataDir data;
    fs::create_directories(data.path);
    {
        std::ofstream(data.path / "settings.txt") << "this is not a settings line\n";
    }
    EXPECT_THROW(DevServer::start(data.options()), std::runtime_error);
}

}  // namespace
}  // namespace pelter
