// Any header line, of any length and content: the callback stays inside its
// capture, leaves both of its strings NUL-terminated, and always returns the
// line length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/download/response_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly sized heap copies, so that AddressSanitizer sees any access
    // past the line or the capture (whose ETag buffer is its last member).
    std::unique_ptr<char[]> line(new char[size ? size : 1]);
    if (size)
        std::memcpy(line.get(), data, size);
    std::unique_ptr<HeaderCapture> capture(new HeaderCapture());
    std::memcpy(capture->etag, "previous", 9);
    size_t half = size / 2;
    // Split into size * nitems the way libcurl may pass it.
    size_t result = (half && size % half == 0 && size / half == 2)
                        ? header_callback(line.get(), half, 2, capture.get())
                        : header_callback(line.get(), 1, size, capture.get());
    if (result != size)
        std::abort();
    if (!std::memchr(capture->etag, '\0', ETAG_BUFFER_SIZE) ||
        !std::memchr(capture->undecodable, '\0', CODING_NAME_SIZE))
        std::abort();
    return 0;
}
