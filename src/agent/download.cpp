#include "agent/download.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "agent/agent_cache.h"
#include "agent/cache_access.h"
#include "agent/trust_store.h"
#include "host/closers.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "host/text_file.h"

const std::string CONNECTIVITY_ADVICE =
    "\n\n. Check your internet connectivity, proxy server, firewall, and virus scanner "
    "settings and rerun the installer.";

namespace {

const char* const SERVER_ADVICE =
    "Check your internet connectivity, proxy server, firewall, and virus scanner "
    "settings and rerun the installer.";

// Redirect cap and stall limit: the installer is silent, so a redirect loop
// or a server that stops sending must end in an error, not a hang.
constexpr long MAX_REDIRECTS = 30;
constexpr long LOW_SPEED_BYTES = 1;
constexpr long LOW_SPEED_SECONDS = 60;

struct CurlCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Removes the destination file when the download did not bring a zip, so
// that no empty or partial file is ever taken for an agent zip later.
struct DestinationRemover {
    std::string path;
    bool keep = false;
    ~DestinationRemover() {
        if (path.empty())
            return;
        if (!keep)
            unlink(path.c_str());
        set_interrupt_download("");
    }
};

std::string text_of(CURLcode rc) {
    return curl_easy_strerror(rc);
}

const char* or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

// Names both locations, so that nothing of libcurl's or OpenSSL's own
// defaults is added to the chosen store (this libcurl falls back to
// OpenSSL's compiled-in paths when both are unset, which no chosen store
// leaves them); the same store for the TLS session to an https:// proxy,
// which would otherwise fall back to OpenSSL's compiled-in directory that
// only some distributions have. Verification of the peer and its host name
// stays on, as libcurl defaults it.
CURLcode set_trust_store(CURL* h, const TrustStore& store) {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_CAINFO, or_null(store.ca_file));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_CAPATH, or_null(store.ca_dir));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, or_null(store.ca_file));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, or_null(store.ca_dir));
    return rc;
}

}  // namespace

namespace {

// The status line that starts every response of a transfer: each redirect,
// the final response, and a proxy's answer to CONNECT.
const std::string STATUS_LINE_PREFIX = "HTTP/";

}  // namespace

size_t etag_header_callback(char* line, size_t size, size_t nitems, void* userdata) {
    size_t n = size * nitems;
    // A new response begins: what an earlier one (a redirect) captured does
    // not describe the zip this one leads to, so it is dropped.
    if (n >= STATUS_LINE_PREFIX.size() &&
        std::memcmp(line, STATUS_LINE_PREFIX.data(), STATUS_LINE_PREFIX.size()) == 0) {
        std::memset(userdata, 0, ETAG_BUFFER_SIZE);
        return n;
    }
    const size_t prefix_len = ETAG_HEADER_PREFIX.size();
    if (n < prefix_len || strncasecmp(line, ETAG_HEADER_PREFIX.c_str(), prefix_len) != 0)
        return n;
    if (n + 1 > ETAG_BUFFER_SIZE) {
        std::fputs("Internal Error: HTTP header data longer than expected\n", stderr);
        std::fflush(stderr);
        return n;
    }
    char* buf = static_cast<char*>(userdata);
    std::memset(buf, 0, n + 1);
    // The line less its last byte (the line feed), cut at a NUL should the
    // server have sent one.
    for (size_t i = 0; i + 1 < n && line[i] != '\0'; ++i)
        buf[i] = line[i];
    return n;
}

size_t write_body_callback(char* data, size_t size, size_t nitems, void* userdata) {
    return std::fwrite(data, size, nitems, static_cast<FILE*>(userdata));
}

bool stored_etag_matches(const std::string& dir, const std::string& etag) {
    if (etag.empty())
        return false;
    std::string path = dir + "/" + VALIDATE_FILE_NAME;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::string line;
    return read_first_line(path, line) && line == etag;
}

void store_etag(const std::string& dir, const std::string& etag) {
    if (dir.empty() || etag.empty())
        return;
    write_text_file(dir + "/" + VALIDATE_FILE_NAME, etag);
}

void forget_etag(const std::string& dir) {
    if (dir.empty())
        return;
    unlink((dir + "/" + VALIDATE_FILE_NAME).c_str());
}

namespace {

// The destination file, opened together with its registration for removal
// on an interrupt. Reports and returns false when it cannot be created.
bool open_destination(const std::string& destination, DestinationRemover& remover,
                      std::unique_ptr<FILE, FileClose>& file, ReportFn report) {
    int open_errno = 0;
    {
        InterruptBlock block;
        file.reset(std::fopen(destination.c_str(), "wb"));
        open_errno = errno;
        if (file) {
            remover.path = destination;
            set_interrupt_download(destination);
        }
    }
    if (file)
        return true;
    report("Internal Error: Failed to create local download cache - " +
               std::string(std::strerror(open_errno)) + ".\n\nPlease rerun the installer.",
           true);
    return false;
}

// Options: the URL, then the ones the installer adds, set and checked
// together, failing closed. The agent fetched here gets run: only https, for
// the first request and every redirect, a bounded number of redirects, an
// end to stalled transfers, and the trust store to try first.
bool set_options(CURL* h, const std::string& url, const TrustStore& store, ReportFn report) {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (rc != CURLE_OK) {
        report("Error: Failed to initialize the installer - " + text_of(rc) + CONNECTIVITY_ADVICE,
               true);
        return false;
    }
    rc = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SECONDS);
    if (rc == CURLE_OK)
        rc = set_trust_store(h, store);
    if (rc != CURLE_OK) {
        report("Internal Error: Failed to initialize the download process - " + text_of(rc), true);
        return false;
    }
    return true;
}

