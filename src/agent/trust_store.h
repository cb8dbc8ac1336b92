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

// The bundle files tried in order when the environment names none.
extern const std::vector<std::string> CA_BUNDLE_CANDIDATES;

// SSL_CERT_FILE and SSL_CERT_DIR, each when set and not empty, and nothing
// else when either is; otherwise the first readable file of
// CA_BUNDLE_CANDIDATES; otherwise the TLS library's compiled-in default
// directory, with its default file when that is readable.
TrustStore choose_trust_store();
