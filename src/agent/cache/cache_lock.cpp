#include "agent/cache/cache_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "agent/cache/cache_access.h"

namespace {

const std::string LOCK_FILE_NAME = ".lock";

}  // namespace

CacheLock::CacheLock(const std::string& root) {
    if (check_cache_path(root).trust != CacheTrust::Private)
        return;  // no cache to guard: the steps after it fail on their own
    fd_ = open((root + LOCK_FILE_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    int rc;
    while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
}

CacheLock::~CacheLock() {
    if (fd_ >= 0)
        close(fd_);
}
