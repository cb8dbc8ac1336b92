// The main of every test binary. Each test runs as a process of its own
// (CTest starts one per test), and that process first gets a private /tmp:
// workspaces, homes, installer files and the server's files of one test are
// never seen or removed by another test, another copy of the suite or a real
// installer run on the same machine.
//
// The directories the tests name by path (source, build, test roots; see
// BOOTSTRAP_KEEP_DIRS) stay visible when they lie below /tmp, so a checkout
// under /tmp works. Listing the tests (--gtest_list_tests, as CTest's test
// discovery does while building) needs no private /tmp and so no root.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/https_server.h"

#ifndef BOOTSTRAP_KEEP_DIRS
#error "BOOTSTRAP_KEEP_DIRS must list the directories the tests name, separated by ':'"
#endif

namespace {

[[noreturn]] void fail_setup(const std::string& what) {
    std::fprintf(stderr, "private /tmp for the test: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// A directory below /tmp that must stay visible, held open by a handle taken
// before /tmp is covered: the handle still reaches it afterwards.
struct KeptDir {
    std::string path;
    int fd;
};

bool is_below(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// The real paths of the listed directories that lie below /tmp, outermost
// first; one inside another kept directory comes along with it and is left
// out. Each is opened as a handle (O_PATH).
std::vector<KeptDir> open_kept_dirs() {
    std::vector<std::string> paths;
    std::stringstream list(BOOTSTRAP_KEEP_DIRS);
    for (std::string dir; std::getline(list, dir, ':');) {
        char real[PATH_MAX];
        if (!dir.empty() && realpath(dir.c_str(), real) && is_below(real, "/tmp"))
            paths.push_back(real);
    }
    std::sort(paths.begin(), paths.end());
    std::vector<KeptDir> kept;
    for (const std::string& p : paths) {
        if (!kept.empty() && (p == kept.back().path || is_below(p, kept.back().path)))
            continue;
        const int fd = open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail_setup("open " + p);
        kept.push_back({p, fd});
    }
    return kept;
}

// Creates the directories leading to path in the fresh /tmp (mode 0755, as
// the tests' unprivileged user must pass through them).
void make_mount_point(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            fail_setup("mkdir " + prefix);
        if (slash == std::string::npos)
            return;
    }
}

// Binds each kept directory back at its own path, through its handle.
void bind_back(const std::vector<KeptDir>& kept) {
    for (const KeptDir& k : kept) {
        make_mount_point(k.path);
        const std::string handle = "/proc/self/fd/" + std::to_string(k.fd);
        if (mount(handle.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail_setup("bind " + k.path);
        close(k.fd);
    }
}

void enter_private_tmp() {
    // A fresh tmpfs, root-owned with mode 1777 as /tmp is, visible to this
    // process and its children only; it goes away with them, so even a
    // crashed test leaves nothing behind.
    if (unshare(CLONE_NEWNS) != 0)
        fail_setup("unshare");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail_setup("make / private");
    // Opened in the new namespace: only its own mounts can be bound.
    const std::vector<KeptDir> kept = open_kept_dirs();
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        fail_setup("mount tmpfs");
    bind_back(kept);
}

bool only_lists_tests(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!only_lists_tests(argc, argv)) {
        enter_private_tmp();
        // Downloads made inside the test process trust the test CA and
        // nothing else; the machine's own variables are not inherited.
        setenv("SSL_CERT_FILE", test_ca_file().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        unsetenv("CURL_CA_BUNDLE");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
