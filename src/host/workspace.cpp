#include "host/workspace.h"

#include <cstdlib>

#include "host/dirs.h"
#include "host/interrupt.h"
#include "host/shell.h"

std::string workspace_removal_command(const std::string& path) {
    if (path.empty())
        return "";
    return "rm -rf " + path;
}

WorkspaceGuard::~WorkspaceGuard() {
    std::string command = workspace_removal_command(path_);
    if (command.empty())
        return;
    make_tree_writable(path_);
    run_shell(command);
    // Whatever rm could not reach goes too: the workspace is gone afterwards.
    remove_remains(path_);
    set_interrupt_workspace("");
}

WorkspaceGuard make_workspace() {
    char name[] = "/tmp/kzXXXXXX";
    // The directory and its registration for removal on an interrupt come
    // into being together.
    InterruptBlock block;
    if (!mkdtemp(name))
        return WorkspaceGuard("");
    set_interrupt_workspace(name);
    return WorkspaceGuard(name);
}
