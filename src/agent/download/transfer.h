// The HTTPS transfer of the install agent zip: one libcurl handle for all
// its requests, set up once (https only, for redirects too; a bounded
// number of redirects; an end to stalled transfers; "Accept-Encoding:
// identity" on every request, and a body a server encodes all the same
// (gzip, deflate) decoded, up to MAX_AGENT_ZIP_BYTES; the trust store
// chosen by choose_trust_stores), then a HEAD with its ETag line, a GET into
// a file with its own, and the zip's signature fetched and checked on the
// same handle. Whether to download at all, and what is kept of it, is for
// the caller to decide (agent/cached_agent.h): nothing here reads or writes
// the cache.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "agent/download/agent_signature.h"
#include "agent/download/response_headers.h"
#include "agent/download/trust_store.h"
#include "format/agent_keys.h"
#include "host/closers.h"
#include "host/report.h"

// The largest agent zip the download takes, as the server announces or
// sends it and once decoded: far above any install agent, and a bound all
// the same, since the zip is written below /tmp, which is often memory.
constexpr unsigned long long MAX_AGENT_ZIP_BYTES = 1ULL << 30;  // 1 GiB

// What ends the message of a failed transfer.
extern const std::string CONNECTIVITY_ADVICE;

// The write callback's userdata of the GET.
struct BodySink {
    FILE* file = nullptr;
    unsigned long long written = 0;  // bytes, decoded
    bool too_large = false;          // the body went past MAX_AGENT_ZIP_BYTES
    AgentZipVerifier* verifier = nullptr;  // given what is written, when not null
};

// libcurl write callback of the GET; userdata is a BodySink. Writes the
// data to its file, counts it and hands what was written to the verifier,
// if any; data that would take the body past MAX_AGENT_ZIP_BYTES is not
// written: too_large is set and 0 returned, which ends the transfer.
size_t write_body_callback(char* data, size_t size, size_t nitems, void* userdata);

// One transfer, its steps called in order: open, head, then get,
// verify_signature (only when opened to verify) and finish, each only
// after the one before succeeded. Every failure is reported through report
// before false is returned. The destination file is removed when the
// object goes, unless finish was called: no empty or partial file is ever
// taken for an agent zip later.
class AgentTransfer {
public:
    AgentTransfer() = default;
    AgentTransfer(const AgentTransfer&) = delete;
    AgentTransfer& operator=(const AgentTransfer&) = delete;

    // Creates destination, registered for removal on an interrupt, before
    // anything is sent; then the handle for url with the options above and
    // the first of choose_trust_stores. With verify, the zip is fed to an
    // AgentZipVerifier as it is written.
    bool open(const std::string& destination, const std::string& url, bool verify, ReportFn report);

    // HEAD: etag receives the ETag line of its final response ("" for
    // none), verified with the first trust store and, only when the
    // server's or the proxy's certificate failed verification (behind a
    // named https proxy, also on a failed TLS connection: libcurl reports
    // the server's failure so there), once more with each next store (the
    // capture cleared first). Fails on a transfer failure, an HTTP error
    // code, and a final response whose Content-Encoding names a coding that
    // cannot be decoded: that is known before the cached agent is touched.
    bool head(std::string& etag, ReportFn report);

    // GET into destination with the store the HEAD succeeded with, then
    // closes it (a disk that fills up on the last write fails too): etag
    // receives the ETag line of its final response ("" for none), the one
    // that describes the body written. The header callback is taken off the
    // handle afterwards, whatever the outcome.
    bool get(std::string& etag, ReportFn report);

    // The zip's signature fetched on the same handle (fetch_signature at
    // signature_url of the URL), checked with what the verifier was fed and
    // keys; on success the verifying key's id lands in key_id, otherwise the
    // one line of signature_failure_message is reported.
    bool verify_signature(const std::vector<AgentKey>& keys, std::string& key_id, ReportFn report);

    // Ends the handle and keeps the destination file.
    void finish();

private:
    struct CurlCleanup {
        void operator()(CURL* h) const { curl_easy_cleanup(h); }
    };
    // Removes the destination file when it goes, unless kept, and ends its
    // registration for removal on an interrupt.
    struct DestinationRemover {
        std::string path;
        bool keep = false;
        ~DestinationRemover();
    };

    // Released in reverse order: the handle, what its callbacks write to,
    // the file, then the removal of the destination file unless kept.
    DestinationRemover remover_;
    std::unique_ptr<FILE, FileClose> file_;
    HeaderCapture headers_;
    std::unique_ptr<AgentZipVerifier> verifier_;
    BodySink body_;
    std::string url_;
    std::vector<TrustStore> stores_;
    std::unique_ptr<CURL, CurlCleanup> handle_;
};
