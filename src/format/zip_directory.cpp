#include "format/zip_directory.h"

#include <algorithm>

namespace {

// Sizes and signatures of the fixed records (APPNOTE 4.3).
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
constexpr uint32_t DESCRIPTOR_SIG = 0x08074b50;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;
// Info-ZIP's Unicode path and comment fields: its unzip takes the name in
// the first instead of the entry's own.
constexpr uint16_t UNICODE_PATH_ID = 0x7075;
constexpr uint16_t UNICODE_COMMENT_ID = 0x6375;
constexpr uint32_t ALL_ONES_32 = 0xffffffff;
constexpr uint16_t ALL_ONES_16 = 0xffff;
// Info-ZIP's unzip 6.00 extracts what needs at most version 4.6 and asks
// about a version needed "on VMS" (upper byte 2); busybox's reads neither.
constexpr uint16_t MOST_VERSION_NEEDED = 46;
constexpr uint16_t VMS_HOST = 2;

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
    uint64_t comment_length = 0;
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
    end.comment_length = le16(tail, i + 20);
    return true;
}

// A field of the end record agrees with the zip64 end record's when it is
// all ones (too small for the value) or holds the same value: Info-ZIP's
// unzip ignores zip64 end records that disagree, busybox's never reads them.
bool plain_field_agrees(uint64_t plain, uint64_t all_ones, uint64_t zip64) {
    return plain == all_ones || plain == zip64;
}

bool zip64_end_agrees(const ArchiveEnd& plain, uint64_t entries, uint64_t size, uint64_t offset) {
    return plain_field_agrees(plain.entries, ALL_ONES_16, entries) &&
           plain_field_agrees(plain.directory_size, ALL_ONES_32, size) &&
           plain_field_agrees(plain.directory_offset, ALL_ONES_32, offset);
}

// A zip64 locator right before the end record, and the zip64 end record right
// before it, replace the end record's counts where they agree with them.
// False when they are there but not sound.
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
    if (!zip64_end_agrees(end, le64(record, 32), le64(record, 40), le64(record, 48)))
        return fail(why, "the zip64 end record disagrees with the end record");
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

// One field of an extra field block.
struct ExtraField {
    uint16_t id = 0;
    std::string data;
};

// The blocks of an extra field, which must fill it exactly: the unzips
// would read a malformed one each in its own way.
bool parse_extra(const std::string& extra, std::vector<ExtraField>& fields) {
    fields.clear();
    size_t pos = 0;
    while (pos < extra.size()) {
        if (extra.size() - pos < 4)
            return false;
        const size_t length = le16(extra, pos + 2);
        if (length > extra.size() - pos - 4)
            return false;
        fields.push_back({le16(extra, pos), extra.substr(pos + 4, length)});
        pos += 4 + length;
    }
    return true;
}

const ExtraField* find_field(const std::vector<ExtraField>& fields, uint16_t id) {
    for (const ExtraField& f : fields)
        if (f.id == id)
            return &f;
    return nullptr;
}

bool has_unicode_field(const std::vector<ExtraField>& fields) {
    return find_field(fields, UNICODE_PATH_ID) || find_field(fields, UNICODE_COMMENT_ID);
}

// Replaces each target that is all ones (its 32-bit field too small) with
// the next value of the zip64 extra field, in their fixed order; a disk
// number of all ones takes 4 bytes after them. Fields that are not all ones
// keep their own value, as Info-ZIP's unzip does. False when a value needed
// is missing.
bool take_zip64_values(const std::vector<ExtraField>& fields, const std::vector<uint64_t*>& targets,
                       bool want_disk) {
    bool wanted = want_disk;
    for (const uint64_t* t : targets)
        wanted = wanted || *t == ALL_ONES_32;
    if (!wanted)
        return true;
    const ExtraField* zip64 = find_field(fields, ZIP64_EXTRA_ID);
    if (!zip64)
        return false;
    size_t at = 0;
    for (uint64_t* t : targets) {
        if (*t != ALL_ONES_32)
            continue;
        if (zip64->data.size() - at < 8)
            return false;
        *t = le64(zip64->data, at);
        at += 8;
    }
    return !want_disk || (zip64->data.size() - at >= 4 && le32(zip64->data, at) == 0);
}

