/*
 * Changes the environment, working directory and mounts through system calls and undoes the
 * changes in destructors. Objects over the same state must end in reverse order of creation, as
 * locals do, because each puts back what it found.
 */
#include "support/scoped.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Copied before set() replaces the variable; if it was unset, old_ stays empty and the
    // destructor removes it.
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    set(value);
}

ScopedEnv::~ScopedEnv() {
    set(old_);
}

void ScopedEnv::set(const std::optional<std::string>& value) const {
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// A descriptor leads back even from a path too long to name.
ScopedCwd::ScopedCwd(const std::string& dir) : old_fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (old_fd_ < 0 || chdir(dir.c_str()) != 0)
        throw std::runtime_error("cannot change to " + dir);
}

ScopedCwd::~ScopedCwd() {
    if (fchdir(old_fd_) != 0) {
        // The old directory is still open; only its removal could make this
        // fail, and then there is nothing to go back to.
    }
    close(old_fd_);
}

void descend_beyond_path_max() {
    const std::string name(200, 'd');
    // Each level adds 201 bytes, so a PATH_MAX of 4096 takes 21 levels (4221 bytes); relative
    // names keep each call's argument short.
    for (size_t length = 0; length <= PATH_MAX; length += name.size() + 1) {
        if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0)
            throw std::runtime_error("cannot go deeper below the working directory");
    }
}

ScopedMounts::~ScopedMounts() {
    // Newest first, since a later mount may lie on an earlier one.
    for (auto it = points_.rbegin(); it != points_.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

void ScopedMounts::tmpfs(const std::string& at) {
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=755") != 0)
        throw std::runtime_error("cannot mount a tmpfs over " + at);
    points_.push_back(at);
}

void ScopedMounts::bind(const std::string& from, const std::string& at) {
    if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot bind " + from + " over " + at);
    points_.push_back(at);
}
