#include "agent/cache/cache_access.h"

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
    for (const std::string& name : split_at(path, '/'))
        if (!name.empty())
            steps.push_back({name, in_cache});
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

// The walk from "/" down: the directory reached so far (links resolved), the
// names still to go, and how many links were followed.
struct Walk {
    std::string current = "/";
    struct stat current_st {};
    std::deque<Step> todo;
    int links = 0;
};

// The names of the trust path of dir: the home base's (ancestors), then the
// cache's own.
bool plan_walk(const std::string& dir, Walk& walk) {
    const std::string root = cache_root();
    const std::string base = absolute_home_base();
    if (base.empty() || dir.compare(0, root.size(), root) != 0)
        return false;
    walk.todo = steps_of(base, false);
    for (Step& s : steps_of(CACHE_SUBDIR + dir.substr(root.size()), true))
        walk.todo.push_back(s);
    return true;
}

// A link met at path: checked, then replaced in the walk by what it names.
// Returns a failed check, or Private to go on.
CacheCheck follow_link(const Step& step, const std::string& path, const struct stat& st,
                       Walk& walk) {
    // Anyone may create /tmp/.corvid: a link there could point the whole
    // cache at a place of someone else's choosing.
    const std::string corvid = steps_of(CACHE_SUBDIR, true).front().name;
    if (step.in_cache && step.name == corvid && path == "/tmp/" + corvid)
        return {CacheTrust::Foreign, path};
    if (others_can_write(walk.current_st) && !is_root_or_me(st.st_uid))
        return {CacheTrust::Foreign, path};
    if (++walk.links > MAX_LINKS)
        return {CacheTrust::Missing, path};
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {CacheTrust::Missing, path};
    const std::string to(target, static_cast<size_t>(n));
    // The target's last name takes the link's place in the rule; the names
    // before it are its ancestors.
    std::deque<Step> via = steps_of(to, false);
    if (!via.empty())
        via.back().in_cache = step.in_cache;
    walk.todo.insert(walk.todo.begin(), via.begin(), via.end());
    if (to[0] == '/') {
        walk.current = "/";
        if (stat("/", &walk.current_st) != 0)
            return {CacheTrust::Missing, "/"};
    }
    return {CacheTrust::Private, ""};
}

// One name of the walk. Returns a failed check, or Private to go on.
CacheCheck take_step(const Step& step, Walk& walk) {
    if (step.name == ".")
        return {CacheTrust::Private, ""};
    if (step.name == "..") {
        // current is resolved, so its parent is the real one, checked on
        // the way down.
        walk.current = parent_of(walk.current);
        if (stat(walk.current.c_str(), &walk.current_st) != 0)
            return {CacheTrust::Missing, walk.current};
        return {CacheTrust::Private, ""};
    }
    const std::string path = joined(walk.current, step.name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return {CacheTrust::Missing, path};
    if (S_ISLNK(st.st_mode))
        return follow_link(step, path, st, walk);
    if (step.in_cache ? !trusted_cache_dir(st) : !trusted_ancestor(st))
        return {CacheTrust::Foreign, path};
    if (!S_ISDIR(st.st_mode))
        return {CacheTrust::Missing, path};
    walk.current = path;
    walk.current_st = st;
    return {CacheTrust::Private, ""};
}

}  // namespace

CacheCheck check_cache_path(const std::string& dir) {
    Walk walk;
    if (!plan_walk(dir, walk))
        return {CacheTrust::Missing, dir};
    if (stat("/", &walk.current_st) != 0)
        return {CacheTrust::Missing, "/"};
    if (!trusted_ancestor(walk.current_st))
        return {CacheTrust::Foreign, "/"};
    while (!walk.todo.empty()) {
        const Step step = walk.todo.front();
        walk.todo.pop_front();
        CacheCheck check = take_step(step, walk);
        if (check.trust != CacheTrust::Private)
            return check;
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
