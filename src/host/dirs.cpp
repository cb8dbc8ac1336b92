#include "host/dirs.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/closers.h"
#include "host/shell.h"

std::string remove_tree_command(const std::string& path) {
    return "rm -rf " + quote_arg(command_path(path));
}

namespace {

constexpr mode_t OWNER_ALL = S_IRWXU;
// The directories the walk keeps open at most, whatever the depth of the
// tree: those further up are closed and opened again through ".." on the
// way back.
constexpr size_t OPEN_LEVELS = 16;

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

// What the walk does in each directory: with every entry that is not a
// directory (then, on the way down), and with each subdirectory once it
// has been walked (on the way back up).
struct TreeVisit {
    std::function<void(int dir_fd, const std::string& name)> file;
    std::function<void(int dir_fd, const std::string& name)> directory_done;
};

// One directory on the walk's way down: its descriptor (-1 while closed to
// keep within OPEN_LEVELS), who it is, and the subdirectories left to walk.
struct Level {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    std::vector<std::string> subdirs;
};

// Lists the directory open as fd: subdirectories into level, everything
// else handed to visit.file.
void list_level(int fd, Level& level, const TreeVisit& visit) {
    const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    std::unique_ptr<DIR, DirClose> d(fdopendir(listing));
    if (!d) {
        close(listing);
        return;
    }
    std::vector<std::string> files;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            level.subdirs.push_back(name);
        else
            files.push_back(name);
    }
    d.reset();
    for (const std::string& name : files)
        visit.file(fd, name);
}

Level enter_level(int fd, const std::string& name, const TreeVisit& visit) {
    Level level;
    level.fd = fd;
    level.name = name;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        level.dev = st.st_dev;
        level.ino = st.st_ino;
    }
    list_level(fd, level, visit);
    return level;
}

// Opens parent again through ".." of the directory open as child_fd; -1
// when what is there is no longer the directory the walk came from.
int reopen_parent(int child_fd, const Level& parent) {
    const int fd = openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

void close_levels(std::vector<Level>& stack) {
    for (Level& level : stack)
        if (level.fd >= 0)
            close(level.fd);
    stack.clear();
}

// Leaves the deepest level: back in its parent (opened again if it was
// closed), visit.directory_done is told. False when the parent is gone.
bool leave_level(std::vector<Level>& stack, const TreeVisit& visit) {
    Level done = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) {
        close(done.fd);
        return true;
    }
    Level& parent = stack.back();
    if (parent.fd < 0)
        parent.fd = reopen_parent(done.fd, parent);
    close(done.fd);
    if (parent.fd < 0)
        return false;
    visit.directory_done(parent.fd, done.name);
    return true;
}

// Walks the tree below the directory open as top_fd (taken over), every
// directory made u+rwx before it is listed, depth first, with at most
// OPEN_LEVELS + 1 directories open at a time whatever its depth. Links are
// never followed.
void walk_tree(int top_fd, const TreeVisit& visit) {
    std::vector<Level> stack;
    stack.push_back(enter_level(top_fd, "", visit));
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.subdirs.empty()) {
            if (!leave_level(stack, visit))
                return close_levels(stack);
            continue;
        }
        const std::string name = top.subdirs.back();
        top.subdirs.pop_back();
        const int fd = open_writable_dir(top.fd, name);
        if (fd < 0)
            continue;
        stack.push_back(enter_level(fd, name, visit));
        if (stack.size() > OPEN_LEVELS + 1) {
            Level& far_up = stack[stack.size() - OPEN_LEVELS - 2];
            if (far_up.fd >= 0)
                close(far_up.fd);
            far_up.fd = -1;
        }
    }
}

void ignore(int, const std::string&) {}

}  // namespace

void remove_remains(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    const int fd = open_writable_dir(AT_FDCWD, path);
    if (fd < 0)
        return;
    const auto unlink_file = [](int dir_fd, const std::string& name) { unlinkat(dir_fd, name.c_str(), 0); };
    const auto remove_dir = [](int dir_fd, const std::string& name) {
        unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    };
    walk_tree(fd, {unlink_file, remove_dir});
    rmdir(path.c_str());
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    make_tree_writable(path);
    run_shell(remove_tree_command(path));
    remove_remains(path);
}

void make_tree_writable(const std::string& path) {
    const int fd = open_writable_dir(AT_FDCWD, path);
    if (fd >= 0)
        walk_tree(fd, {ignore, ignore});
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