// A directory record as read, and what its 32-bit size fields held.
struct CentralRecord {
    ZipEntry entry;
    uint16_t version_needed = 0;
    uint16_t disk = 0;
    std::vector<ExtraField> extra;
    bool extra_well_formed = false;
    bool sizes_all_ones = false;
};

// One central directory record at pos, which must end by directory_end; pos
// moves past it. Its fields are taken as stored, zip64 values not yet.
bool read_central_record(const ReadAt& read, uint64_t& pos, uint64_t directory_end, CentralRecord& record,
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

    ZipEntry& entry = record.entry;
    entry.name = names.substr(0, name_length);
    entry.host = static_cast<uint8_t>(fixed[5]);
    entry.mode = le32(fixed, 38) >> 16;
    entry.flags = le16(fixed, 8);
    entry.method = le16(fixed, 10);
    entry.crc32 = le32(fixed, 16);
    entry.compressed_size = le32(fixed, 20);
    entry.size = le32(fixed, 24);
    entry.local_offset = le32(fixed, 42);
    record.version_needed = le16(fixed, 6);
    record.disk = le16(fixed, 34);
    record.extra_well_formed = parse_extra(names.substr(name_length), record.extra);
    record.sizes_all_ones = entry.compressed_size == ALL_ONES_32 || entry.size == ALL_ONES_32;
    return true;
}

bool is_encrypted(uint16_t flags) {
    return (flags & (ZIP_FLAG_ENCRYPTED | ZIP_FLAG_STRONG_ENCRYPTION | ZIP_FLAG_MASKED_HEADER)) != 0;
}

bool version_accepted(uint16_t version_needed) {
    return (version_needed & 0xff) <= MOST_VERSION_NEEDED && (version_needed >> 8) != VMS_HOST;
}

// What a directory record must say for both unzips to unpack the entry as
// it says; its zip64 values are taken.
bool central_record_acceptable(CentralRecord& record, std::string* why) {
    ZipEntry& entry = record.entry;
    if (!record.extra_well_formed)
        return fail(why, "an entry's extra field is malformed: " + entry.name);
    if (has_unicode_field(record.extra))
        return fail(why, "an entry carries a Unicode path or comment field, which Info-ZIP's unzip "
                         "would use: " + entry.name);
    if (!version_accepted(record.version_needed))
        return fail(why, "an entry's version needed to extract is one Info-ZIP's unzip refuses: " + entry.name);
    if (is_encrypted(entry.flags))
        return fail(why, "an entry is encrypted: " + entry.name);
    if (entry.method != ZIP_METHOD_STORED && entry.method != ZIP_METHOD_DEFLATED)
        return fail(why, "an entry is compressed by a method other than deflate: " + entry.name);
    if (record.disk != 0 && record.disk != ALL_ONES_16)
        return fail(why, "an entry starts on another disk: " + entry.name);
    entry.zip64_values = entry.local_offset == ALL_ONES_32;
    if (!take_zip64_values(record.extra, {&entry.size, &entry.compressed_size, &entry.local_offset},
                           record.disk == ALL_ONES_16))
        return fail(why, "an entry's zip64 extra field is missing or short: " + entry.name);
    return true;
}

// A local header as read, its sizes through its own zip64 extra field.
struct LocalHeader {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint64_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    bool sizes_all_ones = false;
    bool zip64_extra = false;  // carries one, whatever its fields say
};

// The local fields that must agree with the directory record's.
void parse_local(const std::string& fixed, LocalHeader& local) {
    local.flags = le16(fixed, 6);
    local.method = le16(fixed, 8);
    local.crc32 = le32(fixed, 14);
    local.compressed_size = le32(fixed, 18);
    local.size = le32(fixed, 22);
    local.sizes_all_ones = local.compressed_size == ALL_ONES_32 || local.size == ALL_ONES_32;
}

// The local extra field: well-formed, without a Unicode field, and holding
// the zip64 values of the sizes that are all ones.
bool local_extra_acceptable(const std::string& extra, const ZipEntry& entry, LocalHeader& local,
                            std::string* why) {
    std::vector<ExtraField> fields;
    if (!parse_extra(extra, fields))
        return fail(why, "an entry's local extra field is malformed: " + entry.name);
    if (has_unicode_field(fields))
        return fail(why, "an entry carries a Unicode path or comment field, which Info-ZIP's unzip "
                         "would use: " + entry.name);
    local.zip64_extra = find_field(fields, ZIP64_EXTRA_ID) != nullptr;
    if (!take_zip64_values(fields, {&local.size, &local.compressed_size}, false))
        return fail(why, "an entry's local zip64 extra field is missing or short: " + entry.name);
    return true;
}

