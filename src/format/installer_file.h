// An installer file read the way the installer reads itself before it
// unpacks, and no further: nothing is unpacked to disk and nothing in it is
// run. What a release engineer asks about a finished file (would the
// installer take it, which release built it, which URL and agent and bundle
// it carries) comes from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/package_note.h"
#include "format/zip_directory.h"

struct InstallerFile {
    uint64_t size = 0;
    // The installer's own check before unpacking (read_installer_payload and
    // payload_entries_acceptable), then every member's data unpacked to its
    // size and CRC-32, as unzip checks it, then the key file read as the
    // installer reads it (read_payload_keys), then the agent zip read from
    // the file as the installer reads it once unpacked (agent_zip_acceptable).
    // reason names the first rule broken.
    bool whole = false;
    std::string reason;

    // The executable image: its end (0 when the file has no ELF image), the
    // SHA-256 of bytes 0 to that end (hex; equal to the release's
    // bootstrap-installer), and its package note when it has one.
    uint64_t image_end = 0;
    std::string image_sha256;
    bool has_note = false;
    PackageNote note;

    // The payload's directory and its layout, when it could be read.
    std::vector<ZipEntry> entries;
    bool zip64 = false;         // zip64 end records present
    bool offsets_from_file_start = false;  // as ZipLayout says

    // Filled only for a whole file.
    // What keeps busybox's unzip from unpacking the payload or its agent zip
    // as Info-ZIP's does, e.g. "zip64 records"; "" when nothing does.
    std::string busybox_trouble;
    bool has_agent_url = false;
    std::string agent_url;      // the first line of installAgentURL.txt
    // The keys of the payload's key file (read_payload_keys), as minisign
    // prints their ids; none for a file without one (a file whose key file
    // cannot be read is not whole).
    std::vector<std::string> agent_key_ids;
    bool has_agent = false;
    std::string agent_name;     // the agent zip the installer would take
    uint64_t agent_size = 0;
    uint64_t bundle_size = 0;
    std::string bundle_sha256;  // of bundle.zip's bytes as unpacked
};

// Reads the installer file open as fd into file. Returns false with error
// set only when the file cannot be read at all (not a regular file, a read
// error); a file the installer would refuse (a damaged member included) is
// read as far as it goes and returned with whole false.
bool examine_installer_file(int fd, InstallerFile& file, std::string& error);
