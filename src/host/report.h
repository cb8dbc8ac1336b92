// The reporter through which every operation tells the user about a failure.
#pragma once

#include <string>

// Takes one message without a trailing newline. Every message of the
// installer is an error.
using ReportFn = void (*)(const std::string& message);
