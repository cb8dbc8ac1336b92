// The private temporary workspace of one run.
#pragma once

#include <string>

// Sole owner of the workspace directory. Releasing it makes the tree
// writable (make_tree_writable: a read-only directory that the payload or an
// agent zip brought would stop rm), then runs "rm -rf " + path through the
// shell (the name holds nothing that needs quoting), then removes whatever
// rm left in-process (remove_remains), so that the workspace is gone; an
// empty path means there is no workspace and nothing is run.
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

// The command that removes a workspace, "rm -rf " + path; "" for no path.
std::string workspace_removal_command(const std::string& path);
