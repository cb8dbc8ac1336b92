// The executable image at the start of an installer file: a 64-bit
// little-endian ELF executable, whose section header table ends it.
#pragma once

#include <cstdint>

#include "format/read_at.h"

// Where the section header table lies, as the ELF header names it.
struct ElfSectionTable {
    uint64_t offset = 0;      // e_shoff
    uint64_t entry_size = 0;  // e_shentsize
    uint64_t count = 0;       // e_shnum
};

// Reads the ELF header at the start of a file of file_size bytes: true,
// with table filled, when it is a 64-bit little-endian ELF header naming a
// section header table (offset, entry size and count not 0) that lies
// within the file; false otherwise, table then in no particular state.
bool read_section_table(const ReadAt& read, uint64_t file_size, ElfSectionTable& table);

// The end of the executable image of a file of file_size bytes: the end of
// the section header table that read_section_table finds (e_shoff +
// e_shnum * e_shentsize); 0 when it finds none.
uint64_t elf_image_end(const ReadAt& read, uint64_t file_size);
