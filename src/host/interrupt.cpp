#include "host/interrupt.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/paths.h"

namespace {

// Everything the handler reads is prepared here beforehand, in fixed
// buffers: a handler may only make async-signal-safe calls.
struct InterruptState {
    char workspace[PATH_MAX];
    char download[PATH_MAX];
    char rm_program[PATH_MAX];
    char chmod_program[PATH_MAX];
    volatile sig_atomic_t in_command;
    volatile sig_atomic_t pending;
};
InterruptState state;

const int HANDLED[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void copy_path(char (&to)[PATH_MAX], const std::string& from) {
    // A path that does not fit is not registered: better to leave it than to
    // remove a shortened name.
    if (from.size() >= PATH_MAX) {
        to[0] = '\0';
        return;
    }
    std::memcpy(to, from.c_str(), from.size() + 1);
}

// The program the shell would find on PATH by that name, looked up before
// any signal comes; "/bin/" + name when none is found.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : split_at(path && *path ? path : "/usr/bin:/bin", ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "/bin/" + name;
}

// Both switches: the limit stops a core file in the working directory, the
// flag also a core handed to a program through a pipe, which ignores the
// limit.
void switch_off_core_dumps() {
    struct rlimit none;
    none.rlim_cur = 0;
    none.rlim_max = 0;
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Runs program with argv and no environment, and waits for it. Only
// async-signal-safe calls: glibc's _Fork runs no fork handlers and takes no
// lock, where fork() may.
void run_and_wait(const char* program, char* const argv[]) {
    pid_t pid = _Fork();
    if (pid == 0) {
        char* envp[] = {nullptr};
        execve(program, argv, envp);
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

[[noreturn]] void clean_up_and_die(int sig) {
    if (state.download[0])
        unlink(state.download);
    if (state.workspace[0]) {
        // A read-only directory the payload or an agent zip brought would
        // stop rm: the owner gets every permission first.
        char chmod_name[] = "chmod";
        char recursive[] = "-R";
        char owner_all[] = "u+rwx";
        char* chmod_argv[] = {chmod_name, recursive, owner_all, state.workspace, nullptr};
        run_and_wait(state.chmod_program, chmod_argv);
        char rm_name[] = "rm";
        char rf[] = "-rf";
        char* rm_argv[] = {rm_name, rf, state.workspace, nullptr};
        run_and_wait(state.rm_program, rm_argv);
    }
    // End by the same signal with its default action, so that the caller
    // sees the usual status. A SIGQUIT (Ctrl-\ at a terminal) is how a user
    // stops the run, not a request for a core file: none is left either.
    if (sig == SIGQUIT)
        switch_off_core_dumps();
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);
}

void on_signal(int sig) {
    if (state.in_command) {
        // SIGINT and SIGQUIT are ignored while a command runs, as system()
        // itself does; the others wait for the command to end.
        if (sig != SIGINT && sig != SIGQUIT)
            state.pending = sig;
        return;
    }
    clean_up_and_die(sig);
}

// A write to a standard stream whose reader has gone then fails with EPIPE
// instead of ending the process before it has cleaned up. A handler, not
// SIG_IGN: a caught signal is reset to the default for the programs the
// installer starts.
void on_broken_pipe(int) {}

// Likewise for a file-size limit: a write past it fails with EFBIG, and the
// download that made it fails with its message and clean-up.
void on_file_too_big(int) {}

bool ignored_at_start(int sig) {
    struct sigaction old;
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_interrupt_handlers() {
    // A parent that ignores SIGCHLD passes that on; children would then be
    // reaped by the kernel and neither system() nor waitpid() could collect
    // them.
    if (ignored_at_start(SIGCHLD))
        set_handler(SIGCHLD, SIG_DFL);
    if (!ignored_at_start(SIGPIPE))
        set_handler(SIGPIPE, on_broken_pipe);
    if (!ignored_at_start(SIGXFSZ))
        set_handler(SIGXFSZ, on_file_too_big);
    copy_path(state.rm_program, find_program("rm"));
    copy_path(state.chmod_program, find_program("chmod"));
    for (int sig : HANDLED) {
        if (ignored_at_start(sig))
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : HANDLED)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

void set_interrupt_workspace(const std::string& path) {
    InterruptBlock block;
    copy_path(state.workspace, path);
}

void set_interrupt_download(const std::string& path) {
    InterruptBlock block;
    copy_path(state.download, path);
}

void begin_shell_command() {
    state.in_command = 1;
}

void end_shell_command() {
    InterruptBlock block;
    state.in_command = 0;
    int sig = state.pending;
    state.pending = 0;
    if (sig)
        clean_up_and_die(sig);
}

int interrupt_in_status(int status) {
    if (status == -1)
        return 0;
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT ? WTERMSIG(status) : 0;
    switch (WEXITSTATUS(status)) {
    case 128 + SIGINT:
    case 80:  // Info-ZIP's unzip after a SIGINT
        return SIGINT;
    case 128 + SIGQUIT:
        return SIGQUIT;
    default:
        return 0;
    }
}

void end_if_interrupted(int status) {
    const int sig = interrupt_in_status(status);
    if (sig == 0)
        return;
    InterruptBlock block;
    clean_up_and_die(sig);
}

InterruptBlock::InterruptBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : HANDLED)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

InterruptBlock::~InterruptBlock() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}
