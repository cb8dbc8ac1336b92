// Keeping the cached install agent current against the download server.
#pragma once

#include <cstddef>
#include <string>

#include "host/report.h"

constexpr size_t ETAG_BUFFER_SIZE = 64;

extern const std::string CONNECTIVITY_ADVICE;

// Makes the cached agent current. The URL is KZ_INTERNAL_INSTALL_AGENT_URL
// when that is set (even empty), else url; https only, for redirects too.
// A HEAD captures the ETag line of its final response, verified with the
// first store of choose_trust_stores and, only when the server's or the
// proxy's certificate failed verification (behind a named https proxy, also
// on a failed TLS connection: libcurl reports the server's failure so
// there), once more with the next store (the capture cleared first); when the cached agent's start script exists
// and the validation file holds the same line, returns true with nothing
// downloaded. Otherwise removes the validation file (forget_etag), moves the
// agent cache directory aside and removes it (retire_agent_dir), GETs the
// zip into destination with the store the HEAD succeeded with and stores the
// captured line when there is one, returning true. The old agent and its
// line go, and the new line is stored, only while check_cache_path of the
// cache root, made right before each, finds the cache private: a refused
// cache is never written.
// The destination file is removed on every way out except a completed GET.
// Every failure is reported through report before false is returned.
bool download_install_agent(const std::string& destination, const std::string& url,
                            ReportFn report);

// libcurl header callback of the HEAD. userdata is an ETAG_BUFFER_SIZE
// buffer; a status line (starting with "HTTP/", the first line of every
// response: redirects, the final one, a proxy's CONNECT answer) empties it,
// so only the final response's line is kept. A line starting with
// ETAG_HEADER_PREFIX (any case) that fits (length + 1 <= buffer size)
// replaces its content, less the line's last byte. A longer one is refused
// with a line on stderr. Always returns the line length.
size_t etag_header_callback(char* line, size_t size, size_t nitems, void* userdata);

// libcurl write callback of the GET; userdata is the destination FILE*.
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
