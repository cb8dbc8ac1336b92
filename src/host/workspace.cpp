#include "host/workspace.h"

#include <cstdlib>

#include "host/dirs.h"
#include "host/interrupt.h"

WorkspaceGuard::~WorkspaceGuard() {
    if (path_.empty())
        return;
    remove_tree(path_);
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
