/*
 * Turns what examine_installer_file finds out about a file into text lines or one JSON object.
 * examine_main checks the arguments, opens the file, has an InstallerFile filled, passes it to
 * examination_text or examination_json and takes the exit status from its whole field. Both build
 * their output from small helpers that return strings, so nothing is printed here. Names and the
 * URL read from the file pass through escape_unprintable on the way; json_string adds the JSON
 * quoting on top.
 */
#include "examine/examine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "host/closers.h"
#include "host/utf8.h"

namespace {

const char* const USAGE = "usage: examine-installer [--json] FILE\n";

// The buffer fits a backslash, an x, two digits and the closing NUL; taking an unsigned char keeps
// %02x from writing more than two digits.
std::string hex_byte(unsigned char c) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return buf;
}

bool printable(unsigned long code) {
    if (code < 0x20 || (code >= 0x7f && code < 0xa0))
        return false;
    // Characters that reorder the text around them.
    return code != 0x200e && code != 0x200f && !(code >= 0x202a && code <= 0x202e) &&
           !(code >= 0x2066 && code <= 0x2069);
}

// Escaping comes first: it leaves no control characters, so only quotes and backslashes still need
// JSON's own escape. The backslashes it writes are doubled in turn: byte 0x1b becomes \x1b, then
// \\x1b in the JSON, which a parser reads back as the visible text \x1b.
std::string json_string(const std::string& raw) {
    std::string out = "\"";
    for (char c : escape_unprintable(raw)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

const char* method_name(uint16_t method) {
    return method == ZIP_METHOD_STORED ? "stored" : method == ZIP_METHOD_DEFLATED ? "deflated" : "other";
}

// Whether busybox's unzip unpacks the file (and its agent zip) as Info-ZIP's
// does.
bool busybox_reads(const InstallerFile& f) { return f.busybox_trouble.empty(); }

// Meaningful only for a whole file: busybox_trouble is also empty when the examination ended
// before looking for troubles.
std::string busybox_text(const InstallerFile& f) {
    return busybox_reads(f) ? "can read it" : "cannot read it (" + f.busybox_trouble + ")";
}

std::string release_lines(const InstallerFile& f) {
    if (!f.has_note)
        return "release: unknown (no package note in the executable)\n";
    std::string out = "release: " + escape_unprintable(f.note.release) + "\n";
    for (const PackageComponent& c : f.note.components)
        out += "component: " + escape_unprintable(c.name + " " + c.source + " " + c.version) + "\n";
    return out;
}

std::string entry_lines(const InstallerFile& f) {
    std::string out;
    for (const ZipEntry& e : f.entries)
        out += "entry: " + escape_unprintable(e.name) + ", " + std::to_string(e.size) + " bytes, " +
               method_name(e.method) + "\n";
    return out;
}

// The ids of the keys the agent zip must be signed with, as minisign
// prints them, or "none" for a file that takes its agent unsigned.
std::string key_ids_text(const InstallerFile& f) {
    std::string out;
    for (const std::string& id : f.agent_key_ids)
        out += (out.empty() ? "" : ", ") + id;
    return out.empty() ? "none" : out;
}

std::string json_key_ids(const InstallerFile& f) {
    std::string out = "[";
    // out starts with the opening bracket, so a size above 1 means an element came before and a
    // comma is due; json_components and json_entries use the same test.
    for (const std::string& id : f.agent_key_ids)
        out += std::string(out.size() > 1 ? "," : "") + json_string(id);
    return out + "]";
}

// Called only for a whole file: when a late check turns whole to false, some of these fields are
// already filled and others are not.
std::string whole_lines(const InstallerFile& f) {
    // has_agent_url decides, not the text: a URL file with an empty first line gives an empty
    // value here, not "none".
    std::string out = "agent_url: " + (f.has_agent_url ? escape_unprintable(f.agent_url) : "none") + "\n";
    out += "agent: " +
           (f.has_agent ? escape_unprintable(f.agent_name) + ", " + std::to_string(f.agent_size) + " bytes" : "none") +
           "\n";
    out += "agent_keys: " + key_ids_text(f) + "\n";
    out += "bundle_size: " + std::to_string(f.bundle_size) + "\n";
    out += "bundle_sha256: " + f.bundle_sha256 + "\n";
    out += entry_lines(f);
    out += std::string("zip64: ") + (f.zip64 ? "yes" : "no") + "\n";
    out += std::string("offsets: ") + (f.offsets_from_file_start ? "from the start of the file" : "from the start of the payload") + "\n";
    return out + "busybox_unzip: " + busybox_text(f) + "\n";
}

std::string json_components(const InstallerFile& f) {
    std::string out = "[";
    for (const PackageComponent& c : f.note.components)
        out += std::string(out.size() > 1 ? "," : "") + "{\"name\":" + json_string(c.name) +
               ",\"source\":" + json_string(c.source) + ",\"version\":" + json_string(c.version) + "}";
    return out + "]";
}

std::string json_entries(const InstallerFile& f) {
    std::string out = "[";
    for (const ZipEntry& e : f.entries)
        out += std::string(out.size() > 1 ? "," : "") + "{\"name\":" + json_string(e.name) +
               ",\"size\":" + std::to_string(e.size) + ",\"compressed_size\":" + std::to_string(e.compressed_size) +
               ",\"method\":\"" + method_name(e.method) + "\"}";
    return out + "]";
}

// Starts with a comma because examination_json appends it after image_sha256. For a file that is
// not whole the four payload members are null, and zip64, offsets_adjusted and busybox_unzip are
// left out.
std::string json_members(const InstallerFile& f) {
    if (!f.whole)
        return ",\"agent_url\":null,\"agent\":null,\"agent_keys\":null,\"bundle\":null";
    std::string out = ",\"agent_url\":" + (f.has_agent_url ? json_string(f.agent_url) : "null");
    out += ",\"agent\":" + (f.has_agent ? "{\"name\":" + json_string(f.agent_name) +
                                              ",\"size\":" + std::to_string(f.agent_size) + "}"
                                        : std::string("null"));
    out += ",\"agent_keys\":" + json_key_ids(f);
    out += ",\"bundle\":{\"size\":" + std::to_string(f.bundle_size) + ",\"sha256\":\"" + f.bundle_sha256 + "\"}";
    out += std::string(",\"zip64\":") + (f.zip64 ? "true" : "false");
    // The key keeps the name release engineers' scripts read.
    out += std::string(",\"offsets_adjusted\":") + (f.offsets_from_file_start ? "true" : "false");
    return out + std::string(",\"busybox_unzip\":") + (busybox_reads(f) ? "true" : "false");
}

}  // namespace

std::string escape_unprintable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned long code = 0;
        const size_t length = utf8_sequence(s, i, code);
        if (length != 0 && printable(code)) {
            out.append(s, i, length);
            i += length;
            continue;
        }
        // A length of 0 means no valid sequence starts here: one byte is escaped and the scan
        // resumes at the next. A valid but unprintable character has all its bytes escaped, so
        // U+202E gives \xe2\x80\xae.
        for (size_t k = 0; k < (length ? length : 1); ++k)
            out += hex_byte(static_cast<unsigned char>(s[i + k]));
        i += length ? length : 1;
    }
    return out;
}

