#include "agent/download/response_headers.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "host/paths.h"

namespace {

// The status line that starts every response of a transfer: each redirect,
// the final response, and a proxy's answer to CONNECT.
const char* const STATUS_LINE_PREFIX = "HTTP/";
const char* const CODING_HEADER_PREFIX = "Content-Encoding:";

// What libcurl decodes once it is asked to (the bundled one is built with
// zlib alone); each name also in the alias libcurl knows it by.
const char* const DECODABLE_CODINGS[] = {"identity", "none", "gzip", "x-gzip", "deflate"};

const char* const CUT_MARK = "...";

bool starts_with(const char* line, size_t n, const char* prefix) {
    const size_t len = std::strlen(prefix);
    return n >= len && std::memcmp(line, prefix, len) == 0;
}

bool starts_with_any_case(const char* line, size_t n, const char* prefix) {
    const size_t len = std::strlen(prefix);
    return n >= len && strncasecmp(line, prefix, len) == 0;
}

// libcurl's blanks between names, and the white space it drops after one.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_space(char c) {
    return is_blank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void keep_etag(HeaderCapture& capture, const char* line, size_t n) {
    if (n + 1 > ETAG_BUFFER_SIZE) {
        if (!capture.long_line_reported) {
            std::fputs("Internal Error: HTTP header data longer than expected\n", stderr);
            std::fflush(stderr);
            capture.long_line_reported = true;
        }
        return;
    }
    std::memset(capture.etag, 0, n + 1);
    // The line less its last byte (the line feed), cut at a NUL should the
    // server have sent one.
    for (size_t i = 0; i + 1 < n && line[i] != '\0'; ++i)
        capture.etag[i] = line[i];
}

void keep_coding_name(HeaderCapture& capture, const char* name, size_t len) {
    const size_t room = CODING_NAME_SIZE - 1;
    if (len <= room) {
        std::memcpy(capture.undecodable, name, len);
        capture.undecodable[len] = '\0';
        return;
    }
    const size_t kept = room - std::strlen(CUT_MARK);
    std::memcpy(capture.undecodable, name, kept);
    std::strcpy(capture.undecodable + kept, CUT_MARK);
}

// The value after "Content-Encoding:", split as libcurl splits it: blanks
// and commas skipped, a name running to the next comma less the white space
// at its end. The line ends at its length or at a NUL, where libcurl's copy
// of it ends.
void check_codings(HeaderCapture& capture, const char* value, size_t n) {
    size_t i = 0;
    while (i < n && value[i] != '\0' && capture.undecodable[0] == '\0') {
        while (i < n && (is_blank(value[i]) || value[i] == ','))
            ++i;
        const size_t start = i;
        size_t len = 0;
        for (; i < n && value[i] != '\0' && value[i] != ','; ++i)
            if (!is_space(value[i]))
                len = i - start + 1;
        if (len > 0 && !coding_is_decodable(std::string(value + start, len)))
            keep_coding_name(capture, value + start, len);
    }
}

}  // namespace

void clear_response(HeaderCapture& capture) {
    std::memset(capture.etag, 0, sizeof capture.etag);
    std::memset(capture.undecodable, 0, sizeof capture.undecodable);
}

size_t header_callback(char* line, size_t size, size_t nitems, void* userdata) {
    const size_t n = size * nitems;
    HeaderCapture& capture = *static_cast<HeaderCapture*>(userdata);
    // A new response begins: what an earlier one (a redirect) brought does
    // not describe the zip this one leads to.
    if (starts_with(line, n, STATUS_LINE_PREFIX))
        clear_response(capture);
    else if (starts_with_any_case(line, n, ETAG_HEADER_PREFIX.c_str()))
        keep_etag(capture, line, n);
    else if (starts_with_any_case(line, n, CODING_HEADER_PREFIX)) {
        const size_t prefix = std::strlen(CODING_HEADER_PREFIX);
        check_codings(capture, line + prefix, n - prefix);
    }
    return n;
}

bool coding_is_decodable(const std::string& name) {
    for (const char* known : DECODABLE_CODINGS)
        if (strcasecmp(name.c_str(), known) == 0 && name.size() == std::strlen(known))
            return true;
    return false;
}

std::string printable_name(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    return out;
}
