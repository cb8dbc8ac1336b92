#include "host/standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

void open_standard_descriptors() {
    // Filled in ascending order, so open() gives the lowest free descriptor:
    // fd itself.
    for (int fd = 0; fd <= 2; ++fd) {
        if (is_open(fd))
            continue;
        if (open("/dev/null", O_RDWR) < 0)
            open("/", O_RDONLY | O_DIRECTORY);
    }
}
