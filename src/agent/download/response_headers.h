// What the download keeps of the header lines of a request's responses:
// the ETag line and any content coding it cannot decode, of the final
// response of a redirect chain only.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t ETAG_BUFFER_SIZE = 64;

// Room for a content coding's name as a message repeats it: longer names
// are cut, with "..." at the end.
constexpr size_t CODING_NAME_SIZE = 40;

// The header callback's userdata, one for the whole download: its requests
// (the HEAD, its tries with another trust store, the GET) each start from
// clear_response.
struct HeaderCapture {
    // Whether the line about a too long ETag line has been written: once
    // per run, however many responses carry one.
    bool long_line_reported = false;
    // The first content coding of the response that cannot be decoded
    // (neither identity nor one of zlib's), NUL-terminated; "" when none.
    char undecodable[CODING_NAME_SIZE] = {};
    // The response's ETag line less its last byte, NUL-terminated; "" when
    // it had none that fits. Last, so that a write past it leaves the
    // struct.
    char etag[ETAG_BUFFER_SIZE] = {};
};

// Forgets what the last response brought (the ETag line, the coding), not
// whether the long-line message was written.
void clear_response(HeaderCapture& capture);

// libcurl header callback; userdata is a HeaderCapture.
// - A status line (starting with "HTTP/", the first line of every response:
//   redirects, the final one, a proxy's CONNECT answer) clears the response,
//   so only the final response's lines are kept.
// - A line starting with ETAG_HEADER_PREFIX (any case) that fits (length +
//   1 <= ETAG_BUFFER_SIZE) replaces etag, less the line's last byte, cut at
//   a NUL. A longer one is refused, with "Internal Error: HTTP header data
//   longer than expected" on stderr unless long_line_reported.
// - A "Content-Encoding:" line (any case) is read as libcurl reads it (names
//   between commas, blanks around them dropped): the first name that
//   coding_is_decodable refuses goes into undecodable, unless one is there.
// Always returns the line length.
size_t header_callback(char* line, size_t size, size_t nitems, void* userdata);

// Whether the bundled libcurl decodes the content coding of that name (any
// case): identity (or none), gzip (or x-gzip) and deflate.
bool coding_is_decodable(const std::string& name);

// name with every byte outside printable ASCII, a double quote and a
// backslash written as \xNN, for a message.
std::string printable_name(const std::string& name);
