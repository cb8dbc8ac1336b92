#include "host/shell.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "host/interrupt.h"

std::string quote_arg(const std::string& text) {
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string command_path(const std::string& path) {
    if ((!path.empty() && path[0] == '/') || path.compare(0, 2, "./") == 0)
        return path;
    return "./" + path;
}

namespace {

// The kernel's limit for one argument string (MAX_ARG_STRLEN: 32 pages).
constexpr size_t MAX_ONE_ARGUMENT = 32 * 4096;

size_t environment_size() {
    size_t total = 0;
    for (char** e = environ; e && *e; ++e)
        total += std::strlen(*e) + 1 + sizeof(char*);
    return total;
}

}  // namespace

bool shell_can_take(const std::string& command) {
    if (command.size() + 1 > MAX_ONE_ARGUMENT)
        return false;
    const long arg_max = sysconf(_SC_ARG_MAX);
    // "sh", "-c", the command and their pointers, beside the environment.
    const size_t needed = environment_size() + command.size() + 1 + 3 + 3 + 4 * sizeof(char*);
    return arg_max <= 0 || needed <= static_cast<size_t>(arg_max);
}

int run_shell(const std::string& command) {
    // system() would report such a command as the shell's exit status 127,
    // the same as a command the shell did not find: it is refused here, as
    // a shell that could not be started.
    if (!shell_can_take(command))
        return -1;
    begin_shell_command();
    int status = std::system(command.c_str());
    end_shell_command();
    return status;
}
