/*
 * Checks that a reader of zip directories takes a payload only when it starts right at the end of
 * the ELF image, ends with the file and has records that agree with one another. The tests start
 * from seed files, patch fields or cut and join their bytes, and hand the result, held in memory,
 * to read_directory, which first finds the end of the image and then reads the zip. Field
 * positions are counted from signatures found in the seed, so the tests rest on its layout: a
 * stored bundle.zip first, a deflated URL file second. One test asks for the image's end alone,
 * and refusal adds the reader's reason, so that a case refused by the wrong rule fails.
 */
#include "agent/zip_directory.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/installer.h"
#include "support/temp_dir.h"

#ifndef ZIP_SEEDS
#error "ZIP_SEEDS must name fuzz/corpus/zip"
#endif

namespace {

// The seed files of the fuzz target: two bytes for the fuzzer, then a small
// file laid out as an installer file (a 128-byte ELF image, then the zip).
constexpr uint64_t IMAGE_END = 128;

// The file must hold at least the fuzzer's two bytes, as substr throws when it starts past the
// end. With them gone, offset 0 is the first byte of the ELF image, and positions in the returned
// string count from there.
std::string seed(const std::string& name) { return read_file(std::string(ZIP_SEEDS) + "/" + name).substr(2); }

// image_end goes to the zip reader alone; the end found in the ELF header is compared with
// IMAGE_END either way. A test can so pass 127 and see the zip part refuse. When the ELF check
// fails first, why stays as the caller set it.
bool read_directory(const std::string& file, std::vector<ZipEntry>& entries,
                    uint64_t image_end = IMAGE_END, std::string* why = nullptr) {
    const ReadAt read = [&file](uint64_t offset, size_t length, std::string& out) {
        // The length is compared with what is left after offset, because offset + length could
        // wrap around: in a file of 300 bytes, at offset 290, a length of 10 passes and 11 is
        // refused. The first comparison keeps the subtraction from going below zero.
        if (offset > file.size() || length > file.size() - offset)
            return false;
        out.assign(file, offset, length);
        return true;
    };
    return elf_image_end(read, file.size()) == IMAGE_END &&
           read_zip_directory(read, file.size(), image_end, entries, why);
}

}  // namespace

TEST(ZipDirectory, ReadsPayloadsWithEitherBaseAndZip64Records) {
    for (const char* name : {"installer", "installer-unadjusted", "installer-zip64"}) {
        std::vector<ZipEntry> entries;
        ASSERT_TRUE(read_directory(seed(name), entries)) << name;
        ASSERT_EQ(entries.size(), 2u) << name;
        EXPECT_EQ(entries[0].name, "bundle.zip") << name;
        // A position in the file for all three seeds, whichever base their records count from: the
        // reader has already added what was missing.
        EXPECT_EQ(entries[0].local_offset, IMAGE_END) << name;
        EXPECT_EQ(entries[0].method, 0) << name;
        // 22 bytes is a zip's end record without a comment, and so a whole zip without entries. It
        // is stored, not compressed, so both sizes are the same.
        EXPECT_EQ(entries[0].size, 22u) << name;
        EXPECT_EQ(entries[0].compressed_size, 22u) << name;
        EXPECT_EQ(entries[1].name, "installAgentURL.txt") << name;
        // The URL file is deflated; its unpacked size is checked, its compressed size is not.
        EXPECT_EQ(entries[1].method, 8) << name;
        EXPECT_EQ(entries[1].size, 26u) << name;
    }
}

TEST(ZipDirectory, RefusesAFileThatIsNotExactlyThePayload) {
    for (const char* name : {"installer", "installer-zip64"}) {
        const std::string whole = seed(name);
        // find gives the first end record signature, which belongs to the stored inner zip and not
        // to the payload. Cutting 22 bytes after it leaves a file that does end in a well-formed
        // end record, but one that is an entry's data. With the zip appended once more, the last
        // end record belongs to a copy that does not start at the end of the image.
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
        // The first entry lies at 128 while the image is said to end at 127, so one byte belongs
        // to neither.
        EXPECT_FALSE(read_directory(whole, entries, IMAGE_END - 1)) << name << ": a gap before the first entry";
    }
    // The first entry right after the image, but offsets that count from 16
    // bytes before it.
    std::vector<ZipEntry> entries;
    EXPECT_FALSE(read_directory(seed("installer-base-inside-image"), entries)) << "another base";
}

namespace {

// file with its little-endian field of bytes bytes at pos set to value.
std::string patched(std::string file, size_t pos, uint64_t value, size_t bytes) {
    // The lowest byte goes first: 0x1000 in four bytes becomes 00 10 00 00. The file keeps its
    // length, so the offsets in its other records stay true. The field must lie within file, as
    // operator[] checks no bounds.
    for (size_t i = 0; i < bytes; ++i, value >>= 8)
        file[pos + i] = static_cast<char>(value & 0xff);
    return file;
}

}  // namespace

