// The one way to put a word into a shell command line and the one way to run
// a command line.
#pragma once

#include <string>

// The text as one shell word: enclosed in single quotes, each single quote
// written as '\''. The shell hands it on byte for byte as exactly one
// argument; "" becomes '' (one empty argument).
std::string quote_arg(const std::string& text);

// path as it is when it is absolute or starts with "./", else "./" + path:
// no path handed to a command can then be read as one of its options.
std::string command_path(const std::string& path);

// Whether the kernel can start "sh -c command" with this process's
// environment: the command, with its terminating NUL, within the limit for
// one argument (MAX_ARG_STRLEN, 131072 bytes), and all arguments and the
// environment within the limit for them together.
bool shell_can_take(const std::string& command);

// Runs the command line through system() and returns its status unchanged:
// -1 when no shell could be started (no child could be made, or the command
// is one the shell cannot be given: see shell_can_take), else the shell's
// wait status. Blocks until the command ends; meanwhile SIGINT and SIGQUIT
// are ignored by this process and a SIGTERM or SIGHUP is held until the
// command has ended.
int run_shell(const std::string& command);
