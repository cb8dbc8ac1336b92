#include "agent/download/trust_store.h"

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>

#include <openssl/x509.h>

#include "host/closers.h"

const std::string HASHED_CERT_DIR = "/etc/ssl/certs";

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

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "[0-9a-f]{8}\.[0-9]+": the names OpenSSL's hashed-directory lookup opens
// for certificates (revocation lists are "HASH.rN" and are not counted).
bool is_hash_name(const std::string& name) {
    if (name.size() < 10 || name[8] != '.')
        return false;
    for (size_t i = 0; i < 8; ++i) {
        if (!is_lower_hex(name[i]))
            return false;
    }
    for (size_t i = 9; i < name.size(); ++i) {
        if (!is_digit(name[i]))
            return false;
    }
    return true;
}

std::string first_readable_bundle() {
    for (const std::string& candidate : CA_BUNDLE_CANDIDATES) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return "";
}

// Where this OpenSSL was built to look. Named explicitly: left to OpenSSL, it
// would read the (empty) variables instead. A file that is not there would
// fail the transfer even where the directory holds the certificates, so it
// is named only when readable.
TrustStore compiled_in_store() {
    const std::string default_file = X509_get_default_cert_file();
    return {access(default_file.c_str(), R_OK) == 0 ? default_file : "",
            X509_get_default_cert_dir()};
}

}  // namespace

bool has_hashed_certificates(const std::string& dir) {
    std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
    while (const dirent* e = d ? readdir(d.get()) : nullptr) {
        // A link whose target is gone, or a file this user may not read,
        // gives OpenSSL nothing either.
        if (is_hash_name(e->d_name) && access((dir + "/" + e->d_name).c_str(), R_OK) == 0)
            return true;
    }
    return false;
}

std::vector<TrustStore> choose_trust_stores() {
    // OpenSSL's own convention, which most TLS clients honour: a user who
    // names a trust store gets exactly that one.
    TrustStore named{non_empty_env("SSL_CERT_FILE"), non_empty_env("SSL_CERT_DIR")};
    if (!named.ca_file.empty() || !named.ca_dir.empty())
        return {named};
    const std::string bundle = first_readable_bundle();
    // The hashed directory first: OpenSSL then reads only the certificates
    // of the issuers it looks up, where a bundle has every one of its
    // certificates decoded when it is loaded (tens of milliseconds for a
    // system's bundle). The bundle stays as the second try, so that a
    // directory that lacks a CA the system's bundle has never makes the
    // trusted servers fewer.
    if (has_hashed_certificates(HASHED_CERT_DIR)) {
        std::vector<TrustStore> stores = {{"", HASHED_CERT_DIR}};
        if (!bundle.empty())
            stores.push_back({bundle, ""});
        return stores;
    }
    if (!bundle.empty())
        return {{bundle, ""}};
    return {compiled_in_store()};
}
