#include "agent/download/transfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "agent/download/signature_fetch.h"
#include "host/interrupt.h"

namespace {

const std::string SERVER_ADVICE =
    "Check your internet connectivity, proxy server, firewall, and virus scanner "
    "settings and rerun the installer.";

}  // namespace

const std::string CONNECTIVITY_ADVICE = "\n\n. " + SERVER_ADVICE;

namespace {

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
        report("Error: Failed to initialize the installer - " + text_of(rc) + CONNECTIVITY_ADVICE);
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
        report("Internal Error: Failed to initialize the download process - " + text_of(rc));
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

// What the HEAD's final response says, once it came: an HTTP error code,
// or a content coding the GET could not decode (libcurl would fail only on
// the GET's body). Reported; false then.
bool head_response_acceptable(CURL* h, const HeaderCapture& headers, ReportFn report) {
    long code = 0;
    const CURLcode rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
        report("Error: Download process failed - " + text_of(rc) + CONNECTIVITY_ADVICE);
        return false;
    }
    if (code == 404) {
        report("Could not reach the download server. " + SERVER_ADVICE);
        return false;
    }
    if (code >= 400) {
        report("Error: Download process failed. Received an HTTP code: " + std::to_string(code) +
                   ". " + SERVER_ADVICE);
        return false;
    }
    if (headers.undecodable[0] != '\0') {
        report("Error: Download process failed - Content-Encoding \"" +
                   printable_name(headers.undecodable) +
                   "\" of the agent zip cannot be decoded (only gzip and deflate can)");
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
        report("Error: Failed to initialize the installer - " + text_of(rc) + CONNECTIVITY_ADVICE);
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
    report("Error: Download process failed - " + text_of(rc) + CONNECTIVITY_ADVICE);
    return false;
}

// Finish: stdio holds the last part of the body until the file is closed; a
// disk that fills up then must fail the download like a short write does.
bool close_destination(std::unique_ptr<FILE, FileClose>& file, ReportFn report) {
    if (std::fclose(file.release()) == 0)
        return true;
    int err = errno;
    report("Error: Download process failed - " + std::string(std::strerror(err)) +
               CONNECTIVITY_ADVICE);
    return false;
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

AgentTransfer::DestinationRemover::~DestinationRemover() {
    if (path.empty())
        return;
    if (!keep)
        unlink(path.c_str());
    set_interrupt_download("");
}

bool AgentTransfer::open(const std::string& destination, const std::string& url, bool verify,
                         ReportFn report) {
    // The file and its registration for removal on an interrupt come into
    // being together.
    int open_errno = 0;
    {
        InterruptBlock block;
        file_.reset(std::fopen(destination.c_str(), "wb"));
        open_errno = errno;
        if (file_) {
            remover_.path = destination;
            set_interrupt_download(destination);
        }
    }
    if (!file_) {
        report("Internal Error: Failed to create local download cache - " +
                   std::string(std::strerror(open_errno)) + ".\n\nPlease rerun the installer.");
        return false;
    }
    if (verify)
        verifier_ = std::make_unique<AgentZipVerifier>();
    body_.file = file_.get();
    body_.verifier = verifier_.get();
    url_ = url;
    handle_.reset(curl_easy_init());
    if (!handle_) {
        report("Internal Error: Failed to initialize the download process - " +
                   text_of(CURLE_FAILED_INIT));
        return false;
    }
    stores_ = choose_trust_stores();
    return set_options(handle_.get(), url_, stores_.front(), report);
}

bool AgentTransfer::head(std::string& etag, ReportFn report) {
    const CURLcode rc = perform_head(handle_.get(), stores_, headers_);
    if (rc != CURLE_OK) {
        report("Error: Download process failed - " + text_of(rc) + CONNECTIVITY_ADVICE);
        return false;
    }
    if (!head_response_acceptable(handle_.get(), headers_, report))
        return false;
    etag = headers_.etag;
    return true;
}

bool AgentTransfer::get(std::string& etag, ReportFn report) {
    if (!fetch_zip(handle_.get(), body_, headers_, report))
        return false;
    etag = headers_.etag;
    return close_destination(file_, report);
}

bool AgentTransfer::verify_signature(const std::vector<AgentKey>& keys, std::string& key_id,
                                     ReportFn report) {
    std::string text;
    SignatureResult result;
    if (fetch_signature(handle_.get(), signature_url(url_), text, result)) {
        const FileDescriptor zip(::open(remover_.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        result = verifier_->finish(text, keys, zip.fd);
    }
    if (result.status != SignatureStatus::verified) {
        report(signature_failure_message(result));
        return false;
    }
    key_id = result.key_id;
    return true;
}

void AgentTransfer::finish() {
    handle_.reset();
    remover_.keep = true;
}
