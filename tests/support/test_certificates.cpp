/*
 * Builds a self-signed P-256 authority in its own temporary folder and signs server certificates
 * with it. The constructor makes the authority's key and certificate and writes the certificate as
 * PEM; each later call to `issue` makes a fresh key, fills in a certificate, signs it with the
 * authority's key and writes both files to the same folder. The authority's own key stays in
 * memory. Names, dates and extensions must be in place before signing, because the signature
 * covers them.
 */
#include "test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pelter::test {
namespace fs = std::filesystem;

namespace {

constexpr long DAY = 24 * 60 * 60;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) fail("key");
    return key;
}

// Turns OpenSSL's textual form of an extension into an object and appends it. The context supplies
// both certificates because some values are derived from them: "hash" reads the subject's public
// key, "keyid" the issuer's key identifier. X509_add_ext stores a copy, so the extension is freed
// here.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) fail("extension " + value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, valid from `from` to `to`
// seconds from now, not yet signed.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, long serial, long from, long to) {
    Certificate certificate(X509_new(), X509_free);
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), to);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return certificate;
}

// Writes the certificate if there is one, otherwise the key, unencrypted as no cipher is given.
// The file is closed before a failed write throws.
void write_pem(const fs::path& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) fail("cannot write " + path.string());
    const bool written = certificate ? PEM_write_X509(file, certificate) == 1
                                     : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    if (!written) fail("cannot write " + path.string());
}

}  // namespace

// The certificate starts out null because it can only be built once the key exists; the
// authority's constructor fills it in.
struct TestAuthority::Keys {
    Key key = new_key();
    Certificate certificate{nullptr, X509_free};
};

TestAuthority::TestAuthority(std::string name) : keys_(std::make_unique<Keys>()) {
    std::string pattern = (fs::temp_directory_path() / "pelter-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("no temporary folder");
    dir_ = pattern;
    keys_->certificate = new_certificate(keys_->key.get(), name, serial_++, -DAY, 30 * DAY);
    X509* ca = keys_->certificate.get();
    // Issuer and subject are the same name, which together with signing by its own key makes this
    // a self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed by `issue`: the authority key identifier of each server certificate is taken from
    // this extension.
    add_extension(ca, ca, NID_subject_key_identifier, "hash");
    if (X509_sign(ca, keys_->key.get(), EVP_sha256()) == 0) fail("signing the authority");
    ca_file_ = dir_ / "ca.pem";
    write_pem(ca_file_, ca, nullptr);
}

// Defined here because destroying `keys_` needs the complete `Keys`. The files handed out by
// `issue` go with the folder, so the authority must outlive their use.
TestAuthority::~TestAuthority() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

IssuedCertificate TestAuthority::issue(const std::string& stem, const CertificateRequest& request) {
    const Key key = new_key();
    // An expired certificate ran from 30 days ago to one day ago; a normal one runs from one day
    // ago to 30 days ahead.
    const long from = request.expired ? -30 * DAY : -DAY;
    const long to = request.expired ? -DAY : 30 * DAY;
    const std::string common_name = request.dns_names.empty() ? "server" : request.dns_names.front();
    Certificate certificate = new_certificate(key.get(), common_name, serial_++, from, to);
    X509* issued = certificate.get();
    X509* ca = keys_->certificate.get();
    X509_set_issuer_name(issued, X509_get_subject_name(ca));
    std::string names;
    for (const auto& dns : request.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : request.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    add_extension(issued, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(issued, ca, NID_ext_key_usage, "serverAuth");
    add_extension(issued, ca, NID_authority_key_identifier, "keyid:always");
    if (!names.empty()) add_extension(issued, ca, NID_subject_alt_name, names);
    if (X509_sign(issued, keys_->key.get(), EVP_sha256()) == 0) fail("signing " + stem);
    IssuedCertificate files{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
    write_pem(files.certificate, issued, nullptr);
    write_pem(files.key, nullptr, key.get());
    fs::permissions(files.key, fs::perms::owner_read | fs::perms::owner_write);
    return files;
}

}  // namespace pelter::test
