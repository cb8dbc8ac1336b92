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

// The unsigned little-endian number of bytes (at most 8) at pos in s, which
// the caller has checked holds them.
uint64_t little_endian(const std::string& s, size_t pos, size_t bytes);

// A ReadAt over the file open as fd (pread, retried when interrupted).
ReadAt file_reader(int fd);

// How the archive read by read_zip_directory is laid out.
struct ZipLayout {
    bool zip64 = false;              // zip64 end records stand before the end record
    bool offsets_from_file = false;  // its offsets count from the start of the file
                                     // (adjusted), not from the end of the image
};

struct ZipEntry {
    std::string name;              // as stored; a directory's ends in "/"
    // The upper 16 bits of the external attributes, whatever host made the
    // entry: Info-ZIP's unzip reads a link type there from any host.
    uint32_t mode = 0;
    uint16_t method = 0;           // 0 stored, 8 deflated, ...
    uint32_t crc32 = 0;            // of the unpacked bytes, as the directory gives it
    uint64_t compressed_size = 0;
    uint64_t size = 0;             // once unpacked
    uint64_t local_offset = 0;     // of its local header, from the start of the file
    uint64_t data_offset = 0;      // of its data, after the local header's name and extra field
};

// The end of the executable image of a file of file_size bytes: the end of
// the section header table named by its 64-bit little-endian ELF header
// (e_shoff + e_shnum * e_shentsize). 0 when the file has no such header, no
// section header table, or a table that does not lie within the file.
uint64_t elf_image_end(const ReadAt& read, uint64_t file_size);

// Reads the directory of the zip archive that fills the file from image_end
// to file_size into entries, in directory order. True only when the archive
// is exactly there, read as unzip reads it:
// - its end record (with its comment) ends at file_size, and no other end
//   record signature follows its own in the file's last 64 KiB + 22 bytes
//   (unzip takes the last one it finds);
// - the archive is on one disk and the counts agree;
// - its stored offsets count from the start of the file or from image_end,
//   and from nothing else; with that base the central directory ends where
//   the zip64 end record (if any) or the end record begins, and the first
//   local header lies at image_end;
// - every entry's local header has its signature and the directory's name,
//   and the entry's data, after the local name and extra field, ends by the
//   start of the central directory, before the next entry's local header.
// Otherwise false, with entries in no particular state and, when why is not
// null, the first rule found broken in *why: one line in a release
// engineer's words, e.g. "the end record does not end the file" or "an
// entry's local header does not match its directory record: NAME" (names
// raw, unescaped).
// When the archive is read and layout is not null, *layout says how it is
// laid out.
bool read_zip_directory(const ReadAt& read, uint64_t file_size, uint64_t image_end,
                        std::vector<ZipEntry>& entries, std::string* why = nullptr,
                        ZipLayout* layout = nullptr);
