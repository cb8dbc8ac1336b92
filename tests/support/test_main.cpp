// The main of every test binary. Each test runs as a process of its own
// (CTest starts one per test), and that process first gets a private /tmp:
// workspaces, homes, installer files and the server's files of one test are
// never seen or removed by another test, another copy of the suite or a real
// installer run on the same machine.
#include <cstdlib>
#include <cstdio>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "support/https_server.h"

namespace {

void enter_private_tmp() {
    // A fresh tmpfs, root-owned with mode 1777 as /tmp is, visible to this
    // process and its children only; it goes away with them, so even a
    // crashed test leaves nothing behind.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        std::perror("private /tmp for the test");
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    enter_private_tmp();
    // Downloads made inside the test process trust the test CA and nothing
    // else; the machine's own variables are not inherited.
    setenv("SSL_CERT_FILE", test_ca_file().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    unsetenv("CURL_CA_BUNDLE");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
