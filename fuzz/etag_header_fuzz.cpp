// Any header line, of any length and content: the callback stays inside its
// 64-byte buffer, leaves it NUL-terminated and always returns the line length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly sized heap copies, so that AddressSanitizer sees any access
    // past the line or the buffer.
    std::unique_ptr<char[]> line(new char[size ? size : 1]);
    if (size)
        std::memcpy(line.get(), data, size);
    std::unique_ptr<char[]> buf(new char[ETAG_BUFFER_SIZE]());
    std::memcpy(buf.get(), "previous", 9);
    size_t half = size / 2;
    // Split into size * nitems the way libcurl may pass it.
    size_t result = (half && size % half == 0 && size / half == 2)
                        ? etag_header_callback(line.get(), half, 2, buf.get())
                        : etag_header_callback(line.get(), 1, size, buf.get());
    if (result != size)
        std::abort();
    if (!std::memchr(buf.get(), '\0', ETAG_BUFFER_SIZE))
        std::abort();
    return 0;
}
