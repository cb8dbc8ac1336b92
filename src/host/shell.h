// The one way to put a word into a shell command line and the one way to run
// a command line.
#pragma once

#include <string>

// The text as one shell word: enclosed in single quotes, each single quote
// written as '\''. The shell hands it on byte for byte as exactly one
// argument; "" becomes '' (one empty argument).
std::string quote_arg(const std::string& text);

// Runs the command line through system() and returns its status unchanged:
// -1 when no child could be made, else the shell's wait status. Blocks until
// the command ends; meanwhile SIGINT and SIGQUIT are ignored by this process
// and a SIGTERM or SIGHUP is held until the command has ended.
int run_shell(const std::string& command);
