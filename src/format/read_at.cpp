/*
 * Wraps a descriptor, a string or another reader in closures of one signature, so ranges can nest,
 * and decodes integers from bytes already read.
 */
#include "format/read_at.h"

#include <cerrno>
#include <unistd.h>

uint64_t little_endian(const std::string& s, size_t pos, size_t bytes) {
    uint64_t v = 0;
    // Highest byte first: bytes 34 12 give 0x12, then 0x1234.
    for (size_t i = bytes; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

ReadAt file_reader(int fd) {
    return [fd](uint64_t offset, size_t length, std::string& out) {
        out.assign(length, '\0');
        size_t done = 0;
        while (done < length) {
            const ssize_t n = pread(fd, &out[done], length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means end of file, so a short read fails and leaves zeros in the rest of out.
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
}

ReadAt memory_reader(const std::string& data) {
    return [&data](uint64_t offset, size_t length, std::string& out) {
        // Subtracting after the first test cannot wrap, as offset + length could.
        if (offset > data.size() || length > data.size() - offset)
            return false;
        out.assign(data, static_cast<size_t>(offset), length);
        return true;
    };
}

ReadAt range_reader(const ReadAt& read, uint64_t start, uint64_t size) {
    // Holds its own copy of read, but a descriptor or string beneath must outlive the range.
    return [read, start, size](uint64_t offset, size_t length, std::string& out) {
        if (offset > size || length > size - offset)
            return false;
        return read(start + offset, length, out);
    };
}
