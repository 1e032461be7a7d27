// The data directory survives a restart, including a hard kill.
#include "support/devserver.hpp"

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

// Runs servers one after another on the same data directory and checks, over a client session and
// on disk, what the second run makes of what the first left. The first three tests start a server
// in an inner block, change skins through a session, and let the block end before a second server
// opens the directory. The last two write settings.txt by hand and expect the start to throw.
// SharedDataDir is declared ahead of the servers in a test, so the directory is removed after they
// are gone.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A data directory shared by two servers in turn, removed at the end.
struct SharedDataDir {
    // mkdtemp fills in the X characters in place, hence the writable string. If it fails, path
    // stays empty. The "data" folder below the new directory is not made here, so a test that puts
    // files there before a start has to create it.
    SharedDataDir() {
        std::string pattern = (fs::temp_directory_path() / "qvs-persist-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = fs::path(pattern) / "data";
    }
    // Removes the parent, which is the directory mkdtemp made, and not just "data" inside it. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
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

// Finds names with a leading dot at any depth, folders included. The iterator throws when root
// does not exist, so a caller checks that first.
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
    // The one file stored above has no dot in front of its name, so any hidden entry must be the
    // server's own.
    EXPECT_TRUE(hidden_files(data.path).empty()) << "temporary files were left behind";

    DevServer server = DevServer::start(data.options({"example.org"}));
    auto defaults = load_defaults(server.host(), server.port(), server.user(), server.password());
    ASSERT_TRUE(defaults) << defaults.error();
    // This server was told of example.org alone. That example.com is still there with its skin
    // shows that saved domains are joined with those given at the start, and a new domain begins
    // without a skin.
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
        // This store has been answered before the kill. SIGKILL cannot be caught, so the server
        // runs no closing code and the file must already be in place.
        ASSERT_TRUE(store_skin_file(session, "Blue", "index.html", text_bytes("stored")));
        ::kill(server.pid(), SIGKILL);
        server.stop();
    }
    DevServer server = DevServer::start(data.options());
    Session session = test::open_session(server);
    EXPECT_EQ(read_skin_file(session, "Blue", "index.html").value_or(Bytes{}), text_bytes("stored"));
}

TEST(DevServerPersistence, TemporaryFilesOfInterruptedStoresAreRemovedAtStartUp) {
    SharedDataDir data;
    ASSERT_FALSE(data.path.empty());
    {
        DevServer server = DevServer::start(data.options());
        Session session = test::open_session(server);
        ASSERT_TRUE(create_skin(session, "Blue"));
        ASSERT_TRUE(store_skin_file(session, "Blue", "css/site.css", text_bytes("body {}")));
        // A user may pick a name that looks like a temporary one. It lies on disk as %2Etmp-1-2,
        // so the clean-up at start cannot mistake it for a leftover.
        ASSERT_TRUE(store_skin_file(session, "Blue", ".tmp-1-2", text_bytes("a user's file")));
    }
    // What stores killed half-way leave, beside hidden files of the user's own.
    const fs::path blue = data.path / "skins" / "Blue";
    const std::vector<fs::path> leftovers = {data.path / ".tmp-999999991-1", blue / ".tmp-999999991-2",
                                             blue / "css" / ".tmp-999999991-3"};
    // Near misses: no numbers after .tmp-, a full match inside a hidden folder, the user's escaped
    // name, and one number where leftovers have two.
    const std::vector<fs::path> kept = {blue / ".tmp-notes", blue / ".hidden" / ".tmp-999999991-4", blue / "%2Etmp-1-2",
                                        blue / ".tmp-7"};
    fs::create_directories(blue / ".hidden");
    for (const auto& path : leftovers) std::ofstream(path) << "half a file";
    // The escaped name exists already and is skipped. Overwriting it with "kept" would break the
    // read-back further down.
    for (const auto& path : kept)
        if (!fs::exists(path)) std::ofstream(path) << "kept";

    DevServer server = DevServer::start(data.options());
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    const std::string log = server.log_text();
    EXPECT_NE(log.find("removed leftover temporary file skins/Blue/css/.tmp-999999991-3"), std::string::npos) << log;
    EXPECT_NE(log.find("removed leftover temporary file .tmp-999999991-1"), std::string::npos) << log;
    Session session = test::open_session(server);
    EXPECT_EQ(read_skin_file(session, "Blue", ".tmp-1-2").value_or(Bytes{}), text_bytes("a user's file"));
    auto files = list_skin_files(session, "Blue");
    ASSERT_TRUE(files) << files.error();
    // The two are css/site.css and .tmp-1-2. The other kept files stay on disk but are not listed
    // as part of the skin.
    EXPECT_EQ(files->size(), 2u);
}

TEST(DevServerPersistence, ACorruptSettingsFileStopsTheStart) {
    SharedDataDir data;
    fs::create_directories(data.path);
    { std::ofstream(data.path / "settings.txt") << "this is not a settings line\n"; }
    EXPECT_THROW(DevServer::start(data.options()), std::runtime_error);
}

// Values edited by hand go to clients as they are, so they are held to the rules of names.
TEST(DevServerPersistence, SettingsThatNoClientCouldReadStopTheStart) {
    // Escapes are decoded before the check: %FF becomes a byte that UTF-8 does not use, %C3%28 a
    // lead byte without its continuation, and %2F a slash. Raw bytes such as \xe9 are held to the
    // same rule.
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"domain %FF", "settings line 2: domain name is not UTF-8"},
        {"domain caf\xe9.example", "settings line 2: domain name is not UTF-8"},
        {"domain example.com Blue%C3%28", "settings line 2: skin name is not UTF-8"},
        {"server-skin \xff", "settings line 2: skin name is not UTF-8"},
        {"domain a%2Fb", "settings line 2: domain name holds a /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SharedDataDir data;
        fs::create_directories(data.path);
        std::ofstream(data.path / "settings.txt") << "# by hand\n" << c.line << "\n";
        try {
            DevServer::start(data.options());
            ADD_FAILURE() << "the server started";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace pelter
