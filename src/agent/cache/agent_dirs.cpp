/*
 * Names are reserved with mkdtemp beside the agent directory, so the rename stays within one
 * parent. Retiring renames the agent onto such an empty directory and deletes it there, which
 * frees the agent's name before the deletion starts. The sweep finds what a killed run left by the
 * same two prefixes.
 */
#include "agent/cache/agent_dirs.h"

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/closers.h"
#include "host/dirs.h"
#include "host/paths.h"

namespace {

// (Functions: the name they build on is a constant of another file.)
std::string unpack_prefix() {
    return AGENT_DIR_NAME + ".new-";
}
std::string retired_prefix() {
    return AGENT_DIR_NAME + ".old-";
}

std::string make_private_dir(const std::string& root, const std::string& prefix) {
    // root must end in "/", since nothing is put between it and the prefix.
    std::string name = root + prefix + "XXXXXX";
    if (!mkdtemp(name.data()))
        return "";
    return name;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string make_unpack_dir(const std::string& root) {
    return make_private_dir(root, unpack_prefix());
}

void retire_agent_dir(const std::string& root) {
    const std::string agent = root + AGENT_DIR_NAME;
    struct stat st;
    if (lstat(agent.c_str(), &st) != 0)
        return;
    // rename() replaces the empty directory mkdtemp made.
    const std::string aside = make_private_dir(root, retired_prefix());
    // A symbolic link or plain file cannot be renamed onto a directory, so it ends up here too:
    // the unused placeholder goes first.
    if (aside.empty() || rename(agent.c_str(), aside.c_str()) != 0) {
        if (!aside.empty())
            rmdir(aside.c_str());
        remove_tree(agent);
        return;
    }
    remove_tree(aside);
}

void sweep_agent_leftovers(const std::string& root) {
    std::unique_ptr<DIR, DirClose> d(opendir(root.c_str()));
    if (!d)
        return;
    // Names are collected before anything is removed, because deleting entries during readdir
    // leaves unspecified what it returns next.
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(d.get())) {
        const std::string name = entry->d_name;
        if (starts_with(name, unpack_prefix()) || starts_with(name, retired_prefix()))
            leftovers.push_back(root + name);
    }
    d.reset();
    for (const std::string& dir : leftovers)
        remove_tree(dir);
}
