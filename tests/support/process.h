// Running a program as a child and collecting what it did.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProcessResult {
    int wait_status = -1;
    std::string out;
    std::string err;

    bool exited() const;
    int exit_code() const;  // -1 unless exited()
    int signal() const;     // 0 unless killed by a signal
    std::vector<std::string> err_lines() const;
};

// The search path of a child that does not inherit the environment.
extern const std::string DEFAULT_PATH;

struct ProcessOptions {
    // Variables to set (a value) or to remove (nullopt) in the child's
    // environment, on top of this process's own, or on top of PATH alone
    // (DEFAULT_PATH) when inherit_env is false.
    std::map<std::string, std::optional<std::string>> env;
    bool inherit_env = true;
    std::string cwd;
    // Run with this numeric user and group id (via setpriv) instead of root's.
    std::string user;
};

// Runs argv[0] (searched on PATH) with argv, waits for it, returns its wait
// status and everything it wrote to stdout and stderr.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Starts argv in the background with the same options; stdout and stderr go
// to the given files. Returns the pid.
int spawn_process(const std::vector<std::string>& argv, const ProcessOptions& opts,
                  const std::string& out_file, const std::string& err_file);

// Waits for pid and returns its wait status. Throws when there is no such
// child to wait for.
int wait_process(int pid);

// Runs check in a child process that has dropped to uid and gid 65534 (root
// reads and writes anything, so permission cases are tried as an ordinary
// user) and returns whether it returned true there.
bool holds_as_unprivileged_user(const std::function<bool()>& check);

// A shell line run through "sh -c"; throws when it does not exit 0.
void sh(const std::string& command);

// Asks ready() about once a millisecond until it holds (true) or timeout_ms
// have passed (false): for states another process reaches in its own time.
bool wait_until(const std::function<bool()>& ready, int timeout_ms = 20000);
