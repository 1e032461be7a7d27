// pelter over TLS against the development server with a throwaway
// authority's certificates: what it accepts, and why it refuses the rest.
#include "support/devserver.hpp"
#include "support/file_tree.hpp"
#include "pelter_against.hpp"
#include "run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelter::test {
namespace {

// Starts development servers with certificates from a test authority, runs pelter against them and
// checks which connections it accepts and what it says about the others. A test issues a
// certificate, hands it to tls_server() and lists skins or deploys; list_skins() takes the host
// and the TLS options separately, so the same server can be tried by name, by address or without
// TLS. The server's log shows whether a login was reached. This request covers the loopback name
// and both loopback addresses, so a certificate made from it fits any local connection here.
const CertificateRequest FOR_LOOPBACK{{"localhost"}, {"127.0.0.1", "::1"}};

// Passes the certificate and key by path. The extra arguments add a fault or a connection limit to
// the same TLS setup.
DevServer tls_server(const IssuedCertificate& issued, std::vector<std::string> more = {}) {
    DevServerOptions options;
    options.extra_args = {"--tls-cert", issued.certificate.string(), "--tls-key", issued.key.string()};
    options.extra_args.insert(options.extra_args.end(), more.begin(), more.end());
    return DevServer::start(options);
}

// The host is a parameter because the certificate is checked against the name or address the
// client was given. An empty tls list makes a plain client; the options must stand before the
// command word.
ProcessResult list_skins(const DevServer& server, const std::string& host, const std::vector<std::string>& tls) {
    std::vector<std::string> args = {"--server", host,         "--port", std::to_string(server.port()),
                                     "--user",   server.user()};
    args.insert(args.end(), tls.begin(), tls.end());
    args.push_back("skins");
    return run_pelter(args, {{"QVS_PASSWORD", server.password()}});
}

class PelterOverTls : public ::testing::Test {
protected:
    TestAuthority authority_{"pelter test authority"};
    // Initialised from authority_, which therefore has to be declared first.
    std::vector<std::string> trusting_ = {"--ca-file", authority_.ca_file().string()};
};

TEST_F(PelterOverTls, CertificateForTheAddressOrNameIsAccepted) {
    const DevServer server = tls_server(authority_.issue("good", FOR_LOOPBACK));
    // One certificate, reached in two ways: the address is matched against its address list, the
    // name against its host names.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const ProcessResult run = list_skins(server, host, trusting_);
        EXPECT_EQ(run.status, 0) << host << ": " << run.err;
        EXPECT_EQ(run.err, "Listing skins...\n0 skins\n") << host;
    }
    EXPECT_NE(server.log_text().find(" login user="), std::string::npos) << server.log_text();
}

// A target that asks for TLS gets it, with the target's CA file, from the
// targets file alone.
TEST_F(PelterOverTls, ATargetAsksForTlsAndNamesItsAuthority) {
    const DevServer server = tls_server(authority_.issue("good", FOR_LOOPBACK));
    const TempDir dir;
    const fs::path config = dir.path() / "pelter.toml";
    // The same server is tried twice. The second round writes the target without its two TLS
    // lines, so the success of the first must come from those lines.
    for (const bool tls : {true, false}) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // pelter reads it; opening it again empties it.
        std::ofstream(config) << "[targets.secure]\nserver = \"localhost\"\nport = " << server.port() << "\nuser = \""
                              << server.user() << "\"\npassword-env = \"SECURE_PASSWORD\"\n"
                              << (tls ? "tls = true\nca-file = \"" + authority_.ca_file().string() + "\"\n" : "");
        const ProcessResult run = run_pelter({"--config", config.string(), "--target", "secure", "skins"},
                                             {{"SECURE_PASSWORD", server.password()}});
        if (tls) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "Listing skins...\n0 skins\n");
        } else {
            EXPECT_NE(run.status, 0) << "a plain client got through a TLS port";
            EXPECT_NE(run.err.find("TLS required on this port"), std::string::npos) << run.err;
        }
    }
}

