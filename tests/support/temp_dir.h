// Scratch directories for tests, removed with everything in them.
#pragma once

#include <ctime>
#include <string>

class TempDir {
public:
    // A new directory below /tmp, mode 0755 so that unprivileged users and the
    // web server's workers can reach what the test puts there.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file helpers; they fail the calling test through an exception.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);  // lstat: links to nothing count
// write_file, then the file's access and modification times set to mtime.
void write_file_dated(const std::string& path, const std::string& content, time_t mtime);
