// TLS under the framer, through OpenSSL: the client's side, which checks the
// server's certificate, and the server's side for the development server.
#pragma once

#include "pelter/stream.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace pelter {

// What a client trusts: the system's certificate store, or only the
// certificates of `ca_file` when one is named. TLS 1.2 at least; the
// certificate is always checked, against the host connected to.
struct TlsClientContext {
    std::shared_ptr<ssl_ctx_st> context;
};
std::expected<TlsClientContext, std::string> make_tls_client_context(const std::string& ca_file);

// A server's certificate (with its chain) and key, TLS 1.2 at least.
struct TlsServerContext {
    std::shared_ptr<ssl_ctx_st> context;
};
std::expected<TlsServerContext, std::string> make_tls_server_context(const std::string& certificate_file,
                                                                     const std::string& key_file);

// A TLS stream over the connected socket `fd`, which it owns from the call
// on (a failure closes it), once the handshake is done by `deadline`. The
// client checks the certificate against `host`: a host name, or a numeric
// address (bracketed IPv6 too) as an IP address of the certificate. Errors
// start with "TLS: "; a refused certificate gives OpenSSL's reason.
std::expected<std::unique_ptr<Stream>, std::string> start_tls_client(const TlsClientContext& context, int fd,
                                                                     std::string_view host, Deadline deadline);
std::expected<std::unique_ptr<Stream>, std::string> start_tls_server(const TlsServerContext& context, int fd,
                                                                     Deadline deadline);

class TlsStream final : public Stream {
public:
    // Takes `ssl`, whose handshake is done, and the socket under it.
    TlsStream(ssl_st* ssl, int fd) noexcept : ssl_(ssl), fd_(fd) {}
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream() override { close(); }

    std::expected<bool, Error> wait_readable(Deadline deadline) override;
    std::expected<ReadResult, Error> read_some(std::span<char> into) override;
    // Without a stall limit a write waits for the peer as long as it takes.
    // `reader` is called only while the socket has no room for a record;
    // not while OpenSSL needs to read before it can write.
    std::expected<void, WriteFailure> write(std::span<const std::string_view> parts,
                                            std::optional<std::chrono::milliseconds> stall,
                                            const ReadWhileWaiting& reader) override;
    using Stream::write;
    void close() noexcept override;
    // The socket carries TLS records: set its options, never write to it.
    int native_handle() const noexcept override { return fd_; }

private:
    std::expected<void, WriteFailure> write_piece(std::string_view piece,
                                                  std::optional<std::chrono::milliseconds> stall,
                                                  const ReadWhileWaiting& reader, std::size_t& taken);
    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace pelter
