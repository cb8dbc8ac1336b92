/*
 * Derives the signature's URL from the agent's and downloads it into memory over a caller's curl
 * handle. The write callback gathers the body in a sink on the fetching function's stack, and the
 * text moves to the caller only once the transfer and the HTTP status have both been accepted.
 */
#include "agent/signature_fetch.h"

#include <algorithm>
#include <utility>

std::string signature_url(const std::string& agent_url) {
    const size_t scheme = agent_url.find("://");
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    // With no query or fragment the search gives npos, the largest size_t, so min picks the whole
    // length.
    const size_t end_of_path = std::min(agent_url.find_first_of("?#", authority), agent_url.size());
    // This slash may belong to the query: in "h?x=/a" it is at 4, past the path's end at 1, giving
    // "h/.minisig?x=/a".
    const size_t path = agent_url.find('/', authority);
    // Nothing after the host: the request goes to "/", whose signature is
    // "/.minisig" (appending to the host would name another host).
    const std::string suffix = path == std::string::npos || path > end_of_path ? "/.minisig" : ".minisig";
    return agent_url.substr(0, end_of_path) + suffix + agent_url.substr(end_of_path);
}

size_t signature_body_callback(char* data, size_t size, size_t nitems, void* userdata) {
    SignatureSink& sink = *static_cast<SignatureSink*>(userdata);
    const size_t n = size * nitems;
    // The text never exceeds the bound plus one, so this subtraction cannot wrap.
    if (n > MAX_SIGNATURE_FILE_SIZE + 1 - sink.text.size()) {
        sink.text.append(data, MAX_SIGNATURE_FILE_SIZE + 1 - sink.text.size());
        sink.too_large = true;
        return 0;
    }
    sink.text.append(data, n);
    return n;
}

namespace {

const std::string WHAT = "the agent URL with .minisig appended";

bool missing(SignatureResult& failure, const std::string& detail) {
    failure = SignatureResult();
    failure.status = SignatureStatus::missing;
    failure.detail = detail;
    return false;
}

}  // namespace

bool fetch_signature(CURL* h, const std::string& url, std::string& text, SignatureResult& failure) {
    // The handle still points at this local after return; a later transfer on it must set its own
    // write data first.
    SignatureSink sink;
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, signature_body_callback);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // A body cut at the bound ends as a failed write: what came is kept for
    // the reader, which names the size.
    if (rc != CURLE_OK && !sink.too_large)
        return missing(failure, WHAT + " could not be fetched (" + curl_easy_strerror(rc) + ")");
    // Checked for a cut body too, so an oversized error page is not taken for a signature.
    if (code != 200)
        return missing(failure, "the server answered HTTP " + std::to_string(code) + " for " + WHAT);
    text = std::move(sink.text);
    return true;
}
