// qvs-devserver: the project's own development server for the QVS client
// protocol; see --help.
#include "apps/qvs-devserver/http_preview.hpp"
#include "apps/qvs-devserver/listener.hpp"
#include "apps/qvs-devserver/names.hpp"
#include "apps/qvs-devserver/request_log.hpp"
#include "pelter_version.hpp"
#include "apps/qvs-devserver/server.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace pelter::devserver {
namespace {

constexpr int EXIT_USAGE = 2;

std::expected<std::vector<Account>, std::string> load_accounts(const ServerOptions& options) {
    std::vector<Account> accounts;
    if (options.accounts_file) {
        auto listed = read_accounts_file(*options.accounts_file);
        if (!listed) return std::unexpected(listed.error());
        accounts = std::move(*listed);
    }
    if (options.account) {
        std::string password;
        if (options.password_file) {
            auto read = read_password_file(*options.password_file);
            if (!read) return std::unexpected(read.error());
            password = std::move(*read);
        } else {
            const char* value = std::getenv(options.password_env.c_str());
            if (!value || !*value)
                return std::unexpected("no password for " + *options.account + ": set " + options.password_env +
                                       " or give --password-file");
            password = value;
            // Nothing the server starts later needs it (this runs before any thread).
            ::unsetenv(options.password_env.c_str());
        }
        accounts.push_back({*options.account, std::move(password)});
    }
    if (accounts.empty()) return std::unexpected(std::string("no account configured"));
    return accounts;
}

std::expected<void, std::string> prepare(Server& server) {
    auto accounts = load_accounts(server.options);
    if (!accounts) return std::unexpected(accounts.error());
    server.accounts = std::move(*accounts);
    auto requests = reveal_request_forms();
    if (!requests) return std::unexpected(requests.error());
    server.request_forms = std::move(*requests);
    auto commands = reveal_command_forms();
    if (!commands) return std::unexpected(commands.error());
    server.command_forms = std::move(*commands);

    server.store.durable = server.options.durable;
    if (server.options.tls_cert) {
        auto tls = make_tls_server_context(server.options.tls_cert->string(), server.options.tls_key->string());
        if (!tls) return std::unexpected(tls.error());
        server.tls = std::move(*tls);
    }
    // Before anything in the folder is read or touched: the leftovers below
    // are only leftovers when no other server is writing there.
    auto locked = lock_data_folder(server.options.data);
    if (!locked) return std::unexpected(locked.error());
    server.data_lock = *locked;
    if (auto opened = open_skin_store(server.store, server.options.data); !opened) return opened;
    remove_temporary_leftovers(server.store);
    if (auto added = add_domains(server.store, server.options.domains); !added) return added;
    for (const auto& [name, dir] : server.options.import_skins) {
        auto count = import_skin(server.store, name, dir);
        if (!count) return std::unexpected("import of " + name + ": " + count.error());
        log_line("imported " + std::to_string(*count) + " files into skin " + name);
    }
    return {};
}

// Blocks the stop signals in every thread; the main thread waits for them.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

int run(Server& server) {
    auto address = parse_listen_address(server.options.listen);
    if (!address) return std::cerr << "qvs-devserver: " << address.error() << "\n", EXIT_USAGE;
    std::optional<ListenAddress> http_address;
    if (server.options.http) {
        auto parsed = parse_listen_address(*server.options.http);
        if (!parsed) return std::cerr << "qvs-devserver: --http: " << parsed.error() << "\n", EXIT_USAGE;
        http_address = *parsed;
    }
    if (auto ready = prepare(server); !ready)
        return std::cerr << "qvs-devserver: " << ready.error() << "\n", EXIT_FAILURE;

    auto listener = open_listener(*address);
    if (!listener) return std::cerr << "qvs-devserver: " << listener.error() << "\n", EXIT_FAILURE;
    std::string lines = "listening on " + address_text(listener->bound) + "\n";
    if (http_address) {
        auto port = start_http_preview(server, *http_address);
        if (!port) return std::cerr << "qvs-devserver: " << port.error() << "\n", EXIT_FAILURE;
        http_address->port = *port;
        lines += "http preview on " + address_text(*http_address) + "\n";
    }
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);

    std::thread([&server, listener = *listener] { accept_connections(server, listener); }).detach();
    const sigset_t set = stop_signals();
    int signal = 0;
    sigwait(&set, &signal);
    log_line("stopping on signal " + std::to_string(signal));
    // Files are only ever renamed into place, so stopping at any moment is safe.
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace
}  // namespace pelter::devserver

int main(int argc, char** argv) {
    using namespace pelter::devserver;
    // The accounts' passwords must not end up in a core dump (and no other
    // process of the user may attach and read them).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::cerr << "qvs-devserver: " << options.error() << "\nTry qvs-devserver --help.\n";
        return EXIT_USAGE;
    }
    if (options->help) {
        std::cout << help_text();
        return EXIT_SUCCESS;
    }
    if (options->version) {
        std::cout << "qvs-devserver " PELTER_VERSION_TEXT "\n";
        return EXIT_SUCCESS;
    }
    // Holds mutexes and atomics, so it is built in place and never moved.
    static Server server;
    server.options = std::move(*options);
    return run(server);
}
