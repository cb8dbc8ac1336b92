// Any file, cut, extended or made up: the reader of the installer file's
// fixed records reads only within the file, says why whenever it refuses,
// and what it accepts keeps every entry's local header, data and data
// descriptor inside the archive; the payload's and the agent zip's rules,
// and the reading of its key file, say why whenever they refuse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/payload_rules.h"
#include "agent/zip_directory.h"
#include "checked_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first two bytes choose the end of the image, so that archives
    // after a short prefix are tried as well as after an ELF header.
    if (size < 2)
        return 0;
    const uint64_t chosen = static_cast<uint64_t>(data[0]) | static_cast<uint64_t>(data[1]) << 8;
    const std::string file(reinterpret_cast<const char*>(data) + 2, size - 2);
    const ReadAt read = checked_reader(file);
    const uint64_t elf_end = elf_image_end(read, file.size());
    if (elf_end > file.size())
        std::abort();
    for (uint64_t image_end : {elf_end, chosen % (file.size() + 1)}) {
        std::vector<ZipEntry> entries;
        std::string why;
        if (!read_zip_directory(read, file.size(), image_end, entries, &why)) {
            if (why.empty())
                std::abort();  // every refusal says which rule failed
            continue;
        }
        for (const ZipEntry& e : entries)
            if (e.local_offset < image_end || e.data_offset < e.local_offset + 30 ||
                e.data_offset + e.compressed_size > e.data_end || e.data_end > file.size())
                std::abort();
        // The rules on the entries, and the same file read as a payload's
        // agent zip beside them (every member inflated): each refusal says
        // why.
        why.clear();
        const bool acceptable = payload_entries_acceptable(entries, &why);
        if (!acceptable && why.empty())
            std::abort();
        // The key file of an acceptable payload: read within its bound, and
        // a refusal says why.
        std::vector<AgentKey> keys;
        why.clear();
        if (acceptable && !read_payload_keys(read, entries, keys, &why) && (why.empty() || !keys.empty()))
            std::abort();
        if (keys.size() > MAX_AGENT_KEYS)
            std::abort();
        std::vector<ZipEntry> agent;
        why.clear();
        if (!agent_zip_acceptable(read, file.size(), entries, agent, &why) && why.empty())
            std::abort();
    }
    return 0;
}
