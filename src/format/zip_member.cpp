/*
 * Reads one archive member in chunks, inflates it when deflated, and passes the bytes on to the
 * caller's sink while counting them and running a CRC-32. The verdict comes only after the last
 * chunk, so a sink has already received data that may still turn out damaged. The check over a
 * whole archive runs the same path with a sink that drops everything, and stops at the first
 * member that fails.
 */
#include "format/zip_member.h"

#include <algorithm>
#include <zlib.h>

#include "format/zip_entries.h"

namespace {

constexpr size_t CHUNK = 1 << 20;

// A raw-deflate decompressor, ended with the object.
class Inflater {
public:
    // Negative window bits tell zlib to expect no header or trailer, so inflate() verifies no
    // checksum itself; read_member compares the CRC-32 instead.
    Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok_)
            inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Feeds in; hands what comes out to sink. finished turns true at the
    // end of the deflate stream, and whatever follows it is left. False on a
    // damaged stream or when the sink refuses.
    bool feed(const std::string& in, const Sink& sink, bool& finished) {
        if (!ok_)
            return false;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        char out[1 << 16];
        // A full output buffer may mean more is waiting inside zlib, so it goes round again. If
        // exactly 65536 bytes came out and nothing was left, that extra round gives Z_BUF_ERROR
        // and zero bytes, which is why that code is no failure.
        do {
            z_.next_out = reinterpret_cast<Bytef*>(out);
            z_.avail_out = sizeof out;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return false;
            if (!sink(out, sizeof out - z_.avail_out))
                return false;
            finished = rc == Z_STREAM_END;
        } while (!finished && z_.avail_out == 0);
        return true;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

}  // namespace

MemberRead read_member(const ReadAt& read, const ZipEntry& e, const Sink& sink, std::string& why) {
    if (e.method != ZIP_METHOD_STORED && e.method != ZIP_METHOD_DEFLATED) {
        why = "an entry is compressed by a method other than deflate: " + e.name;
        return MemberRead::Damaged;
    }
    Inflater inflater;
    uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    // Stored data has no end mark, so it counts as finished from the start and its length decides.
    bool finished = e.method == ZIP_METHOD_STORED;
    const Sink counted = [&](const char* data, size_t length) {
        produced += length;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
        // Compared before the piece is handed on, so the sink never gets bytes beyond e.size,
        // however far the stream would expand.
        return produced <= e.size && sink(data, length);
    };
    std::string chunk;
    for (uint64_t done = 0; done < e.compressed_size && (e.method == ZIP_METHOD_STORED || !finished);
         done += chunk.size()) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(CHUNK, e.compressed_size - done));
        if (!read(e.data_offset + done, length, chunk)) {
            why = "the data of an entry cannot be read: " + e.name;
            return MemberRead::Unreadable;
        }
        if (!(e.method == ZIP_METHOD_STORED ? counted(chunk.data(), chunk.size())
                                 : inflater.feed(chunk, counted, finished)))
            break;
    }
    // An empty deflated entry with no compressed bytes ends here, as no stream end was seen; an
    // empty stored one passes with 0 == 0.
    if (!finished || produced != e.size) {
        why = "an entry's data does not unpack to its size: " + e.name;
        return MemberRead::Damaged;
    }
    if (crc != e.crc32) {
        why = "an entry's CRC-32 does not match the directory's: " + e.name;
        return MemberRead::Damaged;
    }
    return MemberRead::Ok;
}

bool members_whole(const ReadAt& read, const std::vector<ZipEntry>& entries, std::string* why) {
    const Sink ignore = [](const char*, size_t) { return true; };
    for (const ZipEntry& e : entries) {
        if (is_directory_entry(e))
            continue;
        std::string reason;
        if (read_member(read, e, ignore, reason) != MemberRead::Ok) {
            if (why)
                *why = reason;
            return false;
        }
    }
    return true;
}
