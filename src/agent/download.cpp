#include "agent/download.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "agent/agent_cache.h"
#include "agent/cache_access.h"
#include "agent/key_record.h"
#include "agent/signature_fetch.h"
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

// Asked for on every request: servers that compress on request (Apache's
// mod_deflate, nginx's gzip) then send the zip itself, with its own ETag.
// Setting it also makes libcurl decode a body a server encodes all the same
// (gzip_static always, object-store metadata), as a browser does.
const char* const ACCEPTED_ENCODING = "identity";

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

size_t write_body_callback(char* data, size_t size, size_t nitems, void* userdata) {
    BodySink& sink = *static_cast<BodySink*>(userdata);
    const size_t n = size * nitems;
    if (n > MAX_AGENT_ZIP_BYTES - sink.written) {
        sink.too_large = true;
        return 0;
    }
    const size_t written = std::fwrite(data, 1, n, sink.file);
    sink.written += written;
    if (sink.verifier)
        sink.verifier->add(data, written);
    return written;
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
// end to stalled transfers, the trust store to try first; the zip itself,
// decoded when a server encodes it anyway, and no larger than a bound
// (libcurl refuses a Content-Length past it, also on the HEAD; the write
// callback counts what is decoded).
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
        rc = curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ACCEPTED_ENCODING);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(MAX_AGENT_ZIP_BYTES));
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
// captures its response afresh. The handle keeps the store that succeeded
// for the GET; a failure is that of the last try.
CURLcode perform_head(CURL* h, const std::vector<TrustStore>& stores, HeaderCapture& headers) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    clear_response(headers);
    CURLcode rc = curl_easy_perform(h);
    for (size_t i = 1; i < stores.size() && verification_may_have_failed(rc); ++i) {
        rc = set_trust_store(h, stores[i]);
        if (rc != CURLE_OK)
            return rc;
        clear_response(headers);
        rc = curl_easy_perform(h);
    }
    return rc;
}

// HEAD: the final response's ETag line lands in headers. Reports and
// returns false on a transfer failure, an HTTP error code, or a content
// coding the GET could not decode: that is known now, before the cached
// agent is touched, where libcurl would fail only on the GET's body.
bool send_head(CURL* h, const std::vector<TrustStore>& stores, HeaderCapture& headers,
               ReportFn report) {
    CURLcode rc = perform_head(h, stores, headers);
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
    if (headers.undecodable[0] != '\0') {
        report("Error: Download process failed - Content-Encoding \"" +
                   printable_name(headers.undecodable) +
                   "\" of the agent zip cannot be decoded (only gzip and deflate can)",
               true);
        return false;
    }
    return true;
}

