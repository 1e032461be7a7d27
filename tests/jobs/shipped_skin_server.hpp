// A development server shared by the tests of one suite, holding the skin
// "shipped": index.html, css/site.css and a binary img/logo.bin.
#pragma once

#include "support/devserver.hpp"
#include "engine/events.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pelter::test {

// Starts one DevServer for a whole test suite, with a three-file skin to import, and gives tests a
// JobRequest that connects to it. The folder is filled before the start because the options point
// the import at its path. Both live in static members until the suite's tear-down, so settings()
// may be called only between set-up and tear-down: it dereferences the server.
class ShippedSkinServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto* skin = new TempDir;
        skin->write("index.html", "<p>hi</p>");
        skin->write("css/site.css", "body{}");
        // The explicit length of 6 keeps the final zero byte, where a plain C string would end.
        skin->write("img/logo.bin", std::string("\x89PNG\xff\x00", 6));
        source_.reset(skin);
        DevServerOptions options;
        options.domains = {"a.test", "b.test"};
        options.import_skins = {{"shipped", skin->path()}};
        server_ = std::make_unique<DevServer>(DevServer::start(options));
    }
    static void TearDownTestSuite() {
        // The server goes first, while its skin folder still exists.
        server_.reset();
        source_.reset();
    }

    static JobRequest settings(std::string skin = "shipped") {
        return JobRequest{
            .skin_name = std::move(skin),
            .source_dir = {},
            .server = server_->host(),
            .user = server_->user(),
            .password = server_->password(),
            .port = server_->port(),
        };
    }

    static inline std::unique_ptr<TempDir> source_;
    static inline std::unique_ptr<DevServer> server_;
};

}  // namespace pelter::test
