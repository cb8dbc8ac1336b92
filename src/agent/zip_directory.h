// The fixed records of an installer file: where its executable image ends
// (the ELF header) and the directory of the zip archive that follows it.
// Only those records are read, through a ReadAt, never the whole file (the
// bundle inside may be many GiB); every offset and length is checked against
// the file before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Reads exactly length bytes at offset into out; false when it cannot.
using ReadAt = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

struct ZipEntry {
    std::string name;              // as stored; a directory's ends in "/"
    uint32_t mode = 0;             // Unix type and permission bits, 0 unless made on Unix
    uint16_t method = 0;           // 0 stored, 8 deflated, ...
    uint64_t compressed_size = 0;
    uint64_t size = 0;             // once unpacked
    uint64_t local_offset = 0;     // of its local header, from the start of the file
};

// The end of the executable image of a file of file_size bytes: the end of
// the section header table named by its 64-bit little-endian ELF header
// (e_shoff + e_shnum * e_shentsize). 0 when the file has no such header, no
// section header table, or a table that does not lie within the file.
uint64_t elf_image_end(const ReadAt& read, uint64_t file_size);

// Reads the directory of the zip archive that fills the file from image_end
// to file_size into entries, in directory order. True only when the archive
// is exactly there: its end record (with its comment) ends at file_size; its
// stored offsets count from the start of the file or from image_end, and from
// nothing else; with that base the central directory ends where the zip64
// end record (if any) or the end record begins, and the first local header
// lies at image_end; every entry's local header and data lie before the
// central directory; the counts agree and the archive is on one disk.
// Otherwise false, with entries in no particular state.
bool read_zip_directory(const ReadAt& read, uint64_t file_size, uint64_t image_end,
                        std::vector<ZipEntry>& entries);
