// Many clients at once: every store lands, none disturbs another.
#include "support/devserver.hpp"

#include "pelter/skins.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace pelter {
namespace {

using test::DevServer;

constexpr int CLIENTS = 20;
constexpr int FILES_PER_CLIENT = 100;

std::string file_name(int client, int file) {
    return "client-" + std::to_string(client) + "/file-" + std::to_string(file) + ".txt";
}

// Client and file number are in the text, so content stored under a wrong name is noticed. The
// dots vary the length: client 2, file 5 gets 19 of them.
Bytes content_of(int client, int file) {
    const std::string text = "content of client " + std::to_string(client) + " file " + std::to_string(file) +
                             std::string(static_cast<std::size_t>(client * 7 + file), '.');
    return Bytes(text.begin(), text.end());
}

TEST(DevServerConcurrency, TwentyClientsStoringAHundredFilesEach) {
    DevServer server = DevServer::start();
    {
        // The skin must exist before the threads start, as they all store into it. The block ends
        // this session first.
        Session setup = test::open_session(server);
        ASSERT_TRUE(create_skin(setup, "load"));
    }

    // One slot for each client, sized up front, so the threads write to separate elements and need
    // no lock.
    std::vector<std::string> errors(CLIENTS);
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client) {
        // `client` is captured by value because the loop goes on changing it while the threads
        // run.
        clients.emplace_back([&, client] {
            auto session = connect(server.host(), server.port());
            if (!session) return void(errors[client] = error_text(session.error()));
            if (auto ok = login(*session, server.user(), server.password()); !ok)
                return void(errors[client] = error_text(ok.error()));
            for (int file = 0; file < FILES_PER_CLIENT; ++file) {
                auto stored = store_skin_file(*session, "load", file_name(client, file), content_of(client, file));
                if (!stored) return void(errors[client] = file_name(client, file) + ": " + error_text(stored.error()));
            }
        });
    }
    // All threads must end before their errors are read and before the locals they refer to go
    // away.
    for (std::thread& thread : clients) thread.join();
    for (int client = 0; client < CLIENTS; ++client) EXPECT_EQ(errors[client], "") << "client " << client;

    Session check = test::open_session(server);
    auto listed = list_skin_files(check, "load");
    ASSERT_TRUE(listed) << listed.error();
    std::set<std::string> names;
    for (const SkinFile& file : *listed) names.insert(file.name);
    // The set drops duplicate names, so 2000 entries means 2000 different files were listed. The
    // loop below then compares each one's bytes.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(CLIENTS * FILES_PER_CLIENT));
    for (int client = 0; client < CLIENTS; ++client) {
        for (int file = 0; file < FILES_PER_CLIENT; ++file) {
            auto read = read_skin_file(check, "load", file_name(client, file));
            ASSERT_TRUE(read) << file_name(client, file) << ": " << read.error();
            ASSERT_EQ(*read, content_of(client, file)) << file_name(client, file);
        }
    }
}

}  // namespace
}  // namespace pelter
