// A throwaway certificate authority for the TLS tests, made at test time
// with OpenSSL into a temporary folder that goes with it: nothing is kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelter::test {

struct IssuedCertificate {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM, unencrypted
};

// What a server certificate says.
struct CertificateRequest {
    std::vector<std::string> dns_names;     // subjectAltName DNS entries
    std::vector<std::string> ip_addresses;  // subjectAltName IP entries
    bool expired = false;                   // valid until yesterday
};

class TestAuthority {
public:
    // Throws std::runtime_error when OpenSSL fails.
    explicit TestAuthority(std::string name);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    const std::filesystem::path& ca_file() const { return ca_file_; }
    // A server certificate and key signed by this authority, under `stem`.
    IssuedCertificate issue(const std::string& stem, const CertificateRequest& request);

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::filesystem::path dir_;
    std::filesystem::path ca_file_;
    long serial_ = 1;
};

}  // namespace pelter::test
