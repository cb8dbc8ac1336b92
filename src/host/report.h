// The reporter through which every operation tells the user about a failure.
#pragma once

#include <string>

// Takes one message without a trailing newline and whether it is an error.
// Every message of the installer is sent with is_error true.
using ReportFn = void (*)(const std::string& message, bool is_error);
