// Creating and removing directories.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Removes path and everything below it with
// "rm -rf " + quote_arg(command_path(path)),
// only when stat of it succeeds, after make_tree_writable(path), so that
// read-only directories inside do not stop the removal. The command's status
// is not looked at; whatever is left afterwards goes by remove_remains.
void remove_tree(const std::string& path);

// Gives the owner read, write and search permission on path and on every
// directory below it, in-process. Only directories are changed and symbolic
// links are never followed; what cannot be changed is left as it is. The
// walk keeps a bounded number of directories open (fewer than 20),
// whatever the depth of the tree, and none once it returns.
void make_tree_writable(const std::string& path);

// Walks the tree below the directory path as make_tree_writable does (every
// directory given u+rwx first, links never followed, descriptors bounded
// whatever the depth), depth first, and hands visit every entry with its
// path below path (a directory's ending in "/") and its status (lstat);
// a directory that cannot be opened or listed goes to unlisted ("" for path
// itself). Either returning false stops the walk. True when the walk went
// through the whole tree.
bool walk_tree(const std::string& path, const std::function<bool(const std::string& rel, const struct stat& st)>& visit,
               const std::function<bool(const std::string& rel)>& unlisted);

// Removes path (not followed when it is a link) and everything below it
// in-process, by the same walk: what rm left, a tree deeper than it can
// reach (busybox's keeps a descriptor per level) included. Nothing when
// path does not exist; what cannot be removed is left.
void remove_remains(const std::string& path);

// The command remove_tree runs for path.
std::string remove_tree_command(const std::string& path);

// Makes name a directory: 0 when it already is one or when it was missing
// (mkdir is then tried with mode, its outcome not examined); -1 with errno
// ENOTDIR when it exists as anything else.
int ensure_dir(const std::string& name, mode_t mode);

// ensure_dir on every prefix of path that ends before a run of "/" (a
// leading run excepted) and then on the whole path. Stops at the first -1
// (errno ENOTDIR) and returns it; otherwise returns 0, also when a mkdir
// failed.
int make_dirs(const std::string& path, mode_t mode);
