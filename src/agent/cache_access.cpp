#include "agent/cache_access.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "host/paths.h"

namespace {

std::string without_trailing_sep(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::string absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/')
        return p;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return p;
    std::string base = cwd;
    if (p.empty() || p == ".")
        return base;
    if (p.compare(0, 2, "./") == 0)
        return without_trailing_sep(base + "/" + p.substr(2));
    return base + "/" + p;
}

}  // namespace

std::vector<std::string> cache_directories() {
    const std::string root = cache_root();
    // cache_root() is the home base followed by CACHE_SUBDIR; walk the
    // subdirectory one component at a time.
    const std::string base = root.substr(0, root.size() - CACHE_SUBDIR.size());
    std::vector<std::string> dirs;
    std::string current = base;
    size_t start = 0;
    while (start < CACHE_SUBDIR.size()) {
        size_t end = CACHE_SUBDIR.find(PATH_SEP, start);
        if (end == std::string::npos)
            end = CACHE_SUBDIR.size();
        current += CACHE_SUBDIR.substr(start, end - start);
        dirs.push_back(current);
        current += PATH_SEP;
        start = end + 1;
    }
    dirs.push_back(root + AGENT_DIR_NAME);
    return dirs;
}

std::string first_foreign_cache_dir() {
    const uid_t me = geteuid();
    const std::vector<std::string> dirs = cache_directories();
    for (size_t i = 0; i < dirs.size(); ++i) {
        const std::string& dir = dirs[i];
        const std::string shown = without_trailing_sep(absolute(dir));
        // Anyone may create /tmp/.corvid; a link there could point the whole
        // cache at a place of someone else's choosing.
        if (i == 0 && shown == "/tmp/.corvid") {
            struct stat lst;
            if (lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
                return shown;
        }
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            continue;
        if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return shown;
    }
    return "";
}

std::string foreign_cache_message(const std::string& dir) {
    return "Error: The installer cache directory " + dir +
           " is not private to the current user. Remove it or correct its owner and "
           "permissions, then rerun the installer.";
}
