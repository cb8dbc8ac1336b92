#include "format/zip_entries.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "host/paths.h"
#include "host/utf8.h"

namespace {

bool fail(std::string* why, const std::string& reason) {
    if (why)
        *why = reason;
    return false;
}

bool is_control(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Not empty, not absolute, no backslash or control character (NUL
// included); split at "/" (a directory's trailing one aside), no component
// empty, "." or "..": unzip would unpack such a name elsewhere than it says,
// or not as the check after unpacking finds it.
bool name_is_plain(const ZipEntry& e) {
    const std::string& name = e.name;
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
        std::any_of(name.begin(), name.end(), is_control))
        return false;
    for (const std::string& c : split_at(entry_path(e), '/'))
        if (c.empty() || c == "." || c == "..")
            return false;
    return true;
}

// Info-ZIP's unzip takes ";" and any digits after it off the end of a name,
// as VMS writes a file's version there.
bool ends_in_version(const ZipEntry& e) {
    const std::string path = entry_path(e);
    const std::string last = path.substr(path.rfind('/') + 1);  // npos + 1: all of it
    const size_t semicolon = last.rfind(';');
    return semicolon != std::string::npos &&
           last.find_first_not_of("0123456789", semicolon + 1) == std::string::npos;
}

// A name that is not plain ASCII is kept as it stands by Info-ZIP's unzip
// only when made on Unix: names from MS-DOS or OS/2 (flagged UTF-8 or not)
// are recoded from the OEM code page.
bool high_bytes_from_unix(const ZipEntry& e) {
    return e.host == ZIP_HOST_UNIX || std::none_of(e.name.begin(), e.name.end(), is_high);
}

bool utf8_as_flagged(const ZipEntry& e) { return !(e.flags & ZIP_FLAG_UTF8) || is_utf8(e.name); }

// The rules of a single name, first broken first.
bool name_acceptable(const ZipEntry& e, std::string* why) {
    if (!name_is_plain(e))
        return fail(why, "an entry's name is not plain: " + e.name);
    if (ends_in_version(e))
        return fail(why, "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: " + e.name);
    if (!high_bytes_from_unix(e))
        return fail(why, "an entry's name has bytes above 0x7f but was not made on Unix: " + e.name);
    if (!utf8_as_flagged(e))
        return fail(why, "an entry's name is flagged as UTF-8 but is not: " + e.name);
    return true;
}

// Bounded so that whatever comes in can be removed again.
bool name_within_bounds(const ZipEntry& e, std::string* why) {
    if (e.name.size() > MAX_NAME_BYTES)
        return fail(why, "an entry's name is longer than " + std::to_string(MAX_NAME_BYTES) + " bytes: " + e.name);
    const std::vector<std::string> parts = split_at(entry_path(e), '/');
    if (parts.size() > MAX_NAME_LEVELS)
        return fail(why, "an entry's name is deeper than " + std::to_string(MAX_NAME_LEVELS) + " levels: " + e.name);
    for (const std::string& c : parts)
        if (c.size() > MAX_COMPONENT_BYTES)
            return fail(why, "an entry's name has a component longer than " + std::to_string(MAX_COMPONENT_BYTES) +
                                 " bytes: " + e.name);
    return true;
}

// Both unzips keep the first of two entries of one name (or ask, or fail);
// a directory and a file of one name are the same.
bool names_distinct(const std::vector<ZipEntry>& entries, std::string* why) {
    std::set<std::string> seen;
    for (const ZipEntry& e : entries)
        if (!seen.insert(entry_path(e)).second)
            return fail(why, "two entries have the same name: " + e.name);
    return true;
}

// "f" and "f/x": unzip cannot make the second, or writes through what the
// first made (a link).
bool nothing_under_a_file(const std::vector<ZipEntry>& entries, std::string* why) {
    std::set<std::string> files;
    for (const ZipEntry& e : entries)
        if (!is_directory_entry(e))
            files.insert(e.name);
    for (const ZipEntry& e : entries)
        for (const std::string& directory : directories_on_the_way(e.name))
            if (files.count(directory))
                return fail(why, "an entry lies under an entry that is not a directory: " + e.name);
    return true;
}

// Both unzips give a file made on Unix the permissions of its mode, none at
// all when the upper bits are zero: one its owner may not read cannot be
// read by the agent, which runs as that owner. Files of other systems get
// permissions their owner can read.
bool owner_can_read(const ZipEntry& e) {
    return is_directory_entry(e) || e.host != ZIP_HOST_UNIX || (e.mode & S_IRUSR) != 0;
}

}  // namespace

bool is_directory_entry(const ZipEntry& e) { return !e.name.empty() && e.name.back() == '/'; }

std::string entry_path(const ZipEntry& e) {
    return is_directory_entry(e) ? e.name.substr(0, e.name.size() - 1) : e.name;
}

std::vector<std::string> directories_on_the_way(const std::string& name) {
    std::vector<std::string> directories;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        if (slash + 1 < name.size())
            directories.push_back(name.substr(0, slash));
    return directories;
}

bool zip_entries_acceptable(const std::vector<ZipEntry>& entries, std::string* why) {
    for (const ZipEntry& e : entries) {
        if (!name_acceptable(e, why) || !name_within_bounds(e, why))
            return false;
        if (e.method == ZIP_METHOD_STORED && e.compressed_size != e.size)
            return fail(why, "a stored entry's two sizes differ: " + e.name);
        if (!owner_can_read(e))
            return fail(why, "an entry's mode gives its owner no read permission: " + e.name);
    }
    return names_distinct(entries, why) && nothing_under_a_file(entries, why);
}
