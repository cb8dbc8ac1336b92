// The ReadAt of the fuzz targets: bytes held in memory, and a read past
// them aborts, since the readers under test check every offset and length
// against the file before they read.
#pragma once

#include <cstdlib>
#include <string>

#include "format/read_at.h"

inline ReadAt checked_reader(const std::string& file) {
    return [&file](uint64_t offset, size_t length, std::string& out) {
        if (offset > file.size() || length > file.size() - offset)
            std::abort();
        out.assign(file, offset, length);
        return true;
    };
}
