// The real window under Xvfb reaching a TLS server by host name: "localhost"
// typed into the Server field and the TLS box ticked, the server's
// certificate trusted through the certificate store OpenSSL is pointed at.
#include "real_window.hpp"
#include "support/test_certificates.hpp"

#include "obfuscate.hpp"
#include "stored_words.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(WindowTls, ListsSkinsOfATlsServerGivenByName) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    TestAuthority authority("window test authority");
    const IssuedCertificate issued = authority.issue("server", {{"localhost"}, {"127.0.0.1"}});
    DevServerOptions options;
    options.import_skins = {{"quorl-blue", sample_skin_dir()}};
    options.extra_args = {"--tls-cert", issued.certificate.string(), "--tls-key", issued.key.string()};
    DevServer server = DevServer::start(options);

    const fs::path err = artefact_dir() / "window-tls-stderr.txt";
    // The window uses the system's store; SSL_CERT_FILE is where OpenSSL
    // finds it, here the test's own authority.
    RealWindow window(x,
                      {"PATH=/usr/bin:/bin", "QVS_USER=" + server.user(), "QVS_PASSWORD=" + server.password(),
                       "SSL_CERT_FILE=" + authority.ca_file().string()},
                      err);
    ASSERT_FALSE(window.window().empty()) << "no window: " << window.errors();

    const std::string listed = reveal(CMD_LIST_SKINS);
    const std::string plain = "closed: plain TCP on the TLS port";
    bool ticked = false;
    bool requested = false;
    for (int attempt = 1; attempt <= 3 && !requested; ++attempt) {
        replace_field_text(x, window.window(), window.widget("Server:").centre(), "localhost", attempt);
        replace_field_text(x, window.window(), window.widget("Port:").centre(), std::to_string(server.port()), attempt);
        const std::size_t plain_before = count_of(server.log_text(), plain);
        if (!ticked) window.click("TLS");
        ticked = true;
        window.click("List skins");
        for (int i = 0; i < 100 && !requested; ++i) {
            std::this_thread::sleep_for(50ms);
            requested = server.log_text().find(listed) != std::string::npos;
        }
        // A plain connection came: the box was not ticked after all.
        if (count_of(server.log_text(), plain) > plain_before) ticked = false;
    }
    EXPECT_TRUE(requested) << "the server saw no list request over TLS:\n" << server.log_text();
    EXPECT_NE(server.log_text().find(" login user="), std::string::npos);
    window.screenshot(artefact_dir() / "window-tls-listed.png");
    const std::optional<int> status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << window.errors();
}

}  // namespace
}  // namespace pelter::test
