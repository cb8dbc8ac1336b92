// One installation attempt from start to end.
#pragma once

#include <string>

#include "host/report.h"

// Writes message and a newline to stderr, then flushes, so the line is out
// before any child process writes.
void console_report(const std::string& message);

// Makes the workspace, unpacks the payload, reads the agent URL, prepares the
// install agent and runs it with the bundle and argv[1..]; removes the
// workspace on every way out. 0 once the agent's command has run, whatever
// its status; -1 after a reported failure.
int run_installer(int argc, char** argv, ReportFn report);
