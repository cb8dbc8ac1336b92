#include "agent/zip_directory.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

// Sizes and signatures of the fixed records (APPNOTE 4.3).
constexpr uint64_t ELF_HEADER_SIZE = 64;
constexpr uint64_t END_SIZE = 22;
constexpr uint64_t END_COMMENT_MAX = 0xffff;
constexpr uint64_t ZIP64_LOCATOR_SIZE = 20;
constexpr uint64_t ZIP64_END_SIZE = 56;  // with no extensible data
constexpr uint64_t CENTRAL_SIZE = 46;
constexpr uint64_t LOCAL_SIZE = 30;
constexpr uint32_t END_SIG = 0x06054b50;
constexpr uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr uint32_t ZIP64_END_SIG = 0x06064b50;
constexpr uint32_t CENTRAL_SIG = 0x02014b50;
constexpr uint32_t LOCAL_SIG = 0x04034b50;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;

uint16_t le16(const std::string& s, size_t pos) { return static_cast<uint16_t>(little_endian(s, pos, 2)); }
uint32_t le32(const std::string& s, size_t pos) { return static_cast<uint32_t>(little_endian(s, pos, 4)); }
uint64_t le64(const std::string& s, size_t pos) { return little_endian(s, pos, 8); }

// The first rule found broken, for a caller that asked (why not null).
bool fail(std::string* why, const std::string& reason) {
    if (why)
        *why = reason;
    return false;
}

// What the end records say, with positions in the file.
struct ArchiveEnd {
    uint64_t end_pos = 0;           // of the end record
    uint64_t directory_end = 0;     // where the zip64 end record or the end record begins
    uint64_t entries = 0;
    uint64_t directory_size = 0;
    uint64_t directory_offset = 0;  // as stored
    bool zip64 = false;
    uint64_t zip64_end_offset = 0;  // as stored in the locator
};

// The position in tail of the last end record signature that has at least
// its four bytes in it; npos for none. Info-ZIP's and busybox's unzip each
// take the last one they find, and each scans a little differently: every
// position up to four bytes before the end covers both.
size_t last_end_signature(const std::string& tail) {
    for (size_t i = tail.size() - 3; i-- > 0;)
        if (le32(tail, i) == END_SIG)
            return i;
    return std::string::npos;
}

// The end record whose comment reaches exactly to the end of the file, which
// must also be the last end record signature there: the one unzip reads.
bool find_end_record(const ReadAt& read, uint64_t file_size, uint64_t image_end, ArchiveEnd& end,
                     std::string* why) {
    if (file_size < image_end || file_size - image_end < END_SIZE)
        return fail(why, "the payload is shorter than an end record");
    const uint64_t tail_size = std::min(file_size - image_end, END_SIZE + END_COMMENT_MAX);
    std::string tail;
    if (!read(file_size - tail_size, tail_size, tail))
        return fail(why, "the end of the file cannot be read");
    const size_t i = last_end_signature(tail);
    if (i == std::string::npos)
        return fail(why, "there is no end record");
    if (tail_size - i < END_SIZE || i + END_SIZE + le16(tail, i + 20) != tail_size) {
        for (size_t j = i; j-- > 0;)
            if (le32(tail, j) == END_SIG && tail_size - j >= END_SIZE &&
                j + END_SIZE + le16(tail, j + 20) == tail_size)
                return fail(why, "a later end record follows the one that ends the file");
        return fail(why, "the end record does not end the file");
    }
    // One disk only: both disk numbers 0, the counts of this disk whole.
    if (le16(tail, i + 4) != 0 || le16(tail, i + 6) != 0 || le16(tail, i + 8) != le16(tail, i + 10))
        return fail(why, "the end record spans more than one disk");
    end.end_pos = file_size - tail_size + i;
    end.directory_end = end.end_pos;
    end.entries = le16(tail, i + 10);
    end.directory_size = le32(tail, i + 12);
    end.directory_offset = le32(tail, i + 16);
    return true;
}

// A zip64 locator right before the end record, and the zip64 end record right
// before it, replace the end record's counts. False when they are there but
// not sound.
bool read_zip64_end(const ReadAt& read, uint64_t image_end, ArchiveEnd& end, std::string* why) {
    if (end.end_pos - image_end < ZIP64_LOCATOR_SIZE)
        return true;
    std::string locator;
    if (!read(end.end_pos - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE, locator))
        return fail(why, "the zip64 locator cannot be read");
    if (le32(locator, 0) != ZIP64_LOCATOR_SIG)
        return true;
    if (le32(locator, 4) != 0 || le32(locator, 16) != 1)
        return fail(why, "the zip64 locator spans more than one disk");
    if (end.end_pos - image_end < ZIP64_LOCATOR_SIZE + ZIP64_END_SIZE)
        return fail(why, "there is no room for the zip64 end record");
    const uint64_t pos = end.end_pos - ZIP64_LOCATOR_SIZE - ZIP64_END_SIZE;
    std::string record;
    if (!read(pos, ZIP64_END_SIZE, record))
        return fail(why, "the zip64 end record cannot be read");
    if (le32(record, 0) != ZIP64_END_SIG || le64(record, 4) != ZIP64_END_SIZE - 12)
        return fail(why, "the zip64 end record is not right before its locator");
    if (le32(record, 16) != 0 || le32(record, 20) != 0 || le64(record, 24) != le64(record, 32))
        return fail(why, "the zip64 end record spans more than one disk");
    end.zip64 = true;
    end.zip64_end_offset = le64(locator, 8);
    end.directory_end = pos;
    end.entries = le64(record, 32);
    end.directory_size = le64(record, 40);
    end.directory_offset = le64(record, 48);
    return true;
}

