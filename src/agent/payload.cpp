#include "agent/payload.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "format/zip_entries.h"
#include "host/closers.h"
#include "host/dirs.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "host/shell.h"
#include "host/text_file.h"

namespace {

bool fail(std::string* why, const std::string& reason) {
    if (why)
        *why = reason;
    return false;
}

// Opens name below the directory open as dir_fd with flags (O_NOFOLLOW
// added), each directory on the way opened for look-up only (O_PATH: a
// directory of mode 0111 will do), never through a link, and closed once
// the next one is open.
int open_below(int dir_fd, const std::string& name, int flags) {
    std::unique_ptr<FileDescriptor> held;
    int at = dir_fd;
    const std::vector<std::string> components = split_at(name, '/');
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        auto next = std::make_unique<FileDescriptor>(
            openat(at, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->fd < 0)
            return -1;
        held = std::move(next);
        at = held->fd;
    }
    return openat(at, components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

bool lstat_below(int dir_fd, const std::string& name, struct stat& st) {
    // O_PATH with O_NOFOLLOW opens a link itself, which fstat then shows.
    const FileDescriptor f(open_below(dir_fd, name, O_PATH));
    return f.fd >= 0 && fstat(f.fd, &st) == 0;
}

bool entry_unpacked(int dir_fd, const ZipEntry& e) {
    struct stat st;
    if (is_directory_entry(e))
        return lstat_below(dir_fd, e.name.substr(0, e.name.size() - 1), st) && S_ISDIR(st.st_mode);
    return lstat_below(dir_fd, e.name, st) && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == e.size;
}

// The CRC-32 of the file name below dir_fd equals the directory's.
bool crc_matches(int dir_fd, const ZipEntry& e) {
    const FileDescriptor f(open_below(dir_fd, e.name, O_RDONLY));
    if (f.fd < 0)
        return false;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        const ssize_t n = read(f.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return crc == e.crc32;
        crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
    }
}

// Every entry's name, and every directory on the way to one with its
// trailing "/".
std::set<std::string> payload_paths(const std::vector<ZipEntry>& entries) {
    std::set<std::string> paths;
    for (const ZipEntry& e : entries) {
        paths.insert(e.name);
        for (const std::string& directory : directories_on_the_way(e.name))
            paths.insert(directory + "/");
    }
    return paths;
}

// Everything below dir is among paths, and every directory there can be
// listed: walked with a bounded number of descriptors, however deep.
bool only_payload_below(const std::string& dir, const std::set<std::string>& paths, std::string* why) {
    const auto in_payload = [&](const std::string& rel, const struct stat&) {
        return paths.count(rel) != 0 || fail(why, "something that is not in the payload was unpacked: " + rel);
    };
    const auto unlisted = [&](const std::string& rel) {
        return fail(why, rel.empty() ? "the unpack directory cannot be listed" : "a directory cannot be listed: " + rel);
    };
    return walk_tree(dir, in_payload, unlisted);
}

}  // namespace

bool payload_unpacked(const std::string& dir, const std::vector<ZipEntry>& entries,
                      bool only_payload, std::string* why) {
    // The run owns every directory of its workspace: one that unzip made
    // read-only, or not even readable, must still be listed (and removed).
    if (only_payload)
        make_tree_writable(dir);
    const FileDescriptor d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0)
        return fail(why, "the unpack directory cannot be opened");
    for (const ZipEntry& e : entries) {
        if (!entry_unpacked(d.fd, e))
            return fail(why, "an entry was not unpacked as the directory says: " + e.name);
        // The bundle may be many GiB and is left to the agent; the others
        // are small, and what the installer itself reads and runs.
        if (!is_directory_entry(e) && e.name != "bundle.zip" && !crc_matches(d.fd, e))
            return fail(why, "an entry's CRC-32 does not match the directory's: " + e.name);
    }
    return !only_payload || only_payload_below(dir, payload_paths(entries), why);
}

std::string self_extract_command(const std::string& exe, const std::string& dir) {
    // unzip reads its archive argument as a wildcard pattern, and asks
    // questions (a full disk, say) on its standard input.
    return "unzip -qq " + quote_arg(exe) + " -d " + quote_arg(command_path(dir)) + " < /dev/null";
}

bool self_extract_succeeded(int status) {
    // Covers -1 (no shell) as well as death by a signal.
    if (status & 0x7f)
        return false;
    // unzip exits 1 for warnings only; 2 and up (and the shell's 126/127 for
    // a missing unzip) mean the payload is not all there.
    return WEXITSTATUS(status) < 2;
}

PayloadAgentZip::~PayloadAgentZip() {
    if (fd_ >= 0)
        close(fd_);
}

void PayloadAgentZip::hold(const std::string& name, int fd) {
    if (fd_ >= 0)
        close(fd_);
    name_ = name;
    fd_ = fd;
}

namespace {

// Opens the agent zip the payload carries in dir, if any, and reads it as
// the installer takes it (agent_zip_acceptable) through the descriptor that
// unzip is to be handed.
bool open_payload_agent(const std::string& dir, const std::vector<ZipEntry>& payload,
                        PayloadAgentZip& agent) {
    const long index = payload_agent_index(payload);
    if (index < 0)
        return true;
    const std::string& name = payload[static_cast<size_t>(index)].name;
    const FileDescriptor d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int fd = d.fd < 0 ? -1 : open_below(d.fd, name, O_RDONLY);
    agent.hold(name, fd);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::vector<ZipEntry> entries;
    return agent_zip_acceptable(file_reader(fd), static_cast<uint64_t>(st.st_size), payload, entries);
}

}  // namespace

int self_extract(const std::string& dir, bool only_payload, PayloadAgentZip& agent,
                 std::vector<AgentKey>& keys) {
    // The running executable by a name that holds no character of its path:
    // nothing in it can be taken for a pattern.
    const std::string exe = own_proc_path("exe");
    // unzip takes a cut or extended file for the zip that happens to end it,
    // and some unzips exit 1 on fatal errors: the file is checked before, and
    // what it left in dir after.
    std::vector<ZipEntry> entries;
    {
        FileDescriptor own(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
        if (own.fd < 0 || !read_installer_payload(own.fd, entries) ||
            !payload_entries_acceptable(entries) ||
            !read_payload_keys(file_reader(own.fd), entries, keys))
            return SELF_EXTRACT_FAILED;
    }
    const int status = run_shell(self_extract_command(exe, dir));
    end_if_interrupted(status);
    if (!self_extract_succeeded(status) || !payload_unpacked(dir, entries, only_payload) ||
        !open_payload_agent(dir, entries, agent))
        return SELF_EXTRACT_FAILED;
    return 0;
}

std::string read_agent_url(const std::string& path, ReportFn report) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    std::string line;
    if (!read_first_line(path, line)) {
        report("Failed to open install agent URL file");
        return "";
    }
    return line;
}
