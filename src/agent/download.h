// Keeping the cached install agent current against the download server.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/agent_keys.h"
#include "agent/agent_signature.h"
#include "agent/response_headers.h"
#include "host/report.h"

// The largest agent zip the download takes, as the server announces or
// sends it and once decoded: far above any install agent, and a bound all
// the same, since the zip is written below /tmp, which is often memory.
constexpr unsigned long long MAX_AGENT_ZIP_BYTES = 1ULL << 30;  // 1 GiB

extern const std::string CONNECTIVITY_ADVICE;

// Makes the cached agent current. The URL is KZ_INTERNAL_INSTALL_AGENT_URL
// when that is set (even empty), else url; https only, for redirects too;
// "Accept-Encoding: identity" on every request, and a body a server encodes
// all the same (gzip, deflate) decoded, up to MAX_AGENT_ZIP_BYTES.
// A HEAD captures the ETag line of its final response, verified with the
// first store of choose_trust_stores and, only when the server's or the
// proxy's certificate failed verification (behind a named https proxy, also
// on a failed TLS connection: libcurl reports the server's failure so
// there), once more with the next store (the capture cleared first). A
// final response whose Content-Encoding names a coding that cannot be
// decoded fails the download there. When the cached agent's start script
// exists and the validation file holds the HEAD's line, returns true with
// nothing downloaded. Otherwise removes the validation file (forget_etag),
// moves the agent cache directory aside and removes it (retire_agent_dir),
// GETs the zip into destination with the store the HEAD succeeded with and
// stores the ETag line of the GET's final response, the one that describes
// the body written (a balancer or CDN edge may have answered the HEAD from
// another copy), or the HEAD's when the GET brought none; returns true. The
// old agent and its line go, and the new line is stored, only while
// check_cache_path of the cache root, made right before each, finds the
// cache private: a refused cache is never written.
// With keys (the installer file carries some), the agent must be signed
// with one of them: a cached agent is current only when, besides its line,
// the key record (key_record_vouches) names one of keys; and a new zip is
// fed to an AgentZipVerifier as it is written, its signature fetched after
// the GET on the same handle (fetch_signature at signature_url of the URL)
// and checked; on any failure signature_failure_message is reported and
// nothing is stored. Only once it verified are the key record (the
// verifying key's id) and then the line stored, under the same check of
// the cache. Without keys no key record is read or written, and the
// requests are those above. Whichever run moves the old agent aside
// removes its key record with its line.
// The destination file is removed on every way out except a completed GET
// (and, with keys, a verified signature).
// Every failure is reported through report before false is returned.
bool download_install_agent(const std::string& destination, const std::string& url,
                            ReportFn report, const std::vector<AgentKey>& keys = {});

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

// Whether the first line of dir + "/" + VALIDATE_FILE_NAME equals etag
// exactly. An empty etag, a missing or unreadable file give false.
bool stored_etag_matches(const std::string& dir, const std::string& etag);

// Writes etag, with no terminator, to dir + "/" + VALIDATE_FILE_NAME, never
// through a symbolic link of that name (write_text_file). Does nothing when
// either is empty; failures are silent.
void store_etag(const std::string& dir, const std::string& etag);

// Removes dir + "/" + VALIDATE_FILE_NAME (a symbolic link of that name
// itself, never what it points to). Does nothing when dir is empty;
// failures are silent.
void forget_etag(const std::string& dir);
