// Process-wide state a test changes, given back when the test ends, so that
// a test binary run by hand (all tests in one process) behaves as under
// CTest (one process per test).
#pragma once

#include <optional>
#include <string>
#include <vector>

// Sets (a value) or removes (nullopt) an environment variable for the life
// of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::optional<std::string>& value) const;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    int old_fd_;
};

// Makes new directories below the working directory, each in the last, and
// goes down into them until the working directory's path is longer than
// getcwd() can return (PATH_MAX). Meant inside a ScopedCwd, which brings the
// test back. Throws when a directory cannot be made or entered.
void descend_beyond_path_max();

// Mounts over the system's own files for the life of the object, undone in
// reverse order (each test process has its own mount namespace, so no one
// else sees them). Each throws when the mount cannot be made.
class ScopedMounts {
public:
    ScopedMounts() = default;
    ~ScopedMounts();
    ScopedMounts(const ScopedMounts&) = delete;
    ScopedMounts& operator=(const ScopedMounts&) = delete;

    // A fresh, empty tmpfs over the existing directory at.
    void tmpfs(const std::string& at);
    // The file or directory from over the existing one of the same kind at.
    void bind(const std::string& from, const std::string& at);

private:
    std::vector<std::string> points_;
};
