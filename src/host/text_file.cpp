#include "host/text_file.h"

#include <cstdio>
#include <memory>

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
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}