std::string examination_text(const InstallerFile& f) {
    std::string out = f.whole ? "whole: yes\n" : "whole: no (" + escape_unprintable(f.reason) + ")\n";
    out += release_lines(f);
    // An image_end of 0 means no executable image was found, so there is no digest; the JSON form
    // shows null where this one drops the line.
    if (f.image_end != 0)
        out += "image_sha256: " + f.image_sha256 + "\n";
    return out + (f.whole ? whole_lines(f) : entry_lines(f));
}

std::string examination_json(const InstallerFile& f) {
    std::string out = std::string("{\"whole\":") + (f.whole ? "true" : "false");
    if (!f.whole)
        out += ",\"reason\":" + json_string(f.reason);
    out += ",\"release\":" + (f.has_note ? json_string(f.note.release) : "null");
    out += ",\"components\":" + json_components(f);
    out += ",\"image_sha256\":" + (f.image_end != 0 ? "\"" + f.image_sha256 + "\"" : "null");
    out += json_members(f);
    return out + ",\"entries\":" + json_entries(f) + "}\n";
}

int examine_main(int argc, char** argv, std::string& out, std::string& err) {
    const bool json = argc == 3 && std::string(argv[1]) == "--json";
    // The count is tested first, so the argv reads after it stay in range. json adds 1 to the
    // expected count: a lone "--json" is refused for its dash, while a FILE that starts with a
    // dash is accepted after --json.
    if (argc != 2 + json || std::string(argv[argc - 1]).empty() ||
        (!json && std::string(argv[1]).compare(0, 1, "-") == 0)) {
        err = USAGE;
        return 2;
    }
    const std::string path = argv[argc - 1];
    // Without O_NONBLOCK a FIFO would hold the open until a writer comes;
    // whatever is not a regular file is then refused at once.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    InstallerFile file;
    std::string error = fd.fd < 0 ? std::strerror(errno) : "";
    // A failed open skips the examination, so error keeps the strerror text; otherwise
    // examine_installer_file supplies its own.
    if (fd.fd < 0 || !examine_installer_file(fd.fd, file, error)) {
        err = "examine-installer: " + escape_unprintable(path) + ": " + error + "\n";
        return 2;
    }
    out = json ? examination_json(file) : examination_text(file);
    return file.whole ? 0 : 1;
}