// With a data descriptor the local header may hold zero instead.
bool local_value_agrees(uint64_t local, uint64_t central, bool descriptor) {
    return local == central || (descriptor && local == 0);
}

// Both unzips take the method and the sizes from the local header (and
// Info-ZIP's its CRC-32 and encryption flag): each must be the directory's.
bool local_agrees(const LocalHeader& local, const ZipEntry& entry, std::string* why) {
    const bool descriptor = (entry.flags & ZIP_FLAG_DATA_DESCRIPTOR) != 0;
    const std::string disagree = "an entry's local header and directory record disagree on its ";
    if (local.flags != entry.flags)
        return fail(why, disagree + "flags: " + entry.name);
    if (local.method != entry.method)
        return fail(why, disagree + "method: " + entry.name);
    if (!local_value_agrees(local.crc32, entry.crc32, descriptor))
        return fail(why, disagree + "CRC-32: " + entry.name);
    if (!local_value_agrees(local.compressed_size, entry.compressed_size, descriptor) ||
        !local_value_agrees(local.size, entry.size, descriptor))
        return fail(why, disagree + "sizes: " + entry.name);
    return true;
}

// The data descriptor after the data of an entry with flag bit 3, with or
// without its signature, agrees with the directory; data_end moves past it.
// It must end by the start of the central directory.
bool read_data_descriptor(const ReadAt& read, ZipEntry& entry, bool wide, uint64_t directory_start,
                          std::string* why) {
    const uint64_t width = wide ? 8 : 4;
    const uint64_t room = directory_start - entry.data_end;
    for (const uint64_t signature : {4, 0}) {
        const uint64_t length = signature + 4 + 2 * width;
        std::string d;
        if (room < length || !read(entry.data_end, length, d))
            continue;
        if (signature && le32(d, 0) != DESCRIPTOR_SIG)
            continue;
        if (le32(d, signature) == entry.crc32 &&
            little_endian(d, signature + 4, width) == entry.compressed_size &&
            little_endian(d, signature + 4 + width, width) == entry.size) {
            entry.data_end += length;
            return true;
        }
    }
    return fail(why, "an entry's data descriptor is missing or disagrees with its directory record: " +
                         entry.name);
}

// Where an entry's local header is and what it holds past the fixed part.
struct LocalPart {
    std::string fixed;
    std::string extra;
    bool central_sizes_all_ones = false;
};

// Turns the entry's stored offset into a file position, reads its local
// header there, and checks that the header and the data after its name and
// extra field (where unzip starts reading) lie between image_end and the
// central directory, and that the name is the directory record's.
bool place_entry(const ReadAt& read, ZipEntry& entry, LocalPart& local, uint64_t base, uint64_t image_end,
                 uint64_t directory_start, std::string* why) {
    if (entry.local_offset > directory_start - base || entry.local_offset + base < image_end)
        return fail(why, "an entry's local header lies outside the payload: " + entry.name);
    entry.local_offset += base;
    const uint64_t room = directory_start - entry.local_offset;
    if (room < LOCAL_SIZE || !read(entry.local_offset, LOCAL_SIZE, local.fixed))
        return fail(why, "an entry's local header runs into the directory: " + entry.name);
    if (le32(local.fixed, 0) != LOCAL_SIG || le16(local.fixed, 26) != entry.name.size())
        return fail(why, "an entry's local header does not match its directory record: " + entry.name);
    const uint64_t header_size = LOCAL_SIZE + le16(local.fixed, 26) + le16(local.fixed, 28);
    if (header_size > room)
        return fail(why, "an entry's local name and extra field run into the directory: " + entry.name);
    std::string names;
    if (!read(entry.local_offset + LOCAL_SIZE, header_size - LOCAL_SIZE, names) ||
        names.compare(0, entry.name.size(), entry.name) != 0)
        return fail(why, "an entry's local header does not match its directory record: " + entry.name);
    if (entry.compressed_size > room - header_size)
        return fail(why, "an entry's data runs into the directory: " + entry.name);
    local.extra = names.substr(entry.name.size());
    entry.data_offset = entry.local_offset + header_size;
    entry.data_end = entry.data_offset + entry.compressed_size;
    return true;
}

