// Zips made byte by byte for the reader's tests: every field of every
// record can be set on its own, so that one rule at a time can be broken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/zip_directory.h"

struct MadeEntry {
    std::string name;
    std::string data;              // as unpacked
    uint16_t method = 0;           // 0 stored, 8 deflated (zlib, raw)
    uint16_t flags = 0;            // in both headers unless local_flags is set
    std::optional<uint16_t> local_flags;
    std::optional<uint16_t> local_method;
    std::optional<std::string> local_name;
    uint16_t made_by = 0x031e;     // Unix, 3.0
    uint16_t version_needed = 20;
    uint32_t mode = 0100644;       // upper 16 bits of the external attributes
    std::string central_extra;
    std::string local_extra;
    // A data descriptor after the data: none, "sig" or "nosig", 4-byte
    // sizes, or with "64" appended 8-byte ones.
    std::string descriptor;
    bool local_zero = true;        // with a descriptor: zeros in the local header
    // Field values that replace the true ones.
    std::optional<uint32_t> local_crc, local_compressed, local_size;
    std::optional<uint32_t> central_crc, central_compressed, central_size, central_offset;
    std::optional<uint32_t> descriptor_crc;
    std::optional<uint16_t> central_disk;
    std::optional<std::string> packed;  // the data as stored, instead of compressing it
};

struct MadeArchive {
    std::string prefix;            // bytes before the archive (an image)
    bool offsets_from_file = true; // else from the end of the prefix
    std::string comment;
    bool zip64 = false;            // zip64 end record and locator
    // End record fields that replace the true ones.
    std::optional<uint16_t> entries;
    std::optional<uint32_t> directory_size, directory_offset;
    // zip64 end record fields that replace the true ones.
    std::optional<uint64_t> zip64_entries, zip64_directory_size, zip64_directory_offset;
};

// The archive: local headers and data in order, the directory, end records.
std::string make_archive(const std::vector<MadeEntry>& entries, const MadeArchive& archive = {});

// An extra field block.
std::string extra_block(uint16_t id, const std::string& data);
// A zip64 extra field holding values, 8 bytes each.
std::string zip64_extra(const std::vector<uint64_t>& values);
// Info-ZIP's Unicode path field giving new_name to an entry stored as name.
std::string unicode_path_extra(const std::string& name, const std::string& new_name);

// The CRC-32 of data.
uint32_t crc_of(const std::string& data);

// data as a raw deflate stream (zlib, level 6), as zip writers store it.
std::string raw_deflate(const std::string& data);
// The same stream flushed but never finished: every byte of data is in it,
// but no last block follows.
std::string raw_deflate_unfinished(const std::string& data);

// An entry as the reader lists it, for the rules' tests: made on Unix, mode
// regular 0644 (the name alone tells a directory), stored, or deflated to
// half its size (method 8), with the CRC-32 of content.
ZipEntry listed_entry(const std::string& name, uint64_t size, uint16_t method = 0, const std::string& content = "");

// A minimal 64-bit ELF header of 128 bytes whose section header table
// (one entry) ends the image: what the reader takes for an executable.
std::string tiny_image();
