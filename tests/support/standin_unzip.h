// A script that stands in for unzip on a run's search path, to watch or
// change what the real one does: the installer calls "unzip" by name, once
// for its own payload and once (with -o) for an agent zip.
#pragma once

#include <string>

// The shell lines every stand-in starts with: $call is "agent" for the call
// that unpacks an agent zip (the one with -o) and "payload" for the others,
// $dest is the directory after -d. Meant for scripts another harness writes
// (the differential test's); standin_unzip puts it first itself.
extern const std::string STANDIN_UNZIP_PROLOGUE;

// Writes dir/unzip (dir is made if missing): "#!/bin/sh", the prologue,
// then body, which may run the real unzip as /usr/bin/unzip. Returns a
// search path that finds it first: dir, then DEFAULT_PATH.
std::string standin_unzip(const std::string& dir, const std::string& body);

// A stand-in that notes each call's arguments as a line in the file named
// by $UNZIP_RAN, then runs real ("/usr/bin/unzip" or "/bin/busybox unzip")
// with them: a run's search path on which the number of unzip calls can be
// counted (unzip_calls).
std::string recording_unzip(const std::string& dir, const std::string& real);

// How many calls the recording stand-in noted in ran (0 when it is missing).
int unzip_calls(const std::string& ran);
