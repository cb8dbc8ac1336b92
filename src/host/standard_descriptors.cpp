#include "host/standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Opens path and moves the result onto fd; false when it cannot be opened.
bool open_onto(int fd, const char* path, int flags) {
    int got = open(path, flags);
    if (got < 0)
        return false;
    if (got != fd) {
        // open() gives the lowest free descriptor, which is fd once those
        // below it are filled; one below that stayed closed gets it back.
        dup2(got, fd);
        close(got);
    }
    return true;
}

}  // namespace

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (is_open(fd))
            continue;
        if (!open_onto(fd, "/dev/null", O_RDWR))
            open_onto(fd, "/", O_RDONLY | O_DIRECTORY);
    }
}
