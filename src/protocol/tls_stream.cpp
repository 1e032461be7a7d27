#include "pelter/tls_stream.hpp"

#include "address.hpp"
#include "socket.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace pelter {
namespace {

// Bytes gathered into one record when a message comes in several parts (its
// text and its zero byte): one record and one send instead of several.
constexpr std::size_t GATHER_LIMIT = 16 * 1024;

std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

// The socket's own BIO: the one OpenSSL has writes with write(2), which
// raises SIGPIPE on a closed connection and would end a program that does
// not ignore it. This one sends with MSG_NOSIGNAL.
int socket_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool try_again(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(socket_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (try_again(errno)) BIO_set_retry_write(bio);
    return -1;
}

int bio_read(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(socket_of(bio), into, static_cast<std::size_t>(size), 0);
    if (got >= 0) return static_cast<int>(got);
    if (try_again(errno)) BIO_set_retry_read(bio);
    return -1;
}

long bio_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelter socket");
        BIO_meth_set_write(made, bio_write);
        BIO_meth_set_read(made, bio_read);
        BIO_meth_set_ctrl(made, bio_control);
        return made;
    }();
    return method;
}

std::shared_ptr<ssl_ctx_st> new_context(const SSL_METHOD* method) {
    SSL_CTX* context = SSL_CTX_new(method);
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A peer that closes without a TLS goodbye is a closed connection, as on
    // plain TCP: every message has its own end, so nothing is silently cut.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return std::shared_ptr<ssl_ctx_st>(context, SSL_CTX_free);
}

// Owns an SSL until it is handed to a stream.
struct SslGuard {
    SSL* ssl;
    int fd;
    ~SslGuard() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

// A failure OpenSSL reports on an open connection.
Error tls_error() { return make_error(ErrorKind::Transport, openssl_reason(), "TLS"); }

std::expected<SSL*, std::string> new_ssl(const std::shared_ptr<ssl_ctx_st>& context, int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(os_error_text(errno));
    SSL* ssl = SSL_new(context.get());
    BIO* bio = ssl ? BIO_new(socket_method()) : nullptr;
    if (!bio) {
        if (ssl) SSL_free(ssl);
        return std::unexpected("TLS: " + openssl_reason());
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

// A protocol error in the first record most often means the peer is not
// speaking TLS at all: say so beside OpenSSL's words.
bool looks_like_plain_peer(unsigned long code) {
    const int reason = ERR_GET_REASON(code);
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_HTTP_REQUEST;
}

std::string handshake_failure(SSL* ssl, int error, int system_error) {
    if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) {
        ERR_clear_error();
        return "TLS: certificate refused: " + std::string(X509_verify_cert_error_string(verified));
    }
    const unsigned long code = ERR_peek_last_error();
    if (code == 0 && error == SSL_ERROR_SYSCALL) {
        ERR_clear_error();
        if (system_error != 0 && !try_again(system_error)) return "TLS: handshake: " + os_error_text(system_error);
        return "TLS: handshake: the peer closed the connection (does it speak TLS?)";
    }
    if (error == SSL_ERROR_ZERO_RETURN) return "TLS: handshake: the peer closed the connection (does it speak TLS?)";
    const bool plain = code != 0 && looks_like_plain_peer(code);
    std::string text = "TLS: handshake: " + openssl_reason();
    if (plain) text += " (the peer does not speak TLS)";
    return text;
}

std::expected<std::unique_ptr<Stream>, std::string> handshake(SSL* ssl, int fd, Deadline deadline, bool client) {
    SslGuard guard{ssl, fd};
    while (true) {
        ERR_clear_error();
        errno = 0;
        const int result = client ? SSL_connect(ssl) : SSL_accept(ssl);
        if (result == 1) break;
        const int system_error = errno;
        const int error = SSL_get_error(ssl, result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else return std::unexpected(handshake_failure(ssl, error, system_error));
        const auto ready = wait_until(fd, events, deadline);
        if (!ready) return std::unexpected("TLS: handshake: " + error_text(ready.error()));
        if (*ready == 0) return std::unexpected(std::string("TLS: handshake timed out"));
    }
    guard.ssl = nullptr;
    guard.fd = -1;
    return std::make_unique<TlsStream>(ssl, fd);
}

// The host as the certificate must name it: "::1" for "[::1]" or "[::1%2]".
std::string certificate_host(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        host = host.substr(0, host.find('%'));
    }
    return std::string(host);
}

}  // namespace

std::expected<TlsClientContext, std::string> make_tls_client_context(const std::string& ca_file) {
    auto context = new_context(TLS_client_method());
    if (!context) return std::unexpected("TLS: " + openssl_reason());
    const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(context.get())
                                       : SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr);
    if (loaded != 1) {
        if (ca_file.empty()) return std::unexpected("TLS: system certificate store: " + openssl_reason());
        return std::unexpected("TLS: CA file " + ca_file + ": " + openssl_reason());
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return TlsClientContext{std::move(context)};
}

std::expected<TlsServerContext, std::string> make_tls_server_context(const std::string& certificate_file,
                                                                     const std::string& key_file) {
    auto context = new_context(TLS_server_method());
    if (!context) return std::unexpected("TLS: " + openssl_reason());
    if (SSL_CTX_use_certificate_chain_file(context.get(), certificate_file.c_str()) != 1)
        return std::unexpected("TLS: certificate " + certificate_file + ": " + openssl_reason());
    if (SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return std::unexpected("TLS: key " + key_file + ": " + openssl_reason());
    if (SSL_CTX_check_private_key(context.get()) != 1)
        return std::unexpected("TLS: key " + key_file + ": " + openssl_reason());
    return TlsServerContext{std::move(context)};
}

std::expected<std::unique_ptr<Stream>, std::string> start_tls_client(const TlsClientContext& context, int fd,
                                                                     std::string_view host, Deadline deadline) {
    auto ssl = new_ssl(context.context, fd);
    if (!ssl) {
        ::close(fd);
        return std::unexpected(std::move(ssl.error()));
    }
    const std::string name = certificate_host(host);
    X509_VERIFY_PARAM* check = SSL_get0_param(*ssl);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool numeric = parse_socket_address(host, 0).has_value();
    // A numeric address is matched against the certificate's IP addresses
    // only, and is not sent as the server name (which must be a name).
    const bool named = numeric ? X509_VERIFY_PARAM_set1_ip_asc(check, name.c_str()) == 1
                               : X509_VERIFY_PARAM_set1_host(check, name.c_str(), name.size()) == 1 &&
                                     SSL_set_tlsext_host_name(*ssl, name.c_str()) == 1;
    if (!named) {
        SslGuard guard{*ssl, fd};
        return std::unexpected("TLS: " + openssl_reason());
    }
    return handshake(*ssl, fd, deadline, true);
}

std::expected<std::unique_ptr<Stream>, std::string> start_tls_server(const TlsServerContext& context, int fd,
                                                                     Deadline deadline) {
    auto ssl = new_ssl(context.context, fd);
    if (!ssl) {
        ::close(fd);
        return std::unexpected(std::move(ssl.error()));
    }
    return handshake(*ssl, fd, deadline, false);
}

std::expected<bool, Error> TlsStream::wait_readable(Deadline deadline) {
    if (!ssl_) return std::unexpected(system_error(ErrorKind::Transport, EBADF));
    // Bytes already decrypted need no wait. Nothing else hides in OpenSSL:
    // without read-ahead it takes from the socket only the record it is on,
    // and a record begun but not whole must wait for the socket like any read.
    if (SSL_pending(ssl_) > 0) return true;
    auto ready = wait_until(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    return *ready != 0;
}

std::expected<ReadResult, Error> TlsStream::read_some(std::span<char> into) {
    if (!ssl_) return std::unexpected(system_error(ErrorKind::Transport, EBADF));
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, into.data(), into.size(), &got) == 1) return ReadResult{ReadResult::Status::Received, got};
    const int system_error_number = errno;
    switch (SSL_get_error(ssl_, 0)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return ReadResult{ReadResult::Status::NothingYet};
        case SSL_ERROR_ZERO_RETURN: return ReadResult{ReadResult::Status::Ended};
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_last_error() == 0) {
                if (system_error_number == 0) return ReadResult{ReadResult::Status::Ended};
                return std::unexpected(system_error(ErrorKind::Transport, system_error_number));
            }
            [[fallthrough]];
        default: return std::unexpected(tls_error());
    }
}

