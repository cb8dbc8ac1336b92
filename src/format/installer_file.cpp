#include "format/installer_file.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "format/elf_image.h"
#include "format/payload_rules.h"
#include "format/zip_entries.h"
#include "format/zip_member.h"

namespace {

constexpr size_t CHUNK = 1 << 20;
// busybox's unzip looks for the end record in the file's last 64 KiB, and
// misses one whose comment is longer than this.
constexpr uint64_t BUSYBOX_COMMENT_MAX = 65514;
// busybox's unzip refuses a link target longer than this.
constexpr uint64_t BUSYBOX_LINK_MAX = 0xfff;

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

// The installer's own check before unpacking, with the rule the file breaks.
void check_payload(int fd, InstallerFile& file, ZipLayout& layout) {
    // The same reader and rules the installer runs in self_extract, which
    // name the first rule the file breaks.
    if (!read_installer_payload(fd, file.entries, &file.reason, &layout)) {
        file.entries.clear();  // read only in part: not shown
        return;
    }
    file.zip64 = layout.zip64;
    file.offsets_from_file_start = layout.offsets_from_file_start;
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

// Reads every file member of a whole payload once, as unzip would unpack
// it (its names are distinct): a member that does not unpack to its size
// and CRC-32 makes the file not whole (the installer would refuse it).
// False with error only when the file cannot be read.
bool read_members(const ReadAt& read, InstallerFile& file, std::string& error) {
    Sha256 bundle_sha;
    for (const ZipEntry& e : file.entries) {
        if (is_directory_entry(e))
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

// What keeps busybox's unzip from reading an archive of this layout and
// these entries as Info-ZIP's does: it reads only the 32-bit fields and
// offsets from the start of the file, searches the last 64 KiB for the end
// record, makes a directory with its own mode before what lies in it (a
// read-only one stops an ordinary user), and makes a link only of a small
// stored entry made on Unix. Each reason once, in this order.
std::vector<std::string> busybox_troubles(const ZipLayout& layout, const std::vector<ZipEntry>& entries) {
    std::vector<std::string> troubles;
    if (!layout.offsets_from_file_start)
        troubles.push_back("offsets not adjusted");
    if (layout.zip64_values)
        troubles.push_back("zip64 records");
    if (layout.comment_length > BUSYBOX_COMMENT_MAX)
        troubles.push_back("a comment too long for its search");
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& d = entries[i];
        const bool read_only = d.host == ZIP_HOST_UNIX && (d.mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR);
        if (!is_directory_entry(d) || !read_only)
            continue;
        if (std::any_of(entries.begin() + static_cast<long>(i) + 1, entries.end(),
                        [&d](const ZipEntry& e) { return e.name.compare(0, d.name.size(), d.name) == 0; })) {
            troubles.push_back("a read-only directory before what lies in it");
            break;
        }
    }
    for (const ZipEntry& e : entries)
        if (S_ISLNK(e.mode) && (e.host != ZIP_HOST_UNIX || e.method == ZIP_METHOD_DEFLATED || e.size > BUSYBOX_LINK_MAX)) {
            troubles.push_back("a link it does not make");
            break;
        }
    return troubles;
}

void add_troubles(std::string& out, const std::vector<std::string>& troubles) {
    for (const std::string& t : troubles)
        if (out.find(t) == std::string::npos)
            out += (out.empty() ? "" : ", ") + t;
}

// The agent zip's bytes as the installer finds them unpacked: in place when
// stored, else inflated into held (the payload's rules bound its size).
bool agent_bytes(const ReadAt& read, const ZipEntry& agent, std::string& held, ReadAt& out, std::string& why) {
    if (agent.method != ZIP_METHOD_DEFLATED) {
        out = range_reader(read, agent.data_offset, agent.size);
        return true;
    }
    const Sink keep = [&held](const char* data, size_t length) {
        held.append(data, length);
        return true;
    };
    if (read_member(read, agent, keep, why) != MemberRead::Ok)
        return false;
    out = memory_reader(held);
    return true;
}

// The payload's key file, read as the installer reads it before unzip runs.
void check_keys(const ReadAt& read, InstallerFile& file) {
    std::vector<AgentKey> keys;
    if (!read_payload_keys(read, file.entries, keys, &file.reason)) {
        file.whole = false;
        return;
    }
    for (const AgentKey& key : keys)
        file.agent_key_ids.push_back(key_id_text(key.id));
}

// The payload's agent zip, read as the installer reads it once unpacked.
void check_agent(const ReadAt& read, InstallerFile& file, const ZipLayout& payload_layout) {
    file.busybox_trouble.clear();
    add_troubles(file.busybox_trouble, busybox_troubles(payload_layout, file.entries));
    const long index = payload_agent_index(file.entries);
    if (index < 0)
        return;
    const ZipEntry& agent = file.entries[static_cast<size_t>(index)];
    file.has_agent = true;
    file.agent_name = agent.name;
    file.agent_size = agent.size;
    std::string held;
    ReadAt agent_read;
    std::vector<ZipEntry> agent_entries;
    ZipLayout agent_layout;
    std::string why;
    if (!agent_bytes(read, agent, held, agent_read, why) ||
        !agent_zip_acceptable(agent_read, agent.size, file.entries, agent_entries, &why, &agent_layout)) {
        file.whole = false;
        file.reason = "the agent zip " + agent.name + ": " + why;
        return;
    }
    add_troubles(file.busybox_trouble, busybox_troubles(agent_layout, agent_entries));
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
    ZipLayout layout;
    check_payload(fd, file, layout);
    if (!file.whole)
        return true;
    if (!read_members(read, file, error))
        return false;
    if (file.whole)
        check_keys(read, file);
    if (file.whole)
        check_agent(read, file, layout);
    return true;
}
