// The skin cache as the HTTP preview shows it: a stored file takes effect
// only once its skin's cache is cleared.
#include "devserver.hpp"

#include "pelter/skins.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

namespace pelter {
namespace {

using test::DevServer;
using test::DevServerOptions;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Page {
    int status = 0;
    std::string body;
    std::string type;
};

Page fetch(const DevServer& server, const std::string& path) {
    httplib::Client client(server.host(), server.http_port());
    auto response = client.Get(path);
    if (!response) return {};
    return {response->status, response->body, response->get_header_value("Content-Type")};
}

TEST(DevServerSkinCache, StoredFilesShowOnlyAfterTheCacheIsCleared) {
    DevServerOptions options;
    options.http = true;
    DevServer server = DevServer::start(options);
    ASSERT_NE(server.http_port(), 0);
    Session session = test::open_session(server);
    ASSERT_TRUE(create_skin(session, "blue"));
    ASSERT_TRUE(store_skin_file(session, "blue", "index.html", text_bytes("old look")));

    EXPECT_EQ(fetch(server, "/blue/index.html").body, "old look");
    EXPECT_EQ(fetch(server, "/blue/new.css").status, 404);

    ASSERT_TRUE(store_skin_file(session, "blue", "index.html", text_bytes("new look")));
    ASSERT_TRUE(store_skin_file(session, "blue", "new.css", text_bytes("p {}")));
    EXPECT_EQ(fetch(server, "/blue/index.html").body, "old look");
    EXPECT_EQ(fetch(server, "/blue/new.css").status, 404);
    // The command language always reads what is stored.
    EXPECT_EQ(read_skin_file(session, "blue", "index.html").value_or(Bytes{}), text_bytes("new look"));

    ASSERT_TRUE(clear_skin_cache(session, "blue"));
    const Page page = fetch(server, "/blue/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "new look");
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_EQ(fetch(server, "/blue/new.css").body, "p {}");
}

TEST(DevServerSkinCache, ClearingOneSkinLeavesTheOthersCached) {
    DevServerOptions options;
    options.http = true;
    DevServer server = DevServer::start(options);
    Session session = test::open_session(server);
    for (const char* skin : {"blue", "red"}) {
        ASSERT_TRUE(create_skin(session, skin));
        ASSERT_TRUE(store_skin_file(session, skin, "a.txt", text_bytes("1")));
        EXPECT_EQ(fetch(server, std::string("/") + skin + "/a.txt").body, "1");
        ASSERT_TRUE(store_skin_file(session, skin, "a.txt", text_bytes("2")));
    }
    ASSERT_TRUE(clear_skin_cache(session, "blue"));
    EXPECT_EQ(fetch(server, "/blue/a.txt").body, "2");
    EXPECT_EQ(fetch(server, "/red/a.txt").body, "1");
}

TEST(DevServerSkinCache, PreviewServesTheSampleSkinAndRefusesBadPaths) {
    DevServerOptions options;
    options.http = true;
    options.import_skins = {{"quorl-blue", test::sample_skin_dir()}};
    DevServer server = DevServer::start(options);

    const Page index = fetch(server, "/quorl-blue/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("css/site.css"), std::string::npos);
    const Page logo = fetch(server, "/quorl-blue/images/logo.png");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.type, "image/png");
    EXPECT_TRUE(logo.body.starts_with("\x89PNG"));

    EXPECT_EQ(fetch(server, "/no-such-skin/index.html").status, 404);
    EXPECT_EQ(fetch(server, "/quorl-blue/%2e%2e/%2e%2e/settings.txt").status, 400);
    EXPECT_EQ(fetch(server, "/quorl-blue/css//site.css").status, 400);
}

}  // namespace
}  // namespace pelter
