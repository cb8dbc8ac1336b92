#include "host/shell.h"

#include <cstdlib>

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

int run_shell(const std::string& command) {
    begin_shell_command();
    int status = std::system(command.c_str());
    end_shell_command();
    return status;
}
