#include "agent/installer_file.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include "agent/payload.h"
#include "agent/prepare.h"
#include "host/paths.h"

namespace {

constexpr size_t CHUNK = 1 << 20;
constexpr uint16_t STORED = 0;
constexpr uint16_t DEFLATED = 8;
const std::string URL_FILE_NAME = "installAgentURL.txt";
const std::string BUNDLE_NAME = "bundle.zip";

// Receives a member's bytes as unpacked, piece by piece; false stops.
using Sink = std::function<bool(const char* data, size_t length)>;

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of what the sink is given, as lower-case hex once finished.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    }
    bool update(const char* data, size_t length) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, length) == 1;
        return ok_;
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1)
            return "";
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 0xf];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
    bool ok_ = false;
};

// A raw-deflate decompressor, ended with the object.
class Inflater {
public:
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

// What reading one member's data came to.
enum class MemberRead {
    Ok,
    Unreadable,  // the file could not be read there
    Damaged,     // the data does not unpack to what the directory says
};

// Hands the entry's bytes as unpacked to sink, stored or deflated, until the
// deflate stream ends (unzip ignores what follows it), and checks that they
// come to the size and CRC-32 the directory gives, as unzip does. The
// reader has placed the data (data_offset) before the directory.
MemberRead read_member(const ReadAt& read, const ZipEntry& e, const Sink& sink, std::string& why) {
    if (e.method != STORED && e.method != DEFLATED) {
        why = "an entry is compressed by a method other than deflate: " + e.name;
        return MemberRead::Damaged;
    }
    Inflater inflater;
    uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool finished = e.method == STORED;
    const Sink counted = [&](const char* data, size_t length) {
        produced += length;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
        return produced <= e.size && sink(data, length);
    };
    std::string chunk;
    for (uint64_t done = 0; done < e.compressed_size && (e.method == STORED || !finished);
         done += chunk.size()) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(CHUNK, e.compressed_size - done));
        if (!read(e.data_offset + done, length, chunk)) {
            why = "the data of an entry cannot be read: " + e.name;
            return MemberRead::Unreadable;
        }
        if (!(e.method == STORED ? counted(chunk.data(), chunk.size())
                                 : inflater.feed(chunk, counted, finished)))
            break;
    }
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

// The installer's own check before unpacking, with the rule the file breaks.
void check_payload(int fd, InstallerFile& file) {
    // The same reader and rules the installer runs in self_extract, which
    // name the first rule the file breaks.
    ZipLayout layout;
    if (!read_installer_payload(fd, file.entries, &file.reason, &layout)) {
        file.entries.clear();  // read only in part: not shown
        return;
    }
    file.zip64 = layout.zip64;
    file.adjusted = layout.offsets_from_file;
    if (!payload_entries_acceptable(file.entries, &file.reason))
        return;
    file.whole = true;
}

// What each member is read into: the URL file's first line (as
// read_agent_url reads it), the bundle's digest; the others are only checked.
Sink member_sink(const ZipEntry& e, InstallerFile& file, Sha256& bundle_sha) {
    if (e.name == URL_FILE_NAME)
        return [&file](const char* data, size_t length) {
            // Only the first line is kept, whatever follows it.
            const std::string piece(data, length);
            if (file.agent_url.find('\n') == std::string::npos)
                file.agent_url += piece;
            return true;
        };
    if (e.name == BUNDLE_NAME)
        return [&bundle_sha](const char* data, size_t length) { return bundle_sha.update(data, length); };
    return [](const char*, size_t) { return true; };
}

// Reads every file member of a whole payload, as unzip would unpack it: a
// member that does not unpack to its size and CRC-32 makes the file not
// whole (the installer would refuse it). False with error only when the file
// cannot be read.
bool read_members(const ReadAt& read, InstallerFile& file, std::string& error) {
    const long agent = payload_agent_index(file.entries);
    if (agent >= 0) {
        file.has_agent = true;
        file.agent_name = file.entries[static_cast<size_t>(agent)].name;
        file.agent_size = file.entries[static_cast<size_t>(agent)].size;
    }
    Sha256 bundle_sha;
    for (const ZipEntry& e : file.entries) {
        if (e.name.back() == '/')
            continue;
        std::string why;
        const MemberRead result = read_member(read, e, member_sink(e, file, bundle_sha), why);
        if (result == MemberRead::Unreadable) {
            error = why;
            return false;
        }
        if (result == MemberRead::Damaged) {
            file.whole = false;
            file.reason = why;
            return true;
        }
        if (e.name == URL_FILE_NAME)
            file.has_agent_url = true;
        if (e.name == BUNDLE_NAME) {
            file.bundle_size = e.size;
            file.bundle_sha256 = bundle_sha.hex();
        }
    }
    file.agent_url = file.agent_url.substr(0, file.agent_url.find('\n'));
    return true;
}

bool hash_image(const ReadAt& read, InstallerFile& file) {
    Sha256 sha;
    std::string chunk;
    for (uint64_t done = 0; done < file.image_end; done += chunk.size()) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(CHUNK, file.image_end - done));
        if (!read(done, length, chunk) || !sha.update(chunk.data(), chunk.size()))
            return false;
    }
    file.image_sha256 = sha.hex();
    return true;
}

}  // namespace

long payload_agent_index(const std::vector<ZipEntry>& entries) {
    long first = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name == AGENT_ZIP_NAME)
            return static_cast<long>(i);
        if (first < 0 && is_agent_zip_name(entries[i].name) && entries[i].name.find('/') == std::string::npos)
            first = static_cast<long>(i);
    }
    return first;
}

bool examine_installer_file(int fd, InstallerFile& file, std::string& error) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    file.size = static_cast<uint64_t>(st.st_size);
    const ReadAt read = file_reader(fd);
    file.image_end = elf_image_end(read, file.size);
    if (file.image_end != 0) {
        if (!hash_image(read, file)) {
            error = "the executable image cannot be read";
            return false;
        }
        file.has_note = read_package_note(read, file.image_end, file.note);
    }
    check_payload(fd, file);
    return !file.whole || read_members(read, file, error);
}
