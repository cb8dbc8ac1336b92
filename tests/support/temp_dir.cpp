/*
 * Makes a uniquely named directory that its destructor deletes, and handles whole files in binary
 * mode so that their bytes pass unchanged.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>

TempDir::TempDir() {
    char name[] = "/tmp/bt-test-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
    // mkdtemp creates the directory with mode 0700; chmod, unlike mkdir, is not narrowed by the
    // umask.
    chmod(name, 0755);
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
        // Nothing more a destructor can do; a leftover directory in /tmp is
        // harmless.
    }
}

void write_file(const std::string& path, const std::string& content) {
    // An existing file keeps its mode, and a link is followed to its target.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    // An empty file sets failbit on ss, but str() still returns the empty string.
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_file_dated(const std::string& path, const std::string& content, time_t mtime) {
    write_file(path, content);
    // Access time, then modification time; set after the write, which would itself change them.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the times of " + path);
}