// The local header of a placed entry agrees with its directory record, and
// a data descriptor, where flag bit 3 calls for one, follows the data.
bool local_header_acceptable(const ReadAt& read, ZipEntry& entry, const LocalPart& part,
                             uint64_t directory_start, std::string* why) {
    LocalHeader local;
    parse_local(part.fixed, local);
    if (!local_extra_acceptable(part.extra, entry, local, why) || !local_agrees(local, entry, why))
        return false;
    const bool descriptor = (entry.flags & ZIP_FLAG_DATA_DESCRIPTOR) != 0;
    // busybox's unzip takes the sizes from the local header, or with a data
    // descriptor from the directory record.
    entry.zip64_values = entry.zip64_values || (descriptor ? part.central_sizes_all_ones : local.sizes_all_ones);
    return !descriptor || read_data_descriptor(read, entry, local.zip64_extra, directory_start, why);
}

// No entry's local header, data or data descriptor runs into the next
// entry's local header.
bool entries_apart(const std::vector<ZipEntry>& entries, std::string* why) {
    std::vector<const ZipEntry*> by_offset;
    for (const ZipEntry& e : entries)
        by_offset.push_back(&e);
    std::sort(by_offset.begin(), by_offset.end(),
              [](const ZipEntry* a, const ZipEntry* b) { return a->local_offset < b->local_offset; });
    for (size_t i = 1; i < by_offset.size(); ++i) {
        const ZipEntry& before = *by_offset[i - 1];
        if (before.data_end > by_offset[i]->local_offset)
            return fail(why, "an entry's data overlaps the next entry's local header: " + before.name);
    }
    return true;
}

// Every entry where its directory record says, then what its local header
// holds: where things lie is checked first, what they say after.
bool read_entries(const ReadAt& read, const ArchiveEnd& end, uint64_t base, uint64_t image_end,
                  std::vector<ZipEntry>& entries, std::string* why) {
    const uint64_t directory_start = end.directory_end - end.directory_size;
    entries.clear();
    std::vector<LocalPart> locals;
    uint64_t pos = directory_start;
    while (pos < end.directory_end) {
        CentralRecord record;
        LocalPart local;
        if (!read_central_record(read, pos, end.directory_end, record, why) ||
            !central_record_acceptable(record, why) ||
            !place_entry(read, record.entry, local, base, image_end, directory_start, why))
            return false;
        local.central_sizes_all_ones = record.sizes_all_ones;
        entries.push_back(std::move(record.entry));
        locals.push_back(std::move(local));
    }
    if (entries.size() != end.entries)
        return fail(why, "the end record counts another number of entries than the directory lists");
    if (!entries_apart(entries, why))
        return false;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!local_header_acceptable(read, entries[i], locals[i], directory_start, why))
            return false;
    // Again, with the data descriptors.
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

void describe_layout(const ArchiveEnd& end, uint64_t base, const std::vector<ZipEntry>& entries,
                     uint64_t plain_directory_offset, ZipLayout& layout) {
    layout.zip64 = end.zip64;
    layout.offsets_from_file_start = base == 0;
    layout.comment_length = end.comment_length;
    layout.zip64_values = plain_directory_offset == ALL_ONES_32;
    for (const ZipEntry& e : entries)
        layout.zip64_values = layout.zip64_values || e.zip64_values;
}

}  // namespace

bool read_zip_directory(const ReadAt& read, uint64_t file_size, uint64_t image_end,
                        std::vector<ZipEntry>& entries, std::string* why, ZipLayout* layout) {
    ArchiveEnd end;
    uint64_t base = 0;
    if (!find_end_record(read, file_size, image_end, end, why))
        return false;
    const uint64_t plain_directory_offset = end.directory_offset;
    if (!read_zip64_end(read, image_end, end, why) || !archive_base(end, image_end, base, why) ||
        !read_entries(read, end, base, image_end, entries, why) ||
        !first_entry_at(entries, image_end, why))
        return false;
    if (layout)
        describe_layout(end, base, entries, plain_directory_offset, *layout);
    return true;
}
