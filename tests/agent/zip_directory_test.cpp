#include "agent/zip_directory.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/temp_dir.h"

#ifndef ZIP_SEEDS
#error "ZIP_SEEDS must name fuzz/corpus/zip"
#endif

namespace {

// The seed files of the fuzz target: two bytes for the fuzzer, then a small
// file laid out as an installer file (a 128-byte ELF image, then the zip).
constexpr uint64_t IMAGE_END = 128;

std::string seed(const std::string& name) { return read_file(std::string(ZIP_SEEDS) + "/" + name).substr(2); }

bool read_directory(const std::string& file, std::vector<ZipEntry>& entries,
                    uint64_t image_end = IMAGE_END) {
    const ReadAt read = [&file](uint64_t offset, size_t length, std::string& out) {
        if (offset > file.size() || length > file.size() - offset)
            return false;
        out.assign(file, offset, length);
        return true;
    };
    return elf_image_end(read, file.size()) == IMAGE_END &&
           read_zip_directory(read, file.size(), image_end, entries);
}

}  // namespace

TEST(ZipDirectory, ReadsPayloadsWithEitherBaseAndZip64Records) {
    for (const char* name : {"installer", "installer-unadjusted", "installer-zip64"}) {
        std::vector<ZipEntry> entries;
        ASSERT_TRUE(read_directory(seed(name), entries)) << name;
        ASSERT_EQ(entries.size(), 2u) << name;
        EXPECT_EQ(entries[0].name, "bundle.zip") << name;
        EXPECT_EQ(entries[0].local_offset, IMAGE_END) << name;
        EXPECT_EQ(entries[0].method, 0) << name;
        EXPECT_EQ(entries[0].size, 22u) << name;
        EXPECT_EQ(entries[0].compressed_size, 22u) << name;
        EXPECT_EQ(entries[1].name, "installAgentURL.txt") << name;
        EXPECT_EQ(entries[1].method, 8) << name;
        EXPECT_EQ(entries[1].size, 26u) << name;
    }
}

TEST(ZipDirectory, RefusesAFileThatIsNotExactlyThePayload) {
    for (const char* name : {"installer", "installer-zip64"}) {
        const std::string whole = seed(name);
        const struct {
            const char* what;
            std::string file;
        } cases[] = {
            {"cut by one byte", whole.substr(0, whole.size() - 1)},
            {"one byte appended", whole + "x"},
            {"one byte between the image and the zip", whole.substr(0, IMAGE_END) + "x" + whole.substr(IMAGE_END)},
            {"cut right after the stored inner zip", whole.substr(0, whole.find("PK\x05\x06") + 22)},
            {"the zip appended once more", whole + whole.substr(IMAGE_END)},
        };
        for (const auto& c : cases) {
            std::vector<ZipEntry> entries;
            EXPECT_FALSE(read_directory(c.file, entries)) << name << ": " << c.what;
        }
        // Offsets from the start of the file, but the first entry a byte
        // after the end of the image.
        std::vector<ZipEntry> entries;
        EXPECT_FALSE(read_directory(whole, entries, IMAGE_END - 1)) << name << ": a gap before the first entry";
    }
    // The first entry right after the image, but offsets that count from 16
    // bytes before it.
    std::vector<ZipEntry> entries;
    EXPECT_FALSE(read_directory(seed("installer-base-inside-image"), entries)) << "another base";
}
