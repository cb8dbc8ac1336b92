// The fixed records of an installer file: where its executable image ends
// (the ELF header) and the directory of the zip archive that follows it,
// with every entry's local header and data descriptor. Only those records
// are read, through a ReadAt, never the whole file (the bundle inside may be
// many GiB); every offset and length is checked against the file before it
// is used. The same reader serves a plain zip (an agent zip: image_end 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/read_at.h"

// How the archive read by read_zip_directory is laid out.
struct ZipLayout {
    bool zip64 = false;              // zip64 end records stand before the end record
    // Its stored offsets count from the start of the file (as zip -A
    // adjusts them), not from the end of the image.
    bool offsets_from_file_start = false;
    // Some offset or size that busybox's unzip takes from a 32-bit field (the
    // end record's directory offset; an entry's local header offset, or its
    // sizes) is all ones: only the zip64 records hold it.
    bool zip64_values = false;
    uint64_t comment_length = 0;     // of the end record
};

// General purpose flags.
constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t ZIP_FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr uint16_t ZIP_FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr uint16_t ZIP_FLAG_UTF8 = 0x0800;
constexpr uint16_t ZIP_FLAG_MASKED_HEADER = 0x2000;
constexpr uint8_t ZIP_HOST_UNIX = 3;
// Compression methods: the two both unzips take.
constexpr uint16_t ZIP_METHOD_STORED = 0;
constexpr uint16_t ZIP_METHOD_DEFLATED = 8;

struct ZipEntry {
    std::string name;              // as stored; a directory's ends in "/"
    // The upper 16 bits of the external attributes, whatever host made the
    // entry: Info-ZIP's unzip reads a link type there from any host.
    uint32_t mode = 0;
    uint8_t host = 0;              // the system that made it (upper byte of "version made by")
    uint16_t flags = 0;            // general purpose flags, the same in both headers
    uint16_t method = 0;           // ZIP_METHOD_STORED or ZIP_METHOD_DEFLATED
    uint32_t crc32 = 0;            // of the unpacked bytes, as the directory gives it
    uint64_t compressed_size = 0;
    uint64_t size = 0;             // once unpacked
    uint64_t local_offset = 0;     // of its local header, from the start of the file
    uint64_t data_offset = 0;      // of its data, after the local header's name and extra field
    uint64_t data_end = 0;         // past its data and its data descriptor, if any
    bool zip64_values = false;     // a size or offset busybox's unzip takes is all ones
};

// Reads the directory of the zip archive that fills the file from image_end
// to file_size into entries, in directory order. True only when the archive
// is exactly there, read as both Info-ZIP's and busybox's unzip read it, in
// the narrow form zip writers produce:
// - its end record (with its comment) ends at file_size, and no other end
//   record signature follows its own in the file's last 64 KiB + 22 bytes
//   (unzip takes the last one it finds);
// - the archive is on one disk and the counts agree; zip64 end records, when
//   there, agree with the end record in every field that is not all ones
//   (Info-ZIP's unzip ignores them otherwise, busybox's always);
// - its stored offsets count from the start of the file or from image_end,
//   and from nothing else; with that base the central directory ends where
//   the zip64 end record (if any) or the end record begins, and the first
//   local header lies at image_end;
// - every directory record: a version needed to extract that both unzips
//   accept, not encrypted (flag bits 0, 6, 13), stored or deflated, well-formed
//   extra fields without Info-ZIP's Unicode path or comment field (0x7075,
//   0x6375: its unzip would rename the entry), a zip64 extra field read
//   only for the fields that are all ones;
// - every local header has its signature, and the directory record's name
//   byte for byte, flags, method, CRC-32 and both sizes (through its own
//   zip64 extra field where they are all ones); with flag bit 3 its CRC-32
//   and sizes may be zero instead, and a data descriptor (its signature
//   optional; its sizes 8 bytes wide when the local header carries a zip64
//   extra field, 4 otherwise) follows the data and agrees with the directory;
// - every entry's data, after the local name and extra field, and its data
//   descriptor, end by the start of the central directory, before the next
//   entry's local header.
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
