// One run at a time brings the per-user cache up to date.
#pragma once

#include <string>

// An exclusive advisory lock (flock) on ".lock" in the cache root, held for
// the life of the object; closing the descriptor releases it. The lock file
// is made only in a cache that check_cache_path finds private: not merely
// one that is not foreign, since a tree that appeared where the cache could
// not be made gets nothing created in it. Once private, nobody else can
// change that. Waits for another run's lock; held() tells whether it was
// taken.
class CacheLock {
public:
    explicit CacheLock(const std::string& root);
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};
