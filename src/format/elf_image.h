// The executable image at the start of an installer file: a 64-bit
// little-endian ELF executable, whose section header table ends it.
#pragma once

#include <cstdint>

#include "format/read_at.h"

// The end of the executable image of a file of file_size bytes: the end of
// the section header table named by its 64-bit little-endian ELF header
// (e_shoff + e_shnum * e_shentsize). 0 when the file has no such header, no
// section header table, or a table that does not lie within the file.
uint64_t elf_image_end(const ReadAt& read, uint64_t file_size);
