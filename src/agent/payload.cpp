#include "agent/payload.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/closers.h"
#include "host/paths.h"
#include "host/shell.h"
#include "host/text_file.h"

namespace {

bool read_exactly(int fd, uint64_t offset, size_t length, std::string& out) {
    out.assign(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, &out[done], length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool name_is_plain(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        if (name.compare(start, slash - start, "..") == 0)
            return false;
        start = slash + 1;
    }
    return true;
}

bool is_directory_entry(const ZipEntry& e) { return e.name.back() == '/'; }

// lstat of name below the directory open as dir_fd, each directory on the way
// opened without following a link (and closed once the next one is open).
bool lstat_below(int dir_fd, const std::string& name, struct stat& st) {
    std::unique_ptr<FileDescriptor> held;
    int at = dir_fd;
    size_t start = 0;
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        auto next = std::make_unique<FileDescriptor>(
            openat(at, name.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->fd < 0)
            return false;
        held = std::move(next);
        at = held->fd;
    }
    return fstatat(at, name.c_str() + start, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool entry_unpacked(int dir_fd, const ZipEntry& e) {
    struct stat st;
    if (is_directory_entry(e))
        return lstat_below(dir_fd, e.name.substr(0, e.name.size() - 1), st) && S_ISDIR(st.st_mode);
    return lstat_below(dir_fd, e.name, st) && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == e.size;
}

}  // namespace

bool read_installer_payload(int fd, std::vector<ZipEntry>& entries) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const ReadAt read = [fd](uint64_t offset, size_t length, std::string& out) {
        return read_exactly(fd, offset, length, out);
    };
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t image_end = elf_image_end(read, size);
    return image_end != 0 && read_zip_directory(read, size, image_end, entries);
}

bool payload_entries_acceptable(const std::vector<ZipEntry>& entries) {
    bool has_bundle = false;
    for (const ZipEntry& e : entries) {
        if (!name_is_plain(e.name) || S_ISLNK(e.mode))
            return false;
        if (e.method == 0 && e.compressed_size != e.size)
            return false;
        if (e.name == "bundle.zip")
            has_bundle = true;
    }
    return has_bundle;
}

bool payload_unpacked(const std::string& dir, const std::vector<ZipEntry>& entries) {
    FileDescriptor d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0)
        return false;
    for (const ZipEntry& e : entries)
        if (!entry_unpacked(d.fd, e))
            return false;
    return true;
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

int self_extract(const std::string& dir) {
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
            !payload_entries_acceptable(entries))
            return SELF_EXTRACT_FAILED;
    }
    int status = run_shell(self_extract_command(exe, dir));
    if (!self_extract_succeeded(status) || !payload_unpacked(dir, entries))
        return SELF_EXTRACT_FAILED;
    return 0;
}

std::string read_agent_url(const std::string& path, ReportFn report) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    std::string line;
    if (!read_first_line(path, line)) {
        report("Failed to open install agent URL file", true);
        return "";
    }
    return line;
}
