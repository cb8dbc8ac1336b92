// The release an installer executable carries: its package-metadata ELF note
// (owner "FDO", type 0xcafe1a7e, a JSON object), found among the note
// sections of the executable image and read without running anything.
#pragma once

#include <string>
#include <vector>

#include "format/read_at.h"

// One bundled component as the note names it.
struct PackageComponent {
    std::string name;     // "OpenSSL"
    std::string source;   // Debian source package, "openssl"
    std::string version;  // its Debian version
};

struct PackageNote {
    std::string json;     // the note's text as stored
    std::string name;     // "bootstrap-installer"
    std::string release;  // the note's "version"
    std::vector<PackageComponent> components;
};

// The package note of the 64-bit little-endian ELF image whose section
// header table ends at image_end. True when a note of that owner and type
// is there and its text is a JSON object with a string "version"; false
// otherwise (an older executable, another program), note then in no
// particular state.
bool read_package_note(const ReadAt& read, uint64_t image_end, PackageNote& note);

// Parses the note's JSON text into note (name, release, components). False
// when it is not a JSON object or holds no string "version".
bool parse_package_note(const std::string& json, PackageNote& note);
