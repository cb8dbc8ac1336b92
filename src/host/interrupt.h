// Clean-up when the installer is interrupted. SIGINT, SIGQUIT, SIGTERM and
// SIGHUP that arrive while the installer's own code runs remove the workspace
// (made writable first: "chmod -R u+rwx", then "rm -rf", both found on PATH
// when the handlers are installed) and a partial download, then end the
// process by the same signal (SIGQUIT with core dumps switched off first).
// While a shell command runs, SIGINT and SIGQUIT stay ignored (as system()
// does) and a SIGTERM or SIGHUP is held until the command returns, so that
// nothing is removed under a running command. Signals ignored at start stay
// ignored.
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

// The signal with which the user interrupted a command, as its wait status
// shows it: SIGINT when it died of SIGINT or exited 130, or exited 80 (the
// status of Info-ZIP's unzip after a SIGINT, which bash passes on); SIGQUIT
// when it died of SIGQUIT or exited 131; else 0. -1 (no command) is 0.
int interrupt_in_status(int status);

// Ends the run as interrupted (clean-up, then the signal, as above) when
// interrupt_in_status(status) names a signal; otherwise returns. For
// commands run while SIGINT and SIGQUIT are ignored here, which a Ctrl-C at
// the terminal reaches all the same.
void end_if_interrupted(int status);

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
