// The signature of a downloaded agent zip: where it lies beside the zip,
// and the request that brings it.
#pragma once

#include <cstddef>
#include <string>

#include <curl/curl.h>

#include "agent/agent_signature.h"

// The URL of the signature of the agent zip at agent_url: ".minisig"
// appended to its path, before any query ("?") or fragment ("#"), which
// stay as they are; a URL without a path (nothing after its host) gets
// "/.minisig", the path it asks for being "/".
std::string signature_url(const std::string& agent_url);

// The write callback's userdata of the signature's GET.
struct SignatureSink {
    std::string text;
    bool too_large = false;  // the body went past MAX_SIGNATURE_FILE_SIZE + 1 bytes
};

// libcurl write callback; userdata is a SignatureSink. Keeps the body up to
// MAX_SIGNATURE_FILE_SIZE + 1 bytes, one more than a signature file may
// hold, so that parse_signature_file refuses it for its size; data that
// would take it further is not kept: too_large is set and 0 returned, which
// ends the transfer.
size_t signature_body_callback(char* data, size_t size, size_t nitems, void* userdata);

// GETs the signature at url on h, a handle the download has set up (https
// only, the trust store that served the zip, Accept-Encoding identity,
// redirects followed) and no header callback on it. True, with the body in
// text, when the final response's status is 200 (a body past the bound
// included: its first MAX_SIGNATURE_FILE_SIZE + 1 bytes). Otherwise false,
// with failure's status missing and its detail naming the status the
// server answered, or the transfer's error.
bool fetch_signature(CURL* h, const std::string& url, std::string& text, SignatureResult& failure);
