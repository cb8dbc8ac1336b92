/*
 * Builds ZIP archives field by field, so that a test can make headers that disagree with each
 * other or with the data. Each entry's local header, packed data and optional descriptor go
 * straight to the output while its central record gathers in a second string, which follows after
 * the last entry; then come the optional ZIP64 records and the end record. Sizes, checksums and
 * offsets are computed unless the caller overrides them, and overrides are written unchecked.
 */
#include "support/zip_maker.h"

#include <stdexcept>
#include <sys/stat.h>
#include <zlib.h>

namespace {

// Low byte first: 0x04034b50 in 4 bytes becomes 50 4b 03 04. Bits beyond the given width are
// dropped.
void put(std::string& out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i, value >>= 8)
        out += static_cast<char>(value & 0xff);
}

std::string deflate_raw(const std::string& data, int flush = Z_FINISH) {
    z_stream z{};
    // Negative window bits give raw deflate without zlib's header and trailer, which is the form
    // ZIP stores.
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 16, '\0');  // a flush adds an empty block
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    // Z_FINISH must reach the end of the stream. Z_SYNC_FLUSH returns Z_OK and writes no final
    // block, so a reader of that output is left expecting more.
    if (rc != (flush == Z_FINISH ? Z_STREAM_END : Z_OK))
        throw std::runtime_error("deflate");
    return out;
}

// The wording of e.descriptor picks the layout: "sig" at the start adds the signature, and "64"
// anywhere widens both sizes to 8 bytes. So "sig64" gives 4 + 4 + 8 + 8 = 24 bytes.
std::string descriptor_of(const MadeEntry& e, uint32_t crc, uint64_t packed, uint64_t size) {
    std::string d;
    if (e.descriptor.compare(0, 3, "sig") == 0)
        put(d, 0x08074b50, 4);
    const size_t width = e.descriptor.find("64") != std::string::npos ? 8 : 4;
    put(d, e.descriptor_crc.value_or(crc), 4);
    put(d, packed, width);
    put(d, size, width);
    return d;
}

}  // namespace

std::string raw_deflate(const std::string& data) { return deflate_raw(data); }

std::string raw_deflate_unfinished(const std::string& data) { return deflate_raw(data, Z_SYNC_FLUSH); }

