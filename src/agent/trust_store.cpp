#include "agent/trust_store.h"

#include <cstdlib>
#include <unistd.h>

#include <openssl/x509.h>

const std::vector<std::string> CA_BUNDLE_CANDIDATES = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

namespace {

std::string non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

TrustStore choose_trust_store() {
    // OpenSSL's own convention, which most TLS clients honour: a user who
    // names a trust store gets exactly that one.
    TrustStore chosen{non_empty_env("SSL_CERT_FILE"), non_empty_env("SSL_CERT_DIR")};
    if (!chosen.ca_file.empty() || !chosen.ca_dir.empty())
        return chosen;
    for (const std::string& candidate : CA_BUNDLE_CANDIDATES) {
        if (access(candidate.c_str(), R_OK) == 0)
            return {candidate, ""};
    }
    // Last resort: where this OpenSSL was built to look. Named explicitly:
    // left to OpenSSL, it would read the (empty) variables above instead. A
    // file that is not there would fail the transfer even where the
    // directory holds the certificates, so it is named only when readable.
    const std::string default_file = X509_get_default_cert_file();
    return {access(default_file.c_str(), R_OK) == 0 ? default_file : "",
            X509_get_default_cert_dir()};
}
