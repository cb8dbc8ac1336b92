// Any text without NUL bytes: the shell hands back exactly one argument that
// equals the text byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 100 * 1024 || std::memchr(data, '\0', size))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string command = "set -- " + quote_arg(text) + "; printf '%s\\0%s' \"$#\" \"$1\"";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return 0;
    std::string out;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    pclose(p);
    if (out != std::string("1") + '\0' + text)
        std::abort();
    return 0;
}