uint32_t crc_of(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string extra_block(uint16_t id, const std::string& data) {
    std::string out;
    put(out, id, 2);
    put(out, data.size(), 2);
    return out + data;
}

// Values go out in the order given, with no check that the matching 32-bit fields are set to
// 0xffffffff. Two values make 16 bytes of data, 20 with the block's header.
std::string zip64_extra(const std::vector<uint64_t>& values) {
    std::string data;
    for (uint64_t v : values)
        put(data, v, 8);
    return extra_block(0x0001, data);
}

// A version byte, the CRC of the name in the header, then the new name; readers use the new name
// only when that CRC matches.
std::string unicode_path_extra(const std::string& name, const std::string& new_name) {
    std::string data(1, '\x01');
    put(data, crc_of(name), 4);
    return extra_block(0x7075, data + new_name);
}

std::string make_archive(const std::vector<MadeEntry>& entries, const MadeArchive& archive) {
    std::string out = archive.prefix;
    // With a 100-byte prefix the first entry's offset is 0, or 100 when offsets count from the
    // start of the file.
    const uint64_t base = archive.offsets_from_file ? 0 : archive.prefix.size();
    std::string central;
    for (const MadeEntry& e : entries) {
        // Given packed bytes win whatever the method says; otherwise 8 is deflated and any other
        // method stores the data as it is.
        const std::string packed = e.packed ? *e.packed : e.method == 8 ? deflate_raw(e.data) : e.data;
        const uint32_t crc = crc_of(e.data);
        const uint64_t offset = out.size() - base;
        const uint16_t local_flags = e.local_flags.value_or(e.flags);
        // Local fields are zeroed only when a descriptor follows to carry the values; an explicit
        // local override still wins.
        const bool zero = !e.descriptor.empty() && e.local_zero;
        const std::string local_name = e.local_name.value_or(e.name);
        put(out, 0x04034b50, 4);
        put(out, 20, 2);
        put(out, local_flags, 2);
        put(out, e.local_method.value_or(e.method), 2);
        put(out, 0x21, 4);  // time and date
        put(out, e.local_crc.value_or(zero ? 0 : crc), 4);
        put(out, e.local_compressed.value_or(zero ? 0 : static_cast<uint32_t>(packed.size())), 4);
        put(out, e.local_size.value_or(zero ? 0 : static_cast<uint32_t>(e.data.size())), 4);
        put(out, local_name.size(), 2);
        put(out, e.local_extra.size(), 2);
        out += local_name + e.local_extra + packed;
        if (!e.descriptor.empty())
            out += descriptor_of(e, crc, packed.size(), e.data.size());

        put(central, 0x02014b50, 4);
        put(central, e.made_by, 2);
        put(central, e.version_needed, 2);
        put(central, e.flags, 2);
        put(central, e.method, 2);
        put(central, 0x21, 4);
        put(central, e.central_crc.value_or(crc), 4);
        put(central, e.central_compressed.value_or(static_cast<uint32_t>(packed.size())), 4);
        put(central, e.central_size.value_or(static_cast<uint32_t>(e.data.size())), 4);
        put(central, e.name.size(), 2);
        put(central, e.central_extra.size(), 2);
        put(central, 0, 2);  // comment
        put(central, e.central_disk.value_or(0), 2);
        put(central, 0, 2);  // internal attributes
        // The Unix mode is the upper half of the external attributes: 0100644 becomes 0x81a40000.
        put(central, static_cast<uint64_t>(e.mode) << 16, 4);
        put(central, e.central_offset.value_or(static_cast<uint32_t>(offset)), 4);
        central += e.name + e.central_extra;
    }
    const uint64_t directory_offset = out.size() - base;
    out += central;
    if (archive.zip64) {
        const uint64_t zip64_offset = out.size() - base;
        put(out, 0x06064b50, 4);
        // The record's size without its first 12 bytes: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put(out, 44, 8);
        put(out, 0x032d, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, archive.zip64_entries.value_or(entries.size()), 8);
        put(out, archive.zip64_entries.value_or(entries.size()), 8);
        put(out, archive.zip64_directory_size.value_or(central.size()), 8);
        put(out, archive.zip64_directory_offset.value_or(directory_offset), 8);
        // The locator, which readers look for directly before the end record, points back to the
        // ZIP64 record.
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, zip64_offset, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 4);  // disk numbers
    // Entries on this disk, then in total. The cast keeps 16 bits, so 65536 entries are written as
    // 0 unless overridden.
    put(out, archive.entries.value_or(static_cast<uint16_t>(entries.size())), 2);
    put(out, archive.entries.value_or(static_cast<uint16_t>(entries.size())), 2);
    put(out, archive.directory_size.value_or(static_cast<uint32_t>(central.size())), 4);
    put(out, archive.directory_offset.value_or(static_cast<uint32_t>(directory_offset)), 4);
    put(out, archive.comment.size(), 2);
    return out + archive.comment;
}

// Only the CRC comes from content; size is taken on trust, so a huge entry can be listed without
// making its data.
ZipEntry listed_entry(const std::string& name, uint64_t size, uint16_t method, const std::string& content) {
    ZipEntry e;
    e.crc32 = crc_of(content);
    e.name = name;
    e.host = ZIP_HOST_UNIX;
    e.mode = S_IFREG | 0644;
    e.method = method;
    e.compressed_size = method == 0 ? size : size / 2;
    e.size = size;
    return e;
}

std::string tiny_image() {
    // The literal is split because E is a hex digit and would join the escape.
    std::string h = "\x7f" "ELF";
    h += '\x02';  // 64-bit
    h += '\x01';  // little-endian
    h += '\x01';  // version
    // Each resize pads with zeros up to the next field's offset. The section table ends at 64 + 1
    // * 64 = 128, exactly the length of the image.
    h.resize(0x28, '\0');
    put(h, 64, 8);  // e_shoff: the table right after the header
    h.resize(0x3a, '\0');
    put(h, 64, 2);  // e_shentsize
    put(h, 1, 2);   // e_shnum
    h.resize(128, '\0');
    return h;
}
