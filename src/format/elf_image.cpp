#include "format/elf_image.h"

#include <string>

namespace {

constexpr uint64_t ELF_HEADER_SIZE = 64;

}  // namespace

uint64_t elf_image_end(const ReadAt& read, uint64_t file_size) {
    std::string h;
    if (file_size < ELF_HEADER_SIZE || !read(0, ELF_HEADER_SIZE, h))
        return 0;
    // "\x7f" "ELF", 64-bit, little-endian.
    if (h.compare(0, 4, "\x7f" "ELF") != 0 || h[4] != 2 || h[5] != 1)
        return 0;
    const uint64_t table = little_endian(h, 0x28, 8);
    const uint64_t entry_size = little_endian(h, 0x3a, 2);
    const uint64_t count = little_endian(h, 0x3c, 2);
    if (table == 0 || count == 0 || entry_size == 0 || table > file_size)
        return 0;
    if (count * entry_size > file_size - table)
        return 0;
    return table + count * entry_size;
}