// The base the stored offsets count from: 0 or image_end, whichever puts the
// central directory right before the end records; false for any other.
bool archive_base(const ArchiveEnd& end, uint64_t image_end, uint64_t& base, std::string* why) {
    if (end.directory_size > end.directory_end - image_end)
        return fail(why, "the central directory is larger than the payload");
    const uint64_t directory_start = end.directory_end - end.directory_size;
    if (end.directory_offset > directory_start)
        return fail(why, "the central directory's offset lies past it");
    base = directory_start - end.directory_offset;
    if (base != 0 && base != image_end)
        return fail(why, "the offsets count neither from the start of the file nor from the payload");
    // The locator must name the zip64 end record by the same base.
    if (end.zip64 && end.zip64_end_offset != end.directory_end - base)
        return fail(why, "the zip64 locator does not name the zip64 end record");
    return true;
}

// Replaces the 32-bit fields of entry that are all ones with the values of
// its zip64 extra field, in their fixed order.
bool apply_zip64_extra(const std::string& extra, bool want_size, bool want_compressed, bool want_offset,
                       bool want_disk, ZipEntry& entry) {
    size_t pos = 0;
    while (extra.size() - pos >= 4) {
        const uint16_t id = le16(extra, pos);
        const size_t length = le16(extra, pos + 2);
        pos += 4;
        if (length > extra.size() - pos)
            return false;
        if (id == ZIP64_EXTRA_ID) {
            const std::string field = extra.substr(pos, length);
            size_t at = 0;
            for (auto [wanted, target] : {std::make_pair(want_size, &entry.size),
                                          std::make_pair(want_compressed, &entry.compressed_size),
                                          std::make_pair(want_offset, &entry.local_offset)}) {
                if (!wanted)
                    continue;
                if (field.size() - at < 8)
                    return false;
                *target = le64(field, at);
                at += 8;
            }
            return !want_disk || (field.size() - at >= 4 && le32(field, at) == 0);
        }
        pos += length;
    }
    return !want_size && !want_compressed && !want_offset && !want_disk;
}

// One central directory record at pos, which must end by directory_end; pos
// moves past it.
bool read_central_record(const ReadAt& read, uint64_t& pos, uint64_t directory_end, ZipEntry& entry,
                         std::string* why) {
    std::string fixed;
    if (directory_end - pos < CENTRAL_SIZE || !read(pos, CENTRAL_SIZE, fixed) ||
        le32(fixed, 0) != CENTRAL_SIG)
        return fail(why, "a directory record is missing or cut short");
    const uint64_t name_length = le16(fixed, 28);
    const uint64_t extra_length = le16(fixed, 30);
    const uint64_t comment_length = le16(fixed, 32);
    const uint64_t variable = name_length + extra_length + comment_length;
    std::string names;
    if (directory_end - pos - CENTRAL_SIZE < variable ||
        !read(pos + CENTRAL_SIZE, name_length + extra_length, names))
        return fail(why, "a directory record runs past the directory");
    pos += CENTRAL_SIZE + variable;

    entry.name = names.substr(0, name_length);
    entry.mode = le32(fixed, 38) >> 16;
    entry.method = le16(fixed, 10);
    entry.crc32 = le32(fixed, 16);
    entry.compressed_size = le32(fixed, 20);
    entry.size = le32(fixed, 24);
    entry.local_offset = le32(fixed, 42);
    const uint16_t disk = le16(fixed, 34);
    if (disk != 0 && disk != 0xffff)
        return fail(why, "an entry starts on another disk: " + entry.name);
    if (!apply_zip64_extra(names.substr(name_length), entry.size == 0xffffffff,
                           entry.compressed_size == 0xffffffff, entry.local_offset == 0xffffffff,
                           disk == 0xffff, entry))
        return fail(why, "an entry's zip64 extra field is missing or short: " + entry.name);
    return true;
}

