// A server program of another project (a web server, a proxy), started by a
// test as an instance of its own: its own configuration, pid file and logs
// in a private directory, listening on 127.0.0.1 at free ports, run in the
// foreground as the test's child and stopped by its PID.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// How one program is set up. Each "@WORD@" of config, argv and env values
// is replaced when an instance starts: @DIR@ by the instance's directory,
// @PORT@ and @PORT2@ by free ports on 127.0.0.1, @CERT@ and @KEY@ by the
// test server certificate and its key, and the caller's words.
struct ServerSetup {
    std::string name;         // for messages
    std::string package;      // the Debian package that brings it
    // Files the package must have brought (the program first); a setup whose
    // files are missing is not installed.
    std::vector<std::string> files;
    std::string config_file;  // its name in the instance's directory
    std::string config;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // on top of PATH alone
    // The owner given to the instance's directory, for a program that opens
    // its pid file or logs after dropping to that user; "" keeps root's.
    std::string owner;
    int ports = 1;  // how many of @PORT@, @PORT2@ it listens on
};

// Whether every file of setup.files exists.
bool installed(const ServerSetup& setup);

// The reason a test gives for skipping when setup is not installed.
std::string not_installed_reason(const ServerSetup& setup);

class ServerInstance {
public:
    // Writes the configuration, starts the program and waits until it
    // accepts connections on each of its ports. A program that ends at
    // start (a port taken meanwhile) is tried again on other ports, five
    // times in all. Throws, with its error output, when it does not start.
    ServerInstance(const ServerSetup& setup, const std::map<std::string, std::string>& words);
    // stop()
    ~ServerInstance();
    ServerInstance(const ServerInstance&) = delete;
    ServerInstance& operator=(const ServerInstance&) = delete;

    int port() const { return port_; }
    int port2() const { return port2_; }
    std::string path(const std::string& name) const { return dir_ / name; }

    // SIGTERM to the program's PID, then waits for it to end: afterwards
    // its logs are complete. Does nothing the second time.
    void stop();

private:
    bool start_once(const std::map<std::string, std::string>& words);

    ServerSetup setup_;
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
    int port2_ = 0;
};

// "@WORD@" of text replaced by each word's value.
std::string fill_in(std::string text, const std::map<std::string, std::string>& words);
