#include "agent/cache_access.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

#include "host/paths.h"

namespace {

// A link chain longer than the kernel would follow is not followed either.
constexpr int MAX_LINKS = 40;

struct Step {
    std::string name;
    bool in_cache;  // ".corvid" and below: the user's own directories
};

// The names of path, in order, each marked in_cache as given.
std::deque<Step> steps_of(const std::string& path, bool in_cache) {
    std::deque<Step> steps;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            steps.push_back({path.substr(start, end - start), in_cache});
        start = end + 1;
    }
    return steps;
}

std::string joined(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& dir) {
    size_t i = dir.find_last_of('/');
    return i == 0 || i == std::string::npos ? "/" : dir.substr(0, i);
}

bool others_can_write(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool is_root_or_me(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// A directory above ".corvid": others may create entries in a sticky one
// but cannot rename or remove ours.
bool trusted_ancestor(const struct stat& st) {
    return is_root_or_me(st.st_uid) && (!others_can_write(st) || (st.st_mode & S_ISVTX) != 0);
}

bool trusted_cache_dir(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !others_can_write(st);
}

// The home base of the cache as an absolute path: cache_root() less
// CACHE_SUBDIR, with a relative one taken from the working directory.
std::string absolute_home_base() {
    const std::string root = cache_root();
    std::string base = root.substr(0, root.size() - CACHE_SUBDIR.size());
    if (!base.empty() && base[0] == '/')
        return base;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return "";
    return std::string(cwd) + "/" + base;
}

}  // namespace

CacheCheck check_cache_path(const std::string& dir) {
    const std::string root = cache_root();
    const std::string base = absolute_home_base();
    if (base.empty() || dir.compare(0, root.size(), root) != 0)
        return {CacheTrust::Missing, dir};
    std::deque<Step> todo = steps_of(base, false);
    for (Step& s : steps_of(CACHE_SUBDIR + dir.substr(root.size()), true))
        todo.push_back(s);
    const std::string corvid = steps_of(CACHE_SUBDIR, true).front().name;

    struct stat current_st;
    std::string current = "/";
    if (stat(current.c_str(), &current_st) != 0)
        return {CacheTrust::Missing, current};
    if (!trusted_ancestor(current_st))
        return {CacheTrust::Foreign, current};
    int links = 0;
    while (!todo.empty()) {
        const Step step = todo.front();
        todo.pop_front();
        if (step.name == ".")
            continue;
        if (step.name == "..") {
            // current is resolved, so its parent is the real one; it was
            // checked on the way down.
            current = parent_of(current);
            if (stat(current.c_str(), &current_st) != 0)
                return {CacheTrust::Missing, current};
            continue;
        }
        const std::string path = joined(current, step.name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return {CacheTrust::Missing, path};
        if (S_ISLNK(st.st_mode)) {
            // Anyone may create /tmp/.corvid: a link there could point the
            // whole cache at a place of someone else's choosing.
            if (step.in_cache && step.name == corvid && path == "/tmp/" + corvid)
                return {CacheTrust::Foreign, path};
            if (others_can_write(current_st) && !is_root_or_me(st.st_uid))
                return {CacheTrust::Foreign, path};
            if (++links > MAX_LINKS)
                return {CacheTrust::Missing, path};
            char target[PATH_MAX];
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0)
                return {CacheTrust::Missing, path};
            const std::string to(target, static_cast<size_t>(n));
            // The target's last name takes the link's place in the rule;
            // the names before it are its ancestors.
            std::deque<Step> via = steps_of(to, false);
            if (!via.empty())
                via.back().in_cache = step.in_cache;
            todo.insert(todo.begin(), via.begin(), via.end());
            if (to[0] == '/') {
                current = "/";
                stat(current.c_str(), &current_st);
            }
            continue;
        }
        if (step.in_cache ? !trusted_cache_dir(st) : !trusted_ancestor(st))
            return {CacheTrust::Foreign, path};
        if (!S_ISDIR(st.st_mode))
            return {CacheTrust::Missing, path};
        current = path;
        current_st = st;
    }
    return {CacheTrust::Private, ""};
}

std::string first_foreign_cache_dir() {
    CacheCheck check = check_cache_path(cache_root() + AGENT_DIR_NAME);
    return check.trust == CacheTrust::Foreign ? check.entry : "";
}

std::string foreign_cache_message(const std::string& dir) {
    return "Error: The installer cache directory " + dir +
           " is not private to the current user. Remove it or correct its owner and "
           "permissions, then rerun the installer.";
}
