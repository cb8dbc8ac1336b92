// The reporter of the unit tests: every message an operation reports, kept
// in order for the test to compare.
#pragma once

#include <string>
#include <vector>

// The messages record has received; a test clears it before the call it
// looks at.
extern std::vector<std::string> reported;

// A ReportFn that appends message to reported.
void record(const std::string& message);
