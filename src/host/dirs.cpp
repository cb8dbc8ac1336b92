#include "host/dirs.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/closers.h"
#include "host/shell.h"

std::string remove_tree_command(const std::string& path) {
    return "rm -rf " + quote_arg(command_path(path));
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    make_tree_writable(path);
    run_shell(remove_tree_command(path));
}

namespace {

constexpr mode_t OWNER_ALL = S_IRWXU;

// Opens the directory name in parent (never through a symbolic link) and
// gives its owner every permission on it; -1 when it cannot be opened.
int open_writable_dir(int parent, const std::string& name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == EACCES) {
        // Not even readable: only a change by name can help. A link put in
        // its place meanwhile is caught by the O_NOFOLLOW open after it.
        struct stat st;
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return -1;
        fchmodat(parent, name.c_str(), (st.st_mode & 07777) | OWNER_ALL, 0);
        fd = openat(parent, name.c_str(), flags);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & OWNER_ALL) != OWNER_ALL)
        fchmod(fd, (st.st_mode & 07777) | OWNER_ALL);
    return fd;
}

// The directory open at dir_fd (taken over) and everything below it.
void make_entries_writable(int dir_fd) {
    std::unique_ptr<DIR, DirClose> d(fdopendir(dir_fd));
    if (!d) {
        close(dir_fd);
        return;
    }
    std::vector<std::string> subdirs;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            subdirs.push_back(name);
    }
    for (const std::string& name : subdirs) {
        int fd = open_writable_dir(dirfd(d.get()), name);
        if (fd >= 0)
            make_entries_writable(fd);
    }
}

}  // namespace

void make_tree_writable(const std::string& path) {
    int fd = open_writable_dir(AT_FDCWD, path);
    if (fd >= 0)
        make_entries_writable(fd);
}

int ensure_dir(const std::string& name, mode_t mode) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        // A component that cannot be made is noticed later, by whoever
        // needs it; the walk goes on.
        mkdir(name.c_str(), mode);
        return 0;
    }
    if (S_ISDIR(st.st_mode))
        return 0;
    errno = ENOTDIR;
    return -1;
}

int make_dirs(const std::string& path, mode_t mode) {
    if (path.find('/') == std::string::npos)
        return ensure_dir(path, mode);
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] != '/') {
            ++i;
            continue;
        }
        if (i > 0) {
            int rc = ensure_dir(path.substr(0, i), mode);
            if (rc != 0)
                return rc;
        }
        while (i < path.size() && path[i] == '/')
            ++i;
    }
    return ensure_dir(path, mode);
}
