// Clean-up when the installer is interrupted. SIGINT, SIGQUIT, SIGTERM and
// SIGHUP that arrive while the installer's own code runs remove the workspace
// and a partial download, then end the process by the same signal (SIGQUIT
// with core dumps switched off first). While a shell command runs, SIGINT and
// SIGQUIT stay ignored (as system() does) and a SIGTERM or SIGHUP is held
// until the command returns, so that nothing is removed under a running
// command. Signals ignored at start stay ignored.
#pragma once

#include <csignal>
#include <string>

// Sets the signal state of the run; call once, before anything is created.
// Installs the handlers; sets a SIGCHLD that was ignored at start back to the
// default, so that children can be waited for; and catches SIGPIPE and
// SIGXFSZ (unless ignored at start) with handlers that do nothing, so that a
// closed standard output or error, or a file-size limit, makes a write fail
// instead of ending the process, while the programs it starts get the
// default disposition.
void install_interrupt_handlers();

// What an interrupt removes: the workspace directory ("" for none) and the
// file a download is being written to ("" for none).
void set_interrupt_workspace(const std::string& path);
void set_interrupt_download(const std::string& path);

// Marks the start and end of a shell command. The end acts on a SIGTERM or
// SIGHUP that arrived meanwhile (the process then ends).
void begin_shell_command();
void end_shell_command();

// Blocks the four signals for the life of the object, so that a resource
// and its registration for clean-up come into being together.
class InterruptBlock {
public:
    InterruptBlock();
    ~InterruptBlock();
    InterruptBlock(const InterruptBlock&) = delete;
    InterruptBlock& operator=(const InterruptBlock&) = delete;

private:
    sigset_t saved_;
};
