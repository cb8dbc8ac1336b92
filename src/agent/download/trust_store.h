// Which CA certificates the download trusts. A static libcurl has no
// installed-library default that fits every distribution, so the trust store
// is chosen at run time from where distributions keep theirs.
#pragma once

#include <string>
#include <vector>

struct TrustStore {
    std::string ca_file;  // CURLOPT_CAINFO; "" for none
    std::string ca_dir;   // CURLOPT_CAPATH; "" for none
};

// The directory of certificates named by OpenSSL's subject hash that most
// distributions keep (update-ca-certificates, openssl rehash).
extern const std::string HASHED_CERT_DIR;

// The bundle files tried in order when the environment names none.
extern const std::vector<std::string> CA_BUNDLE_CANDIDATES;

// Whether dir holds at least one readable entry named as OpenSSL looks a
// certificate up in a hashed directory: eight lower-case hex digits, a dot
// and a decimal number ("5ad8a5d6.0").
bool has_hashed_certificates(const std::string& dir);

// The stores to verify with, in the order they are tried; a later one is
// tried only when the peer's or the proxy's certificate failed verification
// with the one before. Never empty, and no store leaves both fields empty.
// - SSL_CERT_FILE and SSL_CERT_DIR, each when set and not empty, and nothing
//   else when either is;
// - else HASHED_CERT_DIR alone when has_hashed_certificates() says so, then
//   the first readable file of CA_BUNDLE_CANDIDATES, if any, as the second;
// - else the first readable file of CA_BUNDLE_CANDIDATES;
// - else the TLS library's compiled-in default directory, with its default
//   file when that is readable.
std::vector<TrustStore> choose_trust_stores();
