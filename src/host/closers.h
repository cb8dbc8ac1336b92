// Owners that give back what they hold when they go, on every way out: a
// FILE* (with std::unique_ptr), a DIR* (likewise) and a plain descriptor.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <unistd.h>

// std::unique_ptr<FILE, FileClose>: fclose() when the pointer goes. A caller
// that must see fclose()'s result (the end of a write) releases it first.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// std::unique_ptr<DIR, DirClose>: closedir() when the pointer goes.
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// A descriptor, closed with the object; a negative one (a failed open) is
// held as none.
struct FileDescriptor {
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0)
            close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    const int fd;
};
