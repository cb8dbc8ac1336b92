/*
 * Runs programs for the tests and reports how they ended. spawn_process forks, redirects the
 * standard streams and leaves the environment, directory and user to exec_child; wait_process then
 * reaps the child, and run_process joins the two with output captured in files. Failures in the
 * child before the program runs come back as exit codes 126 or 127, not as exceptions.
 */
#include "support/process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.h"

bool ProcessResult::exited() const { return WIFEXITED(wait_status); }
// A process killed by a signal has no exit code and gives -1, which no real exit code can equal,
// as those are 0 to 255.
int ProcessResult::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
int ProcessResult::signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

std::vector<std::string> ProcessResult::err_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

const std::string DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

namespace {

[[noreturn]] void exec_child(std::vector<std::string> argv, const ProcessOptions& opts) {
    if (!opts.inherit_env) {
        clearenv();
        setenv("PATH", DEFAULT_PATH.c_str(), 1);
    }
    // Applied after the clearing above, so a test can replace even the default PATH; an entry
    // without a value removes the variable. execvp below searches the PATH left here.
    for (const auto& [name, value] : opts.env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
        _exit(126);
    if (!opts.user.empty()) {
        // setpriv keeps the environment (HOME included) as the test set it.
        std::vector<std::string> wrapped = {"setpriv", "--reuid=" + opts.user,
                                            "--regid=" + opts.user, "--clear-groups", "--"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        argv = wrapped;
    }
    // The pointers refer to argv's own strings, so they are taken only once argv has its final
    // form.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
}

}  // namespace

int spawn_process(const std::vector<std::string>& argv, const ProcessOptions& opts,
                  const std::string& out_file, const std::string& err_file) {
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // Opened before exec_child changes directory, so a relative path counts from the caller's
        // directory.
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Its own process group, so that a test can signal the whole tree.
        setpgid(0, 0);
        exec_child(argv, opts);
    }
    // Set by the parent as well as the child, so the group exists when this function returns,
    // whichever runs first. The result is ignored: the call can fail once the child has started
    // its program, which has its group by then.
    setpgid(pid, pid);
    return pid;
}

int wait_process(int pid) {
    int status = 0;
    // A signal handler can interrupt the wait, which is then repeated. Other errors throw, such as
    // waiting for a child that was already reaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for process " + std::to_string(pid) + ": " +
                                     std::strerror(errno));
    }
    return status;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    TempDir capture;
    ProcessResult r;
    int pid = spawn_process(argv, opts, capture / "out", capture / "err");
    // The files are read only after the child has ended. Files also mean that large output cannot
    // block the child, as a full pipe would.
    r.wait_status = wait_process(pid);
    r.out = read_file(capture / "out");
    r.err = read_file(capture / "err");
    return r;
}

bool holds_as_unprivileged_user(const std::function<bool()>& check) {
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The group goes first, since giving up the user also gives up the right to change groups.
        // This happens in a child, so the test process keeps its own identity, and what check
        // changes in memory is lost.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = wait_process(pid);
    // A failed switch of user (exit code 2) gives false, just like a check that does not hold.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void sh(const std::string& command) {
    int status = std::system(command.c_str());
    // This is a wait status, not an exit code: a command that exits with 1 is reported as 256 on
    // Linux.
    if (status != 0)
        throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
}

bool wait_until(const std::function<bool()>& ready, int timeout_ms) {
    // Counts sleeps of a millisecond, not elapsed time, so the time spent in ready comes on top.
    // With a timeout of 0, ready is not called and the result is false.
    for (int waited = 0; waited < timeout_ms; ++waited) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