std::expected<void, WriteFailure> TlsStream::write_piece(std::string_view piece,
                                                         std::optional<std::chrono::milliseconds> stall,
                                                         const ReadWhileWaiting& reader, std::size_t& taken) {
    while (!piece.empty()) {
        ERR_clear_error();
        errno = 0;
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, piece.data(), piece.size(), &written) == 1) {
            piece.remove_prefix(written);
            taken += written;
            continue;
        }
        const int system_error_number = errno;
        const int error = SSL_get_error(ssl_, 0);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && system_error_number != 0)
                return std::unexpected(
                    WriteFailure{false, system_error(ErrorKind::Transport, system_error_number), taken});
            return std::unexpected(WriteFailure{false, tls_error(), taken});
        }
        // The same bytes are offered again once the socket is ready, as
        // OpenSSL wants; the stall limit counts from the last progress.
        const Deadline deadline = stall && stall->count() > 0 ? Deadline(std::chrono::steady_clock::now() + *stall)
                                                              : std::nullopt;
        // Records may be read while one waits to be written: OpenSSL keeps
        // the two directions apart.
        auto ready = error == SSL_ERROR_WANT_WRITE ? wait_writable(fd_, deadline, reader)
                                                   : wait_until(fd_, POLLIN, deadline);
        if (!ready) return std::unexpected(WriteFailure{false, std::move(ready.error()), taken});
        if (*ready == 0) return std::unexpected(WriteFailure{true, {}, taken});
    }
    return {};
}

std::expected<void, WriteFailure> TlsStream::write(std::span<const std::string_view> parts,
                                                   std::optional<std::chrono::milliseconds> stall,
                                                   const ReadWhileWaiting& reader) {
    if (!ssl_) return std::unexpected(WriteFailure{false, system_error(ErrorKind::Transport, EBADF)});
    std::size_t total = 0;
    for (const std::string_view part : parts) total += part.size();
    if (parts.size() > 1 && total <= GATHER_LIMIT) {
        std::string gathered;
        gathered.reserve(total);
        for (const std::string_view part : parts) gathered += part;
        std::size_t taken = 0;
        return write_piece(gathered, stall, reader, taken);
    }
    std::size_t taken = 0;
    for (const std::string_view part : parts)
        if (auto written = write_piece(part, stall, reader, taken); !written) return written;
    return {};
}

void TlsStream::close() noexcept {
    if (ssl_) {
        // A goodbye if the socket takes it at once; the peer needs none.
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace pelter
