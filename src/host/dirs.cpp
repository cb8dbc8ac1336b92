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

// What the walk does: with every entry of a directory once it is listed
// (false stops the walk), with each subdirectory once it has been walked
// (on the way back up), and with a directory that cannot be opened or
// listed (false stops the walk). Paths count from the top, a directory's
// ending in "/".
struct TreeVisit {
    std::function<bool(int dir_fd, const std::string& name, const std::string& path, const struct stat& st)> entry;
    std::function<void(int dir_fd, const std::string& name)> directory_done;
    std::function<bool(const std::string& path)> unlisted;
};

// One directory on the walk's way down: its descriptor (-1 while closed to
// keep within OPEN_LEVELS), who it is, and the subdirectories left to walk.
struct Level {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    std::string path;
    std::vector<std::string> subdirs;
};

// Lists the directory open as level.fd: every entry to visit.entry, the
// subdirectories into level. False when the walk is to stop.
bool list_level(Level& level, const TreeVisit& visit) {
    const int listing = openat(level.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirClose> d(listing < 0 ? nullptr : fdopendir(listing));
    if (!d) {
        if (listing >= 0)
            close(listing);
        return visit.unlisted(level.path);
    }
    std::vector<std::pair<std::string, struct stat>> found;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        struct stat st;
        if (name != "." && name != ".." && fstatat(level.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            found.emplace_back(name, st);
    }
    d.reset();
    for (const auto& [name, st] : found) {
        const bool directory = S_ISDIR(st.st_mode);
        if (!visit.entry(level.fd, name, level.path + name + (directory ? "/" : ""), st))
            return false;
        if (directory)
            level.subdirs.push_back(name);
    }
    return true;
}

Level enter_level(int fd, const std::string& name, const std::string& path) {
    Level level;
    level.fd = fd;
    level.name = name;
    level.path = path;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        level.dev = st.st_dev;
        level.ino = st.st_ino;
    }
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

// Goes down into the next subdirectory of the deepest level, closing the
// descriptor of the level OPEN_LEVELS + 1 above it. False when the walk is
// to stop.
bool descend(std::vector<Level>& stack, const TreeVisit& visit) {
    Level& top = stack.back();
    const std::string name = top.subdirs.back();
    top.subdirs.pop_back();
    const std::string path = top.path + name + "/";
    const int fd = open_writable_dir(top.fd, name);
    if (fd < 0)
        return visit.unlisted(path);
    stack.push_back(enter_level(fd, name, path));
    if (stack.size() > OPEN_LEVELS + 1) {
        Level& far_up = stack[stack.size() - OPEN_LEVELS - 2];
        if (far_up.fd >= 0)
            close(far_up.fd);
        far_up.fd = -1;
    }
    return list_level(stack.back(), visit);
}

// Walks the tree below the directory open as top_fd (taken over), every
// directory made u+rwx before it is listed, depth first, with at most
// OPEN_LEVELS + 1 directories open at a time whatever its depth. Links are
// never followed. False when visit stopped it or a directory the walk came
// from is no longer there.
bool walk_below(int top_fd, const TreeVisit& visit) {
    std::vector<Level> stack;
    stack.push_back(enter_level(top_fd, "", ""));
    bool going = list_level(stack.back(), visit);
    while (going && !stack.empty())
        going = stack.back().subdirs.empty() ? leave_level(stack, visit) : descend(stack, visit);
    close_levels(stack);
    return going;
}

bool go_on(int, const std::string&, const std::string&, const struct stat&) { return true; }
void nothing(int, const std::string&) {}
bool go_on_past(const std::string&) { return true; }

}  // namespace

bool walk_tree(const std::string& path, const std::function<bool(const std::string&, const struct stat&)>& visit,
               const std::function<bool(const std::string&)>& unlisted) {
    const int fd = open_writable_dir(AT_FDCWD, path);
    if (fd < 0)
        return unlisted("");
    const auto entry = [&visit](int, const std::string&, const std::string& rel, const struct stat& st) {
        return visit(rel, st);
    };
    return walk_below(fd, {entry, nothing, unlisted});
}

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
    const auto unlink_file = [](int dir_fd, const std::string& name, const std::string&, const struct stat& st) {
        if (!S_ISDIR(st.st_mode))
            unlinkat(dir_fd, name.c_str(), 0);
        return true;
    };
    const auto remove_dir = [](int dir_fd, const std::string& name) {
        unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    };
    walk_below(fd, {unlink_file, remove_dir, go_on_past});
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
        walk_below(fd, {go_on, nothing, go_on_past});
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