TEST(ZipDirectory, RefusesRecordsThatDisagreeOneFieldAtATime) {
    const std::string plain = seed("installer");
    // Searched from the back, since the first such signature in the file is that of the zip stored
    // as bundle.zip.
    const size_t end = plain.rfind("PK\x05\x06");
    const size_t central = plain.find("PK\x01\x02");  // bundle.zip's
    const std::string zip64 = seed("installer-zip64");
    const size_t locator = zip64.rfind("PK\x06\x07");
    const size_t zip64_end = zip64.rfind("PK\x06\x06");
    // Flipping the lowest bit moves an offset by exactly one, up when it is even and down when it
    // is odd, whatever value the seed holds.
    const auto low_byte_flipped = [](const std::string& f, size_t pos) {
        return patched(f, pos, static_cast<unsigned char>(f[pos]) ^ 1u, 1);
    };
    // The counts show why some cases patch two fields. Raising both to 3 keeps them equal, so only
    // the two records actually listed contradict them; setting the first alone to 1 contradicts
    // the total of 2.
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"the end record on another disk", patched(plain, end + 4, 1, 2)},
        {"the directory on another disk", patched(plain, end + 6, 1, 2)},
        {"fewer entries on this disk than in all", patched(plain, end + 8, 1, 2)},
        {"one entry more counted than listed", patched(patched(plain, end + 8, 3, 2), end + 10, 3, 2)},
        {"an entry starting on another disk", patched(plain, central + 34, 1, 2)},
        {"an entry's data running into the directory", patched(plain, central + 20, 0x1000, 4)},
        {"no local header signature at the end of the image", patched(plain, IMAGE_END + 2, 7, 1)},
        // Counted as the only entry, with a comment running past the directory.
        {"an entry's comment running past the directory",
         patched(patched(patched(plain, central + 32, 0x100, 2), end + 8, 1, 2), end + 10, 1, 2)},
        {"the locator naming the zip64 end record a byte off", low_byte_flipped(zip64, locator + 8)},
        {"the locator counting two disks", patched(zip64, locator + 16, 2, 4)},
        {"a zip64 end record of another size", patched(zip64, zip64_end + 4, 45, 8)},
        {"fewer zip64 entries on this disk than in all", patched(zip64, zip64_end + 24, 1, 8)},
    };
    // Both seeds must be accepted unpatched, or the refusals below would say nothing about the
    // patched fields.
    std::vector<ZipEntry> entries;
    ASSERT_TRUE(read_directory(plain, entries));
    ASSERT_TRUE(read_directory(zip64, entries));
    for (const auto& c : cases)
        EXPECT_FALSE(read_directory(c.file, entries)) << c.what;
}

TEST(ZipDirectory, ImageEndOnlyOfALittleEndianElf64WithTheTableInTheFile) {
    const std::string file = seed("installer");
    // Positions in the ELF header: 0x3c holds the number of section headers, raised here to 255 so
    // that the table outgrows the small file. Byte 4 is the class, where 1 means 32-bit, and byte
    // 5 the byte order, where 2 means big-endian.
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"a section header table past the end of the file", patched(file, 0x3c, 0xff, 2)},
        {"a 32-bit ELF", patched(file, 4, 1, 1)},
        {"a big-endian ELF", patched(file, 5, 2, 1)},
    };
    for (const auto& c : cases) {
        const std::string& f = c.file;
        const ReadAt read = [&f](uint64_t offset, size_t length, std::string& out) {
            if (offset > f.size() || length > f.size() - offset)
                return false;
            out.assign(f, offset, length);
            return true;
        };
        // Asked directly, since read_directory would answer false for a refusal by either of its
        // two readers. An end of 0 means that no image end was found.
        EXPECT_EQ(elf_image_end(read, f.size()), 0u) << c.what;
    }
}

namespace {

// Reads file as the installer does and returns "" when it is accepted, else
// the reason the reader gives.
std::string refusal(const std::string& file) {
    std::vector<ZipEntry> entries;
    // Set beforehand so that a refusal that leaves no reason, such as one by the ELF check, is not
    // taken for the "" of an accepted file.
    std::string why = "(none given)";
    return read_directory(file, entries, IMAGE_END, &why) ? "" : why;
}

}  // namespace

