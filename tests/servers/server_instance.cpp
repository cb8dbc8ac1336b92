/*
 * Runs a server program as a child process for the length of a test. The constructor tries
 * start_once until the program accepts connections; each try picks fresh ports, writes the
 * filled-in configuration and spawns the program. pid_ is above 0 only while there is a child to
 * stop and reap, which stop() and the destructor rely on.
 */
#include "servers/server_instance.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/https_server.h"
#include "support/process.h"

namespace {

constexpr int START_ATTEMPTS = 5;
// Per attempt, so a program that runs but never accepts can take 5 * 30 s = 150 s to be given up.
constexpr int START_TIMEOUT_MS = 30000;

}  // namespace

std::string fill_in(std::string text, const std::map<std::string, std::string>& words) {
    for (const auto& [word, value] : words) {
        const std::string key = "@" + word + "@";
        // The search resumes after the inserted value, so a value holding its own marker can't
        // loop forever. Words go in map order: a marker of a later word inside a value is still
        // replaced, and unknown markers stay.
        for (size_t i = text.find(key); i != std::string::npos; i = text.find(key, i + value.size()))
            text.replace(i, key.size(), value);
    }
    return text;
}

bool installed(const ServerSetup& setup) {
    for (const std::string& file : setup.files)
        if (access(file.c_str(), F_OK) != 0)
            return false;
    return true;
}

std::string not_installed_reason(const ServerSetup& setup) {
    return setup.name + " is not installed (package " + setup.package +
           "): `make test-servers` installs it";
}

ServerInstance::ServerInstance(const ServerSetup& setup,
                               const std::map<std::string, std::string>& words)
    : setup_(setup) {
    if (!setup_.owner.empty())
        sh("chown '" + setup_.owner + "' '" + dir_.path() + "'");
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt)
        if (start_once(words))
            return;
    // The destructor doesn't run when the constructor throws; nothing is left behind because each
    // failed start_once has already ended and reaped its child.
    throw std::runtime_error(setup_.name + " did not start: " + read_file(path("server.err")));
}

ServerInstance::~ServerInstance() {
    stop();
}

bool ServerInstance::start_once(const std::map<std::string, std::string>& words) {
    port_ = free_loopback_port();
    port2_ = setup_.ports > 1 ? free_loopback_port() : 0;
    std::map<std::string, std::string> all = words;
    // The instance's own words overwrite any of the same name from the caller.
    all["DIR"] = dir_.path();
    all["PORT"] = std::to_string(port_);
    all["PORT2"] = std::to_string(port2_);
    all["CERT"] = test_server_certificate();
    all["KEY"] = test_server_key();
    write_file(path(setup_.config_file), fill_in(setup_.config, all));
    std::vector<std::string> argv;
    for (const std::string& arg : setup_.argv)
        argv.push_back(fill_in(arg, all));
    ProcessOptions opts;
    opts.inherit_env = false;
    for (const auto& [name, value] : setup_.env)
        opts.env[name] = fill_in(value, all);
    pid_ = spawn_process(argv, opts, path("server.out"), path("server.err"));
    bool ended = false;
    const bool up = wait_until([&] {
        int status;
        // WNOHANG returns at once: the PID if the child has ended, which also reaps it, or 0 while
        // it runs.
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        return ended || (loopback_accepts(port_) && (port2_ == 0 || loopback_accepts(port2_)));
    }, START_TIMEOUT_MS);
    // up is also true when the wait stopped because the program ended, so both are needed.
    if (up && !ended)
        return true;
    // A reaped child must not be signalled, as its PID may already belong to another process.
    if (!ended)
        stop();
    pid_ = -1;
    return false;
}

void ServerInstance::stop() {
    // kill() with -1 or 0 would signal a whole set of processes instead of one child.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    wait_process(pid_);
    pid_ = -1;
}
