#include "host/workspace.h"

#include <cstdlib>

#include "host/shell.h"

std::string workspace_removal_command(const std::string& path) {
    if (path.empty())
        return "";
    return "rm -rf " + path;
}

WorkspaceGuard::~WorkspaceGuard() {
    std::string command = workspace_removal_command(path_);
    if (!command.empty())
        run_shell(command);
}

WorkspaceGuard make_workspace() {
    char name[] = "/tmp/kzXXXXXX";
    if (!mkdtemp(name))
        return WorkspaceGuard("");
    return WorkspaceGuard(name);
}
