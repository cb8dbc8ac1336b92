/*
 * Finds where the executable image ends from three fields of its ELF header.
 */
#include "format/elf_image.h"

#include <string>

namespace {

constexpr uint64_t ELF_HEADER_SIZE = 64;

}  // namespace

bool read_section_table(const ReadAt& read, uint64_t file_size, ElfSectionTable& table) {
    std::string h;
    if (file_size < ELF_HEADER_SIZE || !read(0, ELF_HEADER_SIZE, h))
        return false;
    // "\x7f" "ELF", 64-bit, little-endian.
    if (h.compare(0, 4, "\x7f" "ELF") != 0 || h[4] != 2 || h[5] != 1)
        return false;
    table.offset = little_endian(h, 0x28, 8);
    table.entry_size = little_endian(h, 0x3a, 2);
    table.count = little_endian(h, 0x3c, 2);
    if (table.offset == 0 || table.count == 0 || table.entry_size == 0 || table.offset > file_size)
        return false;
    // The offset was checked against file_size, so the subtraction cannot wrap, and two 16-bit
    // factors cannot overflow. With 1000 bytes and offset 900, two 64-byte entries need 128 where
    // 100 remain: false.
    return table.count * table.entry_size <= file_size - table.offset;
}

uint64_t elf_image_end(const ReadAt& read, uint64_t file_size) {
    ElfSectionTable table;
    if (!read_section_table(read, file_size, table))
        return 0;
    return table.offset + table.count * table.entry_size;
}