TEST_F(PelterOverTls, RefusedCertificatesSayWhy) {
    // Signs for the same name and addresses as authority_ does, so that the signer is the only
    // thing wrong with its certificate.
    TestAuthority stranger("another authority");
    struct Case {
        std::string what;
        IssuedCertificate issued;
        std::string host;
        std::vector<std::string> tls;
        std::string reason;
    };
    // Neither list fits the local server, so one certificate serves both mismatch cases; the host
    // given to pelter decides which mismatch is reported.
    const IssuedCertificate elsewhere = authority_.issue("elsewhere", {{"other.example"}, {"10.9.9.9"}});
    const Case cases[] = {
        {"wrong address", elsewhere, "127.0.0.1", trusting_, "IP address mismatch"},
        {"wrong host name", elsewhere, "localhost", trusting_, "hostname mismatch"},
        {"expired", authority_.issue("expired", {{"localhost"}, {"127.0.0.1"}, true}), "127.0.0.1", trusting_,
         "certificate has expired"},
        {"unknown authority, CA file named", stranger.issue("stranger", FOR_LOOPBACK), "127.0.0.1", trusting_,
         "unable to get local issuer certificate"},
        {"unknown authority, system store",
         authority_.issue("unlisted", FOR_LOOPBACK),
         "127.0.0.1",
         {"--tls"},
         "unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        // A new server for each case keeps an earlier case's log lines out of the login check at
        // the end.
        const DevServer server = tls_server(c.issued);
        const ProcessResult run = list_skins(server, c.host, c.tls);
        EXPECT_EQ(run.status, 1) << c.what;
        const std::string shown = c.host + ":" + std::to_string(server.port());
        EXPECT_EQ(run.err,
                  "Listing skins...\nerror: connect " + shown + ": TLS: certificate refused: " + c.reason + "\n")
            << c.what;
        // Refused before the login: the server never saw the account.
        EXPECT_EQ(server.log_text().find(" login user="), std::string::npos) << c.what << "\n" << server.log_text();
    }
}

TEST_F(PelterOverTls, PlainClientOnTheTlsPortIsToldSo) {
    const DevServer server = tls_server(authority_.issue("good", FOR_LOOPBACK));
    // With no TLS options the client speaks plainly, and the server's answer still reaches it as a
    // readable error.
    const ProcessResult run = list_skins(server, "127.0.0.1", {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Listing skins...\nerror: server error: TLS required on this port\n");
}

// A connection turned away on the TLS port is told why inside TLS, after
// the handshake: pelter shows the server's reason, not a TLS failure.
TEST_F(PelterOverTls, ARefusalOnTheTlsPortShowsTheServersReason) {
    const IssuedCertificate issued = authority_.issue("good", FOR_LOOPBACK);
    const struct {
        std::string limit;
        std::string reason;
    } cases[] = {
        {"--max-connections", "too many connections"},
        {"--max-connections-per-address", "too many connections from this address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const DevServer server = tls_server(issued, {c.limit, "1"});
        // Takes up the single connection the limit allows and must stay open until pelter has run.
        // The login makes sure that the server is already serving it.
        auto holder = connect(server.host(), server.port(), {}, TlsSettings{authority_.ca_file().string()});
        ASSERT_TRUE(holder) << holder.error();
        ASSERT_TRUE(login(*holder, server.user(), server.password()));
        const ProcessResult run = list_skins(server, "127.0.0.1", trusting_);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Listing skins...\nerror: server error: " + c.reason + "\n");
    }
}

TEST_F(PelterOverTls, TlsClientOnAPlainPortSaysTheServerDoesNotSpeakIt) {
    const DevServer server = DevServer::start();
    const ProcessResult run = list_skins(server, "127.0.0.1", trusting_);
    EXPECT_EQ(run.status, 1);
    // Only the start and one phrase are compared, so the wording between them is left open.
    const std::string start = "Listing skins...\nerror: connect 127.0.0.1:" + std::to_string(server.port()) +
                              ": TLS: handshake: ";
    EXPECT_TRUE(run.err.starts_with(start)) << run.err;
    EXPECT_NE(run.err.find("does not speak TLS"), std::string::npos) << run.err;
}

TEST_F(PelterOverTls, DeployVerifyAndPullCarryEveryByte) {
    const DevServer server = tls_server(authority_.issue("good", FOR_LOOPBACK));
    const fs::path dir = fs::temp_directory_path() / ("pelter-tls-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // Bigger than many TLS records and socket buffers: writes that must wait.
    std::string big(3 << 20, '\0');
    // A changing pattern, so that lost or swapped blocks would show: positions 0, 1 and 2 give the
    // byte values 0, 247 and 238, the low eight bits of the shifted product.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    write_tree(dir / "src", {{"index.html", "<p>over TLS</p>"}, {"img/big.bin", big}});
    std::vector<std::string> tls = trusting_;
    // words is a copy, so the TLS options can be put in front of the command without touching the
    // caller's list.
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), tls.begin(), tls.end());
        return pelter_against(server, words);
    };
    const ProcessResult deploy = run({"deploy", "--verify", "tls-skin", (dir / "src").string()});
    EXPECT_EQ(deploy.status, 0) << deploy.err;
    const ProcessResult pull = run({"pull", "tls-skin", (dir / "back").string()});
    EXPECT_EQ(pull.status, 0) << pull.err;
    // Compares both trees whole, so a missing, extra or altered file fails.
    EXPECT_EQ(read_tree(dir / "back"), read_tree(dir / "src"));
    fs::remove_all(dir);
}

TEST_F(PelterOverTls, DeployReconnectsOverTlsToo) {
    // The server drops the connection once, in the middle of the third store.
    const DevServer server = tls_server(authority_.issue("good", FOR_LOOPBACK), {"--fault", "close-mid-upload-once:3"});
    const fs::path dir = fs::temp_directory_path() / ("pelter-tls-retry-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    Tree files;
    // Each file has its own length and letter, from 1000 times a to 1005 times f.
    for (int i = 0; i < 6; ++i) files["f" + std::to_string(i) + ".txt"] = std::string(1000 + i, 'a' + i);
    write_tree(dir, files);
    std::vector<std::string> words = trusting_;
    words.insert(words.end(), {"deploy", "--retries", "2", "tls-skin", dir.string()});
    const ProcessResult deploy = pelter_against(server, words);
    EXPECT_EQ(deploy.status, 0) << deploy.err;
    // The leading line break requires a line that begins with this word. The deploy must also end
    // with 0, so the dropped store was made good within the two retries.
    EXPECT_NE(deploy.err.find("\nReconnected\n"), std::string::npos) << deploy.err;
    // Both logins came over TLS: the server takes no other.
    EXPECT_EQ(server.log_count(" login user="), 2u) << server.log_text();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelter::test
