#include "host/standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What descriptor fd holds after the call, in a child with 0, 1 and 2
// closed: 'n' /dev/null, 'd' a directory nothing can be written to, 'c'
// still closed, 'x' something else.
char filled_with(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 'c';
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return 'n';
    if (S_ISDIR(st.st_mode) && write(fd, "x", 1) < 0 && errno == EBADF)
        return 'd';
    return 'x';
}

// Runs the call in a child whose standard descriptors hold a regular file
// ('x'), less those named in closed ("012": all three); with hide_dev_null,
// /dev/null cannot be opened there. Returns what 0, 1 and 2 then hold, as
// three letters.
std::string after_call(const std::string& closed, bool hide_dev_null) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        // The pipe's writer out of the way of 0, 1 and 2.
        int report = fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 10);
        if (hide_dev_null && (unshare(CLONE_NEWNS) != 0 ||
                              mount("tmpfs", "/dev", "tmpfs", 0, "size=16k") != 0))
            _exit(2);
        const int regular = open("/proc/self/exe", O_RDONLY);
        for (int fd = 0; fd <= 2; ++fd) {
            dup2(regular, fd);
            if (closed.find(static_cast<char>('0' + fd)) != std::string::npos)
                close(fd);
        }
        close(regular);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        open_standard_descriptors();
        const char got[3] = {filled_with(0), filled_with(1), filled_with(2)};
        _exit(write(report, got, 3) == 3 ? 0 : 3);
    }
    close(pipe_fds[1]);
    char got[3] = {};
    const ssize_t n = read(pipe_fds[0], got, 3);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n == 3 ? std::string(got, 3) : "child status " + std::to_string(status);
}

}  // namespace

TEST(StandardDescriptors, ClosedOnesAreFilledSoNoFileTakesTheirPlace) {
    const struct {
        const char* closed;
        bool hide_dev_null;
        const char* expected;
    } cases[] = {
        {"012", false, "nnn"},
        {"0", false, "nxx"},
        {"1", false, "xnx"},
        {"2", false, "xxn"},
        // Without /dev/null: a directory opened read-only.
        {"012", true, "ddd"},
        {"1", true, "xdx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(after_call(c.closed, c.hide_dev_null), c.expected)
            << "closed " << c.closed << (c.hide_dev_null ? ", no /dev/null" : "");
}

TEST(StandardDescriptors, OpenOnesAreLeftAsTheyAre) {
    struct stat before, after;
    ASSERT_EQ(fstat(1, &before), 0);
    // An errno left over from earlier calls says nothing about the
    // descriptors.
    errno = EBADF;
    open_standard_descriptors();
    ASSERT_EQ(fstat(1, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);
}