TEST(ZipDirectory, ReadsWhatUnzipReadsAndSaysWhyNot) {
    const std::string plain = seed("installer");
    const size_t end = plain.rfind("PK\x05\x06");
    // The first local header starts at IMAGE_END; searching from one byte later skips it and finds
    // the URL file's.
    const size_t url_local = plain.find("PK\x03\x04", IMAGE_END + 1);
    const std::string end_record = plain.substr(end);
    // The end record's comment set to comment, its length field with it.
    const auto commented = [&](const std::string& comment) {
        // Appending is enough because the seed's end record has no comment yet and is the last
        // thing in the file. The length field has two bytes, so comment may hold at most 65535.
        return patched(plain, end + 20, comment.size(), 2) + comment;
    };
    // The directory's two records swapped: bundle.zip's, first in the file,
    // is then listed last. The end record's sizes and offset stay right.
    const size_t url_central = plain.find("PK\x01\x02", plain.find("PK\x01\x02") + 1);
    const size_t bundle_central = plain.find("PK\x01\x02");
    // Everything before the directory, then the second record, the first record and the end
    // record. The local headers do not move, so the offsets in the swapped records still hold.
    const std::string listed_out_of_order = plain.substr(0, bundle_central) +
                                            plain.substr(url_central, end - url_central) +
                                            plain.substr(bundle_central, url_central - bundle_central) +
                                            plain.substr(end);
    // The seed's image, then a zip by Info-ZIP whose last entry, a
    // directory, has no data: its local header ends right at the directory.
    TempDir t;
    // The offsets in this zip count from its own start, so once it stands behind the image they
    // count from the payload and not from the start of the file.
    make_zip(t / "dir-last.zip", {{"bundle.zip", "b"}, {"z/", ""}});
    const std::string directory_last = plain.substr(0, IMAGE_END) + read_file(t / "dir-last.zip");
    // The URL file's data ends exactly at the directory, so an extra field length of 1 already
    // pushes it one byte over, and 256 puts even the extra field past the start of the directory.
    // Its name has 19 bytes, so a length of 18 does not match. An extra length of 8 shifts
    // bundle.zip's 22 bytes of data onto the next local header. A comment of 65535 bytes makes the
    // end record start 65557 bytes before the end of the file, the farthest it can.
    const struct {
        const char* what;
        std::string file;
        std::string why;  // "" when accepted
    } cases[] = {
        // As built, the last entry's data ends exactly at the directory.
        {"the URL file's data ending right where the directory starts", plain, ""},
        {"a comment holding three bytes of a signature at its end", commented("PK\x05"), ""},
        // The end record then starts the 64 KiB + 22 bytes unzip searches.
        {"a comment of the largest length", commented(std::string(0xffff, 'c')), ""},
        {"a comment of the largest length ending in a signature",
         commented(std::string(0xffff - 4, 'c') + "PK\x05\x06"),
         "a later end record follows the one that ends the file"},
        {"a directory listing the entries in another order than the file", listed_out_of_order, ""},
        {"a last entry without data, its local header ending at the directory", directory_last, ""},
        {"cut by one byte", plain.substr(0, plain.size() - 1), "the end record does not end the file"},
        {"a zip with its own end record in the comment, then a byte",
         seed("installer-zip-in-comment"), "a later end record follows the one that ends the file"},
        {"an end record in the comment, then a byte", commented(end_record + "x"),
         "a later end record follows the one that ends the file"},
        {"an end record signature in the comment's last four bytes", commented("PK\x05\x06"),
         "a later end record follows the one that ends the file"},
        {"a local name that differs from the directory's", patched(plain, IMAGE_END + 30, 'B', 1),
         "an entry's local header does not match its directory record: bundle.zip"},
        {"a local name length that differs from the directory's", patched(plain, url_local + 26, 18, 2),
         "an entry's local header does not match its directory record: installAgentURL.txt"},
        {"a local extra field pushing the data one byte into the directory",
         patched(plain, url_local + 28, 1, 2),
         "an entry's data runs into the directory: installAgentURL.txt"},
        {"a local extra field pointing past the directory", patched(plain, url_local + 28, 0x100, 2),
         "an entry's local name and extra field run into the directory: installAgentURL.txt"},
        {"a stored entry's data over the next local header", patched(plain, IMAGE_END + 28, 8, 2),
         "an entry's data overlaps the next entry's local header: bundle.zip"},
        {"no local header signature at the end of the image", patched(plain, IMAGE_END + 2, 7, 1),
         "an entry's local header does not match its directory record: bundle.zip"},
        {"one byte between the image and the zip",
         plain.substr(0, IMAGE_END) + "x" + plain.substr(IMAGE_END),
         "the offsets count neither from the start of the file nor from the payload"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.file), c.why) << c.what;
}

TEST(ZipDirectory, ModeIsTheUpperExternalBitsWhateverTheHost) {
    const std::string plain = seed("installer");
    const size_t central = plain.find("PK\x01\x02");  // bundle.zip's
    // Made on MS-DOS (host 0), the upper bits saying link all the same.
    const std::string file = patched(patched(plain, central + 5, 0, 1), central + 38, 0xa1ff0000u, 4);
    std::vector<ZipEntry> entries;
    ASSERT_TRUE(read_directory(file, entries));
    // 0xa1ff0000 shifted down by 16 bits is 0xa1ff, in octal 0120777: a symbolic link with all
    // permissions. The directory reader accepts such an entry and reports its mode as it stands.
    EXPECT_EQ(entries[0].mode, 0120777u);
}
