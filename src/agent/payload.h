// The payload appended to the installer file and the agent URL inside it.
#pragma once

#include <string>

#include "host/report.h"

// Status of self_extract when the payload could not be unpacked.
constexpr int SELF_EXTRACT_FAILED = 201;

// Unpacks the installer's own file, named as own_proc_path("exe"), into dir with
// self_extract_command. Returns 0, or SELF_EXTRACT_FAILED when the
// shell could not run or was killed by a signal, or when unzip (or the
// shell) exited with an error code (2 or more; 1 means warnings only).
// Reports nothing.
int self_extract(const std::string& dir);

// "unzip -qq <exe> -d <dir> < /dev/null", each path quoted and dir through
// command_path: unzip never waits for an answer.
std::string self_extract_command(const std::string& exe, const std::string& dir);

// Whether a status of that command means the payload was unpacked.
bool self_extract_succeeded(int status);

// The first line of the file at path, without its line feed and untrimmed.
// "" when the file is missing (no message) or empty; "" after reporting
// "Failed to open install agent URL file" when it exists but cannot be read.
std::string read_agent_url(const std::string& path, ReportFn report);
