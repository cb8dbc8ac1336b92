// examine-installer: tells what an installer file holds and whether the
// installer would take it, without unpacking or running any of it.
#include <cstdio>
#include <string>

#include "examine/examine.h"

int main(int argc, char** argv) {
    std::string out, err;
    const int status = examine_main(argc, argv, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    if (std::fflush(stdout) != 0)
        return 2;
    return status;
}