// Whether the environment names a proxy for https URLs, as libcurl reads it.
bool https_proxy_named() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// Whether a transfer may have failed because a certificate could not be
// verified with the store in use. Behind an https:// proxy this libcurl
// reports a server certificate it could not verify as a failed TLS
// connection ("SSL connect error"), not as a failed verification, so with a
// proxy named that error counts too: at worst one more HEAD that fails the
// same way.
bool verification_may_have_failed(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION ||
           (rc == CURLE_SSL_CONNECT_ERROR && https_proxy_named());
}

// The HEAD itself, with the trust store set_options gave the handle, then
// once with each further store of choose_trust_stores while the peer's or
// the proxy's certificate could not be verified (libcurl reports both
// alike): the store tried first may lack a CA the system trusts. Each try
// captures the ETag line afresh. The handle keeps the store that succeeded
// for the GET; a failure is that of the last try.
CURLcode perform_head(CURL* h, const std::vector<TrustStore>& stores, char* etag_buffer) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, etag_header_callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, etag_buffer);
    CURLcode rc = curl_easy_perform(h);
    for (size_t i = 1; i < stores.size() && verification_may_have_failed(rc); ++i) {
        rc = set_trust_store(h, stores[i]);
        if (rc != CURLE_OK)
            return rc;
        std::memset(etag_buffer, 0, ETAG_BUFFER_SIZE);
        rc = curl_easy_perform(h);
    }
    return rc;
}

// HEAD: the ETag line lands in etag_buffer. Reports and returns false on a
// transfer failure or an HTTP error code.
bool send_head(CURL* h, const std::vector<TrustStore>& stores, char* etag_buffer,
               ReportFn report) {
    CURLcode rc = perform_head(h, stores, etag_buffer);
    long code = 0;
    if (rc == CURLE_OK)
        rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
        report("Error: Download process failed - " + text_of(rc) + CONNECTIVITY_ADVICE, true);
        return false;
    }
    if (code == 404) {
        report(std::string("Could not reach the download server. ") + SERVER_ADVICE, true);
        return false;
    }
    if (code >= 400) {
        report("Error: Download process failed. Received an HTTP code: " + std::to_string(code) +
                   ". " + SERVER_ADVICE,
               true);
        return false;
    }
    return true;
}

// GET: the body goes to file. Reports and returns false on any failure.
bool send_get(CURL* h, FILE* file, ReportFn report) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body_callback);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, file);
    if (rc != CURLE_OK) {
        report("Error: Failed to initialize the installer - " + text_of(rc) + CONNECTIVITY_ADVICE,
               true);
        return false;
    }
    rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        report("Error: Download process failed - " + text_of(rc) + CONNECTIVITY_ADVICE, true);
        return false;
    }
    return true;
}

// Finish: stdio holds the last part of the body until the file is closed; a
// disk that fills up then must fail the download like a short write does.
bool close_destination(std::unique_ptr<FILE, FileClose>& file, ReportFn report) {
    if (std::fclose(file.release()) == 0)
        return true;
    int err = errno;
    report("Error: Download process failed - " + std::string(std::strerror(err)) +
               CONNECTIVITY_ADVICE,
           true);
    return false;
}

}  // namespace

bool download_install_agent(const std::string& destination, const std::string& url,
                            ReportFn report) {
    const char* override_url = std::getenv("KZ_INTERNAL_INSTALL_AGENT_URL");
    const std::string chosen_url = override_url ? override_url : url;

    // Released in reverse order: handle, buffer, file, then the removal of
    // the destination file if the download did not complete.
    DestinationRemover remover;
    std::unique_ptr<FILE, FileClose> file;
    if (!open_destination(destination, remover, file, report))
        return false;
    std::unique_ptr<char[]> etag_buffer;
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) {
        report("Internal Error: Failed to initialize the download process - " +
                   text_of(CURLE_FAILED_INIT),
               true);
        return false;
    }
    const std::vector<TrustStore> stores = choose_trust_stores();
    if (!set_options(handle.get(), chosen_url, stores.front(), report))
        return false;

    etag_buffer = std::make_unique<char[]>(ETAG_BUFFER_SIZE);  // zero-filled
    if (!send_head(handle.get(), stores, etag_buffer.get(), report))
        return false;

    // Decision: a cached agent whose recorded ETag line is the server's is
    // current.
    const std::string etag(etag_buffer.get());
    const std::string root = cache_root();
    if (!cached_agent_dir().empty() && stored_etag_matches(root, etag))
        return true;
    // The old agent goes before any byte of the new one arrives, and its
    // validation line with it, first: so the file never describes an agent
    // other than the one in place, also when this download brings no line or
    // fails. The agent is moved aside: a rename works whatever it holds, so
    // the new agent's place is always free. Only in a cache that keeps to the
    // trust rule: a foreign one is refused when the agent is taken, untouched.
    if (check_cache_path(root).trust == CacheTrust::Private) {
        forget_etag(root);
        retire_agent_dir(root);
    }

    if (!send_get(handle.get(), file.get(), report))
        return false;

    handle.reset();
    etag_buffer.reset();
    // The new ETag is recorded only for a body that is all on disk.
    if (!close_destination(file, report))
        return false;
    // Checked again at the moment of use: a cache swapped in while the
    // server was asked is refused when the agent is taken, and nothing may be
    // written into it before that.
    if (check_cache_path(root).trust == CacheTrust::Private)
        store_etag(root, etag);
    remover.keep = true;
    return true;
}