// Turns the entry's stored offset into a file position, reads its local
// header there and checks that the header and the data after its name and
// extra field (where unzip starts reading) lie between image_end and the
// central directory.
bool place_entry(const ReadAt& read, ZipEntry& entry, uint64_t base, uint64_t image_end,
                 uint64_t directory_start, std::string* why) {
    if (entry.local_offset > directory_start - base || entry.local_offset + base < image_end)
        return fail(why, "an entry's local header lies outside the payload: " + entry.name);
    entry.local_offset += base;
    const uint64_t room = directory_start - entry.local_offset;
    std::string local;
    if (room < LOCAL_SIZE || !read(entry.local_offset, LOCAL_SIZE, local))
        return fail(why, "an entry's local header runs into the directory: " + entry.name);
    if (le32(local, 0) != LOCAL_SIG || le16(local, 26) != entry.name.size())
        return fail(why, "an entry's local header does not match its directory record: " + entry.name);
    const uint64_t header_size = LOCAL_SIZE + le16(local, 26) + le16(local, 28);
    if (header_size > room)
        return fail(why, "an entry's local name and extra field run into the directory: " + entry.name);
    std::string name;
    if (!read(entry.local_offset + LOCAL_SIZE, entry.name.size(), name) || name != entry.name)
        return fail(why, "an entry's local header does not match its directory record: " + entry.name);
    if (entry.compressed_size > room - header_size)
        return fail(why, "an entry's data runs into the directory: " + entry.name);
    entry.data_offset = entry.local_offset + header_size;
    return true;
}

// No entry's local header or data runs into the next entry's local header.
bool entries_apart(const std::vector<ZipEntry>& entries, std::string* why) {
    std::vector<const ZipEntry*> by_offset;
    for (const ZipEntry& e : entries)
        by_offset.push_back(&e);
    std::sort(by_offset.begin(), by_offset.end(),
              [](const ZipEntry* a, const ZipEntry* b) { return a->local_offset < b->local_offset; });
    for (size_t i = 1; i < by_offset.size(); ++i) {
        const ZipEntry& before = *by_offset[i - 1];
        if (before.data_offset + before.compressed_size > by_offset[i]->local_offset)
            return fail(why, "an entry's data overlaps the next entry's local header: " + before.name);
    }
    return true;
}

bool read_entries(const ReadAt& read, const ArchiveEnd& end, uint64_t base, uint64_t image_end,
                  std::vector<ZipEntry>& entries, std::string* why) {
    const uint64_t directory_start = end.directory_end - end.directory_size;
    entries.clear();
    uint64_t pos = directory_start;
    while (pos < end.directory_end) {
        ZipEntry entry;
        if (!read_central_record(read, pos, end.directory_end, entry, why) ||
            !place_entry(read, entry, base, image_end, directory_start, why))
            return false;
        entries.push_back(std::move(entry));
    }
    if (entries.size() != end.entries)
        return fail(why, "the end record counts another number of entries than the directory lists");
    return entries_apart(entries, why);
}

// The first local header lies right at the end of the image.
bool first_entry_at(const std::vector<ZipEntry>& entries, uint64_t image_end, std::string* why) {
    if (entries.empty())
        return fail(why, "the archive has no entries");
    uint64_t first = entries.front().local_offset;
    for (const ZipEntry& e : entries)
        first = std::min(first, e.local_offset);
    if (first != image_end)
        return fail(why, "the first entry does not start where the executable image ends");
    return true;
}

}  // namespace

uint64_t elf_image_end(const ReadAt& read, uint64_t file_size) {
    std::string h;
    if (file_size < ELF_HEADER_SIZE || !read(0, ELF_HEADER_SIZE, h))
        return 0;
    // "\x7f" "ELF", 64-bit, little-endian.
    if (h.compare(0, 4, "\x7f" "ELF") != 0 || h[4] != 2 || h[5] != 1)
        return 0;
    const uint64_t table = le64(h, 0x28);
    const uint64_t entry_size = le16(h, 0x3a);
    const uint64_t count = le16(h, 0x3c);
    if (table == 0 || count == 0 || entry_size == 0 || table > file_size)
        return 0;
    if (count * entry_size > file_size - table)
        return 0;
    return table + count * entry_size;
}

bool read_zip_directory(const ReadAt& read, uint64_t file_size, uint64_t image_end,
                        std::vector<ZipEntry>& entries, std::string* why, ZipLayout* layout) {
    ArchiveEnd end;
    uint64_t base = 0;
    if (!find_end_record(read, file_size, image_end, end, why) ||
        !read_zip64_end(read, image_end, end, why) || !archive_base(end, image_end, base, why) ||
        !read_entries(read, end, base, image_end, entries, why) ||
        !first_entry_at(entries, image_end, why))
        return false;
    if (layout) {
        layout->zip64 = end.zip64;
        layout->offsets_from_file = base == 0;
    }
    return true;
}

uint64_t little_endian(const std::string& s, size_t pos, size_t bytes) {
    uint64_t v = 0;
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
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
}
