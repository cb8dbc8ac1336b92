// The private temporary workspace of one run.
#pragma once

#include <string>

// Sole owner of the workspace directory. Releasing it removes the tree with
// remove_tree (made writable first: a read-only directory that the payload
// or an agent zip brought would stop rm; then rm; then whatever rm left,
// in-process), so that the workspace is gone, and ends its registration for
// removal on an interrupt; an empty path means there is no workspace and
// nothing is run.
class WorkspaceGuard {
public:
    explicit WorkspaceGuard(std::string path) : path_(std::move(path)) {}
    ~WorkspaceGuard();
    WorkspaceGuard(const WorkspaceGuard&) = delete;
    WorkspaceGuard& operator=(const WorkspaceGuard&) = delete;

    std::string path() const { return path_; }

private:
    std::string path_;
};

// Creates "/tmp/kz" + six characters with mkdtemp (mode 0700). The guard's
// path is empty when that fails. Never reports.
WorkspaceGuard make_workspace();
