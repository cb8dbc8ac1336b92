/*
 * Reads and writes through stdio streams whose owner closes them on early returns.
 */
#include "host/text_file.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "host/closers.h"

bool read_first_line(const std::string& path, std::string& line) {
    line.clear();
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    int c;
    while ((c = std::getc(f.get())) != EOF && c != '\n')
        line += static_cast<char>(c);
    return true;
}

bool write_text_file(const std::string& path, const std::string& text) {
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // The stream takes over fd only when fdopen succeeds; until then fd must be closed by hand.
    std::unique_ptr<FILE, FileClose> f(fdopen(fd, "wb"));
    if (!f) {
        close(fd);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // Buffered bytes may fail to reach the file only at the close, so its result counts too; it
    // stands before ok so that a short write still closes the stream.
    return std::fclose(f.release()) == 0 && ok;
}
