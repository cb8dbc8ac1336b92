// One member's data read as unzip unpacks it: stored or inflated, to the
// size and CRC-32 its directory record gives.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "format/zip_directory.h"

// Receives a member's bytes as unpacked, piece by piece; false stops.
using Sink = std::function<bool(const char* data, size_t length)>;

// What reading one member's data came to.
enum class MemberRead {
    Ok,
    Unreadable,  // the file could not be read there
    Damaged,     // the data does not unpack to what the directory says
};

// Hands the entry's bytes as unpacked to sink, stored or deflated, until the
// deflate stream ends (unzip ignores what follows it), and checks that they
// come to the size and CRC-32 the directory gives, as unzip does. The entry
// was placed by read_zip_directory (data_offset, stored or deflated). Unless
// Ok, why says what failed, naming the entry.
MemberRead read_member(const ReadAt& read, const ZipEntry& e, const Sink& sink, std::string& why);

// Whether every member of entries that is not a directory reads to its
// size and CRC-32 (read_member); when not, and why is not null, *why says
// which did not.
bool members_whole(const ReadAt& read, const std::vector<ZipEntry>& entries, std::string* why = nullptr);