// GET: the body goes to sink, the final response's ETag line into headers
// (cleared first). Reports and returns false on any failure. The header
// callback is taken off the handle afterwards, whatever the outcome: a
// later request on it captures nothing into headers.
bool fetch_zip(CURL* h, BodySink& sink, HeaderCapture& headers, ReportFn report) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    CURLcode rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body_callback);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (rc != CURLE_OK) {
        report("Error: Failed to initialize the installer - " + text_of(rc) + CONNECTIVITY_ADVICE,
               true);
        return false;
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    clear_response(headers);
    rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    if (rc == CURLE_OK)
        return true;
    // A body decoded past the bound ends as a failed write; it is told as
    // libcurl tells a Content-Length past it.
    if (sink.too_large)
        rc = CURLE_FILESIZE_EXCEEDED;
    report("Error: Download process failed - " + text_of(rc) + CONNECTIVITY_ADVICE, true);
    return false;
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

namespace {

// The old agent goes before any byte of the new one arrives, and its
// validation line with it, first: so the file never describes an agent
// other than the one in place, also when this download brings no line or
// fails. The agent is moved aside: a rename works whatever it holds, so the
// new agent's place is always free. Only in a cache that keeps to the trust
// rule: a foreign one is refused when the agent is taken, untouched.
void retire_cached_agent(const std::string& root) {
    if (check_cache_path(root).trust != CacheTrust::Private)
        return;
    forget_etag(root);
    forget_key_record(root);
    retire_agent_dir(root);
}

// Whether the cached agent is current: its line is the server's and, for an
// installer file that carries keys, one of them vouched for it.
bool cached_agent_current(const std::string& root, const std::string& etag,
                          const std::vector<AgentKey>& keys) {
    return !cached_agent_dir().empty() && stored_etag_matches(root, etag) &&
           (keys.empty() || key_record_vouches(root, keys));
}

// Stores the new agent's line and, when a key vouched for it, that key's
// id; the key record first: a line without it costs a keyed run a
// download, never the other way round. Checked again at the moment of use:
// a cache swapped in while the server was asked is refused when the agent
// is taken, and nothing may be written into it before that.
void record_new_agent(const std::string& root, const std::string& etag, const std::string& key_id) {
    if (check_cache_path(root).trust != CacheTrust::Private)
        return;
    if (!key_id.empty())
        store_key_record(root, key_id);
    store_etag(root, etag);
}

// The signature of the zip written to destination (closed, all on disk),
// fetched on h from beside url and checked with what verifier was fed; the
// file itself is read again only for a legacy signature. On success the
// verifying key's id lands in key_id; otherwise the one line of
// signature_failure_message is reported.
bool check_signature(CURL* h, const std::string& url, const std::string& destination,
                     AgentZipVerifier& verifier, const std::vector<AgentKey>& keys,
                     std::string& key_id, ReportFn report) {
    std::string text;
    SignatureResult result;
    if (fetch_signature(h, signature_url(url), text, result)) {
        const FileDescriptor zip(open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        result = verifier.finish(text, keys, zip.fd);
    }
    if (result.status != SignatureStatus::verified) {
        report(signature_failure_message(result), true);
        return false;
    }
    key_id = result.key_id;
    return true;
}

}  // namespace

bool download_install_agent(const std::string& destination, const std::string& url,
                            ReportFn report, const std::vector<AgentKey>& keys) {
    const char* override_url = std::getenv("KZ_INTERNAL_INSTALL_AGENT_URL");
    const std::string chosen_url = override_url ? override_url : url;

    // Released in reverse order: the handle, what its callbacks write to,
    // the file, then the removal of the destination file if the download did
    // not complete.
    DestinationRemover remover;
    std::unique_ptr<FILE, FileClose> file;
    if (!open_destination(destination, remover, file, report))
        return false;
    HeaderCapture headers;
    // Only a file that carries keys has its zip checked as it is written.
    const std::unique_ptr<AgentZipVerifier> verifier =
        keys.empty() ? std::unique_ptr<AgentZipVerifier>() : std::make_unique<AgentZipVerifier>();
    BodySink body;
    body.file = file.get();
    body.verifier = verifier.get();
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) {
        report("Internal Error: Failed to initialize the download process - " +
                   text_of(CURLE_FAILED_INIT),
               true);
        return false;
    }
    const std::vector<TrustStore> stores = choose_trust_stores();
    if (!set_options(handle.get(), chosen_url, stores.front(), report) ||
        !send_head(handle.get(), stores, headers, report))
        return false;

    // Decision: a cached agent whose recorded ETag line is the server's is
    // current (with keys, when one of them vouched for it).
    const std::string head_etag(headers.etag);
    const std::string root = cache_root();
    if (cached_agent_current(root, head_etag, keys))
        return true;
    retire_cached_agent(root);
    if (!fetch_zip(handle.get(), body, headers, report))
        return false;
    // The line of the response whose body was written: behind a balancer
    // or a CDN the HEAD may have reached another copy of the zip, and its
    // line stored beside this body would keep the agent for good.
    const std::string etag = headers.etag[0] != '\0' ? headers.etag : head_etag;

    // The new ETag is recorded only for a body that is all on disk, and,
    // with keys, signed with one of them.
    if (!close_destination(file, report))
        return false;
    std::string key_id;
    if (verifier &&
        !check_signature(handle.get(), chosen_url, destination, *verifier, keys, key_id, report))
        return false;
    handle.reset();
    record_new_agent(root, etag, key_id);
    remover.keep = true;
    return true;
}
