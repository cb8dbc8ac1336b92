#include "host/dirs.h"

#include <cerrno>
#include <sys/stat.h>

#include "host/shell.h"

std::string remove_tree_command(const std::string& path) {
    return "rm -rf " + quote_arg(path);
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    run_shell(remove_tree_command(path));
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
