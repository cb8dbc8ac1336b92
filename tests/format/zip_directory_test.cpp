/*
 * Feeds zips held in memory to the directory reader and compares its answer, "" or the exact
 * reason for refusing, with the one expected. Files with an executable image in front come from
 * the seeds and go through read_directory, which checks where the image ends before it reads the
 * zip; plain zips are built from made entries and go through plain_refusal, with an image end of
 * 0. The refusal tables change a good archive in one respect per row, so that the reason can be
 * laid to that change. Other tests take archives from Python and Info-ZIP, or read the layout
 * flags that come with an accepted zip. The last goes on from the listing to an entry's bytes, and
 * so calls the reader, the payload rules and the key reader in that order.
 */
#include "format/zip_directory.h"
#include "format/elf_image.h"
#include "format/payload_rules.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/installer.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

#ifndef ZIP_SEEDS
#error "ZIP_SEEDS must name fuzz/corpus/zip"
#endif

namespace {

// The seed files of the fuzz target: two bytes for the fuzzer, then a small
// file laid out as an installer file (a 128-byte ELF image, then the zip).
constexpr uint64_t IMAGE_END = 128;

// Dropping the fuzzer's two bytes puts the ELF header at offset 0, so that IMAGE_END and the
// offsets the tests patch are positions in the returned string. On a file of fewer than two bytes
// substr throws instead of giving an empty seed.
std::string seed(const std::string& name) { return read_file(std::string(ZIP_SEEDS) + "/" + name).substr(2); }

// The image_end parameter is just what the zip reader is told; the ELF check still demands the
// real 128. Tests can thus claim a wrong end for a good file. When the ELF check fails, the zip
// reader is not run and why keeps what the caller put there.
bool read_directory(const std::string& file, std::vector<ZipEntry>& entries,
                    uint64_t image_end = IMAGE_END, std::string* why = nullptr) {
    const ReadAt read = memory_reader(file);
    return elf_image_end(read, file.size()) == IMAGE_END &&
           read_zip_directory(read, file.size(), image_end, entries, why);
}

}  // namespace

// The three seeds hold the same two entries and differ in how their records give the positions, so
// one set of expectations serves for them all.
TEST(ZipDirectory, ReadsPayloadsWithEitherBaseAndZip64Records) {
    for (const char* name : {"installer", "installer-unadjusted", "installer-zip64"}) {
        std::vector<ZipEntry> entries;
        ASSERT_TRUE(read_directory(seed(name), entries)) << name;
        // An assertion, as the lines below index both entries.
        ASSERT_EQ(entries.size(), 2u) << name;
        EXPECT_EQ(entries[0].name, "bundle.zip") << name;
        // The offset comes back as a position in the file. A record that counts from the start of
        // the payload holds 0 for this entry, and the reader must add the image's 128 bytes.
        EXPECT_EQ(entries[0].local_offset, IMAGE_END) << name;
        EXPECT_EQ(entries[0].method, 0) << name;
        // The bundle is an empty zip, which is nothing but an end record of 22 bytes. It is
        // stored, so its signature stands in the file as it is, and searches for the payload's own
        // end record have to pass it by.
        EXPECT_EQ(entries[0].size, 22u) << name;
        EXPECT_EQ(entries[0].compressed_size, 22u) << name;
        EXPECT_EQ(entries[1].name, "installAgentURL.txt") << name;
        EXPECT_EQ(entries[1].method, 8) << name;
        EXPECT_EQ(entries[1].size, 26u) << name;
    }
}

namespace {

// file with its little-endian field of bytes bytes at pos set to value.
std::string patched(std::string file, size_t pos, uint64_t value, size_t bytes) {
    // The lowest byte goes first and value is shifted down for the next: 0xff over 2 bytes writes
    // ff 00. Since file is a copy, calls can be nested and the seed stays as it was. The field
    // must lie inside the file, because the index is not checked.
    for (size_t i = 0; i < bytes; ++i, value >>= 8)
        file[pos + i] = static_cast<char>(value & 0xff);
    return file;
}

}  // namespace

// The return value 0 stands for no usable image, where the untouched seed gives 128. The patched
// fields are the section header count at 0x3c, the class at byte 4 (1 is 32-bit) and the byte
// order at byte 5 (2 is big-endian). A count of 255 makes a table of 255 * 64 = 16320 bytes, more
// than the small seed holds.
TEST(ZipDirectory, ImageEndOnlyOfALittleEndianElf64WithTheTableInTheFile) {
    const std::string file = seed("installer");
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"a section header table past the end of the file", patched(file, 0x3c, 0xff, 2)},
        {"a 32-bit ELF", patched(file, 4, 1, 1)},
        {"a big-endian ELF", patched(file, 5, 2, 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elf_image_end(memory_reader(c.file), c.file.size()), 0u) << c.what;
}

namespace {

// Reads file as the installer does and returns "" when it is accepted, else
// the reason the reader gives.
std::string refusal(const std::string& file, uint64_t image_end = IMAGE_END) {
    std::vector<ZipEntry> entries;
    // A text that matches no expected reason, so that a refusal without a reason, or one by the
    // ELF check, shows up as such and is not taken for the "" of acceptance.
    std::string why = "(none given)";
    return read_directory(file, entries, image_end, &why) ? "" : why;
}

}  // namespace

TEST(ZipDirectory, ReadsWhatUnzipReadsAndSaysWhyNot) {
    // The seeds as built (the last entry's data ends exactly at the
    // directory), and changed one field or byte at a time.
    const std::string plain = seed("installer");
    const std::string zip64 = seed("installer-zip64");
    // Searched from the back, because the stored bundle is itself an end record and a search from
    // the front would stop there.
    const size_t end = plain.rfind("PK\x05\x06");
    // A search from the front is right here: the bundle inside is empty and has no directory
    // record of its own, so the first match is the payload's record for bundle.zip.
    const size_t bundle_central = plain.find("PK\x01\x02");
    const size_t url_central = plain.find("PK\x01\x02", bundle_central + 1);
    // The search starts one byte past the bundle's local header at 128, so that it finds the
    // second one. This entry's data ends exactly at the directory: a local extra length of 1
    // pushes the last data byte over that edge, while 0x100 pushes the header's own extra field
    // over it, which is another reason.
    const size_t url_local = plain.find("PK\x03\x04", IMAGE_END + 1);
    // The locator and the zip64 end record stand between the directory and the end record. Rows
    // that patch them leave the end record alone, so the reader must find the fault in the zip64
    // records themselves.
    const size_t locator = zip64.rfind("PK\x06\x07");
    const size_t zip64_end = zip64.rfind("PK\x06\x06");
    // The payload's end record with an empty comment, to be hidden in the comment of another.
    const std::string end_record = plain.substr(end);
    // The end record's comment set to comment, its length field with it.
    const auto commented = [&](const std::string& comment) {
        // The comment length is the 2-byte field at offset 20, so 0xffff is the longest comment.
        // The length is set along with the text so that the outer record still ends the file
        // exactly; otherwise such a row would be refused for that and not for what its comment
        // holds.
        return patched(plain, end + 20, comment.size(), 2) + comment;
    };
    // Flipping the lowest bit moves a little-endian value by exactly one, up or down. For the
    // locator this names a place right beside the zip64 end record, which a search of the
    // neighbourhood might let pass.
    const auto low_byte_flipped = [](const std::string& f, size_t pos) {
        return patched(f, pos, static_cast<unsigned char>(f[pos]) ^ 1u, 1);
    };
    // The directory's two records swapped: bundle.zip's, first in the file,
    // is then listed last. The end record's sizes and offset stay right.
    const std::string listed_out_of_order = plain.substr(0, bundle_central) +
                                            plain.substr(url_central, end - url_central) +
                                            plain.substr(bundle_central, url_central - bundle_central) +
                                            plain.substr(end);
    // The seed's image, then a zip by Info-ZIP whose last entry, a
    // directory, has no data: its local header ends right at the directory.
    TempDir t;
    // The image is put in front without changing the zip, so the offsets go on counting from the
    // start of the payload, one of the two bases the reader takes.
    make_zip(t / "dir-last.zip", {{"bundle.zip", "b"}, {"z/", ""}});
    const std::string directory_last = plain.substr(0, IMAGE_END) + read_file(t / "dir-last.zip");
    // This reason and the next tell apart what stands behind an end record. One byte appended
    // leaves a record whose comment length stops short of the end of the file. A comment made of
    // an end record and an "x", 23 bytes long, does reach the end, but a second signature then
    // lies inside it, and that gives this reason.
    const std::string later_end = "a later end record follows the one that ends the file";
    const std::string not_at_end = "the end record does not end the file";
    // The two bases are 0 and the end of the image. Cut right after the bundle, the file ends in
    // the bundle's own end record, which gives 0 for both the size and the offset of its
    // directory. That fits no base but the record's own position, which lies past the image's 128
    // bytes.
    const std::string other_base = "the offsets count neither from the start of the file nor from the payload";
    // Covers the signature, the name length and the name. The name quoted is the directory's: with
    // the local name changed to "Bundle.zip", the reason still says bundle.zip.
    const std::string local_differs = "an entry's local header does not match its directory record: ";
    // Given for a disk number other than 0 and also where the entries on this disk are fewer than
    // the total. Rows that mean to change the count alone must therefore patch both fields, at
    // offsets 8 and 10.
    const std::string two_disks = "the end record spans more than one disk";
    const std::string gap = "the first entry does not start where the executable image ends";
    const struct {
        const char* what;
        std::string file;
        std::string says;  // "" when accepted
        const char* why;
        // The two gap rows give 127 here while the file stays as built: its first entry at 128
        // then starts one byte late. Moving the zip itself would not do, as a real byte in between
        // puts the offsets off both bases and earns that reason first.
        uint64_t image_end = IMAGE_END;  // where the reader is told the image ends
    } cases[] = {
        {"as built", plain, "", "the last entry's data ending right at the directory is whole"},
        {"as built, with zip64 records", zip64, "", "zip64 records that agree are read"},
        {"a comment holding three bytes of a signature at its end", commented("PK\x05"), "",
         "a signature needs its four bytes"},
        // The end record then starts the 64 KiB + 22 bytes unzip searches.
        {"a comment of the largest length", commented(std::string(0xffff, 'c')), "",
         "the search reaches the first byte of its window"},
        {"a directory listing the entries in another order than the file", listed_out_of_order, "",
         "entries are checked apart in the file's order"},
        {"a last entry without data, its local header ending at the directory", directory_last, "",
         "a header may end right at the directory"},
        {"a comment of the largest length ending in a signature",
         commented(std::string(0xffff - 4, 'c') + "PK\x05\x06"), later_end,
         "the last four bytes of the window are searched too"},
        {"cut by one byte", plain.substr(0, plain.size() - 1), not_at_end, "a download cut short"},
        {"cut by one byte, with zip64 records", zip64.substr(0, zip64.size() - 1), not_at_end, "the same"},
        {"one byte appended", plain + "x", not_at_end, "nothing may follow the archive"},
        {"one byte appended, with zip64 records", zip64 + "x", not_at_end, "the same"},
        {"cut right after the stored inner zip", plain.substr(0, plain.find("PK\x05\x06") + 22), other_base,
         "the bundle's own end record read as the payload's"},
        {"cut right after the stored inner zip, with zip64 records",
         zip64.substr(0, zip64.find("PK\x05\x06") + 22), other_base, "the same"},
        {"the zip appended once more", plain + plain.substr(IMAGE_END), other_base, "unzip reads the second copy"},
        {"the zip appended once more, with zip64 records", zip64 + zip64.substr(IMAGE_END), other_base, "the same"},
        {"a zip with its own end record in the comment, then a byte", seed("installer-zip-in-comment"), later_end,
         "unzip reads the hidden zip"},
        {"an end record in the comment, then a byte", commented(end_record + "x"), later_end, "the same"},
        {"an end record signature in the comment's last four bytes", commented("PK\x05\x06"), later_end,
         "the scan reaches the file's last four bytes"},
        {"the end record on another disk", patched(plain, end + 4, 1, 2), two_disks, "one disk only"},
        {"the directory on another disk", patched(plain, end + 6, 1, 2), two_disks, "the same"},
        {"fewer entries on this disk than in all", patched(plain, end + 8, 1, 2), two_disks, "the same"},
        {"one entry more counted than listed", patched(patched(plain, end + 8, 3, 2), end + 10, 3, 2),
         "the end record counts another number of entries than the directory lists",
         "the count and the directory must agree"},
        {"an entry starting on another disk", patched(plain, bundle_central + 34, 1, 2),
         "an entry starts on another disk: bundle.zip", "one disk only"},
        {"an entry's data running into the directory", patched(plain, bundle_central + 20, 0x1000, 4),
         "an entry's data runs into the directory: bundle.zip", "a compressed size past the directory"},
        // Counted as the only entry, with a comment running past the directory.
        {"an entry's comment running past the directory",
         patched(patched(patched(plain, bundle_central + 32, 0x100, 2), end + 8, 1, 2), end + 10, 1, 2),
         "a directory record runs past the directory", "a record must end inside the directory"},
        {"the locator naming the zip64 end record a byte off", low_byte_flipped(zip64, locator + 8),
         "the zip64 locator does not name the zip64 end record", "the locator must name the record that is there"},
        {"the locator counting two disks", patched(zip64, locator + 16, 2, 4),
         "the zip64 locator spans more than one disk", "one disk only"},
        {"a zip64 end record of another size", patched(zip64, zip64_end + 4, 45, 8),
         "the zip64 end record is not right before its locator", "the record must be right before its locator"},
        {"fewer zip64 entries on this disk than in all", patched(zip64, zip64_end + 24, 1, 8),
         "the zip64 end record spans more than one disk", "one disk only"},
        {"a local name that differs from the directory's", patched(plain, IMAGE_END + 30, 'B', 1),
         local_differs + "bundle.zip", "unzip writes the local name"},
        {"a local name length that differs from the directory's", patched(plain, url_local + 26, 18, 2),
         local_differs + "installAgentURL.txt", "the same"},
        {"no local header signature at the end of the image", patched(plain, IMAGE_END + 2, 7, 1),
         local_differs + "bundle.zip", "a local header must be there"},
        {"a local extra field pushing the data one byte into the directory", patched(plain, url_local + 28, 1, 2),
         "an entry's data runs into the directory: installAgentURL.txt", "unzip starts the data after the extra field"},
        {"a local extra field pointing past the directory", patched(plain, url_local + 28, 0x100, 2),
         "an entry's local name and extra field run into the directory: installAgentURL.txt",
         "unzip reads data from behind the directory"},
        {"a stored entry's data over the next local header", patched(plain, IMAGE_END + 28, 8, 2),
         "an entry's data overlaps the next entry's local header: bundle.zip", "two entries sharing bytes"},
        {"one byte between the image and the zip", plain.substr(0, IMAGE_END) + "x" + plain.substr(IMAGE_END),
         other_base, "offsets count from the file or from the payload, nothing else"},
        {"one byte between the image and the zip, with zip64 records",
         zip64.substr(0, IMAGE_END) + "x" + zip64.substr(IMAGE_END), other_base, "the same"},
        {"the first entry a byte after the image's end", plain, gap, "no gap before the payload", IMAGE_END - 1},
        {"the first entry a byte after the image's end, with zip64 records", zip64, gap, "the same", IMAGE_END - 1},
        {"the first entry right after the image, offsets counting from 16 bytes before it",
         seed("installer-base-inside-image"), other_base, "no other base"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.file, c.image_end), c.says) << c.what << " (" << c.why << ")";
}

// Offset 5 is the high byte of the version made by, which names the host, and offset 38 holds the
// external attributes. Their upper 16 bits are 0xa1ff, which is 0120777 in octal: a symbolic link
// with mode 777. Were the mode dropped for host 0, the link rule would not see such an entry.
TEST(ZipDirectory, ModeIsTheUpperExternalBitsWhateverTheHost) {
    const std::string plain = seed("installer");
    const size_t central = plain.find("PK\x01\x02");  // bundle.zip's
    // Made on MS-DOS (host 0), the upper bits saying link all the same.
    const std::string file = patched(patched(plain, central + 5, 0, 1), central + 38, 0xa1ff0000u, 4);
    std::vector<ZipEntry> entries;
    ASSERT_TRUE(read_directory(file, entries));
    EXPECT_EQ(entries[0].mode, 0120777u);
}

namespace {

// Reads a plain zip (no image before it) as the installer reads an agent
// zip: "" when accepted, else the reason.
std::string plain_refusal(const std::string& zip, std::vector<ZipEntry>* out = nullptr, ZipLayout* layout = nullptr) {
    std::vector<ZipEntry> entries;
    std::string why = "(none given)";
    // With an image end of 0 the two bases fall together, and the first entry must start at the
    // first byte of the zip.
    const bool ok = read_zip_directory(memory_reader(zip), zip.size(), 0, entries, &why, layout);
    // Handed over on a refusal too, so a caller checks the returned reason before it relies on the
    // entries.
    if (out)
        *out = entries;
    return ok ? "" : why;
}

// The remaining fields keep their defaults, with which the two headers agree. Tests then override
// single fields: a name with local_ or central_ in front changes that header alone, while flags
// and method change both.
MadeEntry stored(const std::string& name, const std::string& data) {
    MadeEntry e;
    e.name = name;
    e.data = data;
    return e;
}

// The data is given unpacked, and its length is the size the reader is expected to report.
MadeEntry deflated(const std::string& name, const std::string& data) {
    MadeEntry e = stored(name, data);
    e.method = 8;
    return e;
}

// Sets the zip64 flag alone, so the zip64 records repeat the end record's values and must be
// accepted.
MadeArchive zip64_records() {
    MadeArchive a;
    a.zip64 = true;
    return a;
}

const std::string TEXT = "the quick brown fox jumps over the lazy dog, again and again and again\n";

}  // namespace

// The counterpart of the refusal tests: forms in which the two headers differ for a good reason,
// and which a stricter comparison would turn away. The entries are derived from one another by
// copying, so a change to streamed after the copies were made would not reach them.
TEST(ZipDirectory, TakesTheFormsZipWritersMake) {
    // Python's zipfile writing to a pipe: data descriptors with signatures,
    // zeros in the local header; with force_zip64 a local zip64 extra field
    // (of zeros) and 8-byte descriptor sizes.
    MadeEntry streamed = deflated("s.txt", TEXT);
    // Bit 3, the flag for a data descriptor after the data. In the form "sig" that is the
    // signature, the CRC-32 and two 4-byte sizes, 16 bytes; without the signature it is 12, and
    // with 8-byte sizes 24.
    streamed.flags = 8;
    streamed.descriptor = "sig";
    MadeEntry streamed64 = streamed;
    streamed64.name = "s64.txt";
    // Its zeros say nothing about the sizes. What counts is that the field is there: it tells the
    // reader that the descriptor's sizes are 8 bytes wide.
    streamed64.local_extra = zip64_extra({0, 0});
    streamed64.descriptor = "sig64";
    streamed64.version_needed = 45;
    MadeEntry unsigned_descriptor = streamed;
    unsigned_descriptor.name = "nosig.txt";
    unsigned_descriptor.descriptor = "nosig";
    MadeEntry real_values = streamed;
    real_values.name = "real.txt";
    // Under the descriptor flag the local CRC-32 and sizes may be zeros or the true values; this
    // entry takes the second form.
    real_values.local_zero = false;
    // Sizes past 32 bits (here only pretended: all ones, the values in the
    // zip64 extra fields), as Python and Info-ZIP write them.
    MadeEntry large = stored("large.bin", "0123456789");
    // All ones in a 32-bit field means that the value stands in that header's own zip64 extra
    // field. Both headers are set, as the reader resolves them one by one before it compares them;
    // both must come to 10, the length of the data.
    large.local_compressed = large.local_size = 0xffffffff;
    large.local_extra = zip64_extra({10, 10});
    large.central_compressed = large.central_size = 0xffffffff;
    large.central_extra = zip64_extra({10, 10});
    large.version_needed = 45;
    // Extra fields of different lengths in the two headers (0x5455 9 bytes
    // locally, 5 centrally), and a zip64 extra field of values that are not
    // taken: the 32-bit fields are not all ones.
    MadeEntry timed = deflated("timed.txt", TEXT);
    timed.local_extra = extra_block(0x5455, std::string(9, '\x01'));
    // A zip64 field beside real 32-bit sizes. Taking its 999 would make the sizes disagree with
    // the local header, so it has to be passed over.
    timed.central_extra = extra_block(0x5455, std::string(5, '\x01')) + zip64_extra({999});
    MadeEntry directory = stored("dir/", "");
    // In octal, the file type of a directory with mode 755.
    directory.mode = 040755;
    const struct {
        const char* what;
        std::vector<MadeEntry> entries;
        MadeArchive archive;
    } cases[] = {
        {"stored and deflated", {stored("a", "x"), deflated("b", TEXT), directory}, {}},
        {"descriptors with and without signatures, zeros or real values, 4 or 8 bytes wide",
         {streamed, streamed64, unsigned_descriptor, real_values}, {}},
        {"sizes in zip64 extra fields", {large, stored("after", "y")}, {}},
        {"extra fields that differ between the headers", {timed}, {}},
        {"zip64 end records that agree with the end record", {stored("a", "x")}, zip64_records()},
    };
    for (const auto& c : cases) {
        std::vector<ZipEntry> entries;
        EXPECT_EQ(plain_refusal(make_archive(c.entries, c.archive), &entries), "") << c.what;
    }
    std::vector<ZipEntry> entries;
    // Asserted, as both entries are indexed below.
    ASSERT_EQ(plain_refusal(make_archive({large, timed}), &entries), "");
    EXPECT_EQ(entries[0].size, 10u) << "taken from the zip64 extra field";
    EXPECT_EQ(entries[1].size, TEXT.size()) << "a zip64 value for a field that is not all ones is not taken";
    MadeArchive all_ones;
    all_ones.zip64 = true;
    // The count, size and offset in the end record are set to all ones, so that the reader has to
    // take all three from the zip64 end record, which keeps the true values.
    all_ones.entries = 0xffff;
    all_ones.directory_size = 0xffffffff;
    all_ones.directory_offset = 0xffffffff;
    EXPECT_EQ(plain_refusal(make_archive({stored("a", "x")}, all_ones)), "") << "an end record of all ones";
}

// Guards against made archives that share a wrong idea with the reader: here real zip writers
// produce the bytes.
TEST(ZipDirectory, TakesWhatPythonAndInfoZipWrite) {
    TempDir t;
    write_file(t / "a.txt", TEXT);
    // The random bytes barely compress, and there are more than 64 KiB of them, so one entry is
    // larger than the short texts of the other tests.
    sh("mkdir '" + t / "d" + "' && head -c 70000 /dev/urandom > '" + t / "d/r.bin" + "'");
    // Python's zipfile: to a file, to a pipe (data descriptors), to a pipe
    // with force_zip64 (zip64 extra fields, 8-byte descriptors).
    const std::string python =
        "import io, sys, zipfile\n"
        "class Pipe(io.RawIOBase):\n"
        "    def __init__(self): self.b = bytearray()\n"
        "    def writable(self): return True\n"
        "    def write(self, d): self.b += d; return len(d)\n"
        "def fill(z, force):\n"
        "    z.writestr('s.txt', b'stored', zipfile.ZIP_STORED)\n"
        "    z.writestr('d.txt', open(sys.argv[2], 'rb').read(), zipfile.ZIP_DEFLATED)\n"
        "    with z.open('big', 'w', force_zip64=force) as f: f.write(b'x' * 1000)\n"
        "    z.writestr('caf\\u00e9/', b'')\n"
        "with zipfile.ZipFile(sys.argv[1] + '/python.zip', 'w') as z: fill(z, False)\n"
        "for name, force in (('streamed', False), ('streamed64', True)):\n"
        "    p = Pipe()\n"
        "    with zipfile.ZipFile(p, 'w') as z: fill(z, force)\n"
        "    open(sys.argv[1] + '/' + name + '.zip', 'wb').write(bytes(p.b))\n";
    // The script's Pipe cannot seek, so zipfile cannot go back to fill in the local header and
    // writes data descriptors instead. With -c, sys.argv[1] is the directory that receives the
    // zips and sys.argv[2] the text to deflate.
    ProcessResult r = run_process({"python3", "-c", python, t.path(), t / "a.txt"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // Info-ZIP's zip: recursively with a directory, and to a pipe.
    sh("cd '" + t.path() + "' && zip -qr info-zip.zip a.txt d && zip -q - a.txt d/r.bin | cat > info-zip-streamed.zip");
    for (const char* name : {"python.zip", "streamed.zip", "streamed64.zip", "info-zip.zip", "info-zip-streamed.zip"}) {
        std::vector<ZipEntry> entries;
        EXPECT_EQ(plain_refusal(read_file(t / name), &entries), "") << name;
        // Two is what the smallest of these archives holds, info-zip-streamed.zip with a.txt and
        // d/r.bin; the others list more.
        EXPECT_GE(entries.size(), 2u) << name;
    }
}

// The entry is broken in one field and followed by a good one. Fields set for both headers test a
// rule about the value itself; those set for one header test that the two agree. Setting flags to
// 1 thus gives "encrypted", but local_flags to 1 gives a disagreement on the flags.
TEST(ZipDirectory, EachHeaderRuleAloneRefuses) {
    // The entry is taken by value, so a row changes its own copy and text and streamed stay good
    // for the rest.
    const auto with = [](MadeEntry e, const std::function<void(MadeEntry&)>& change) {
        change(e);
        return e;
    };
    // Version 47 is the first one refused, since 4.6 is still taken. In 0x0214 the low byte is 20,
    // an ordinary 2.0, so that the high byte, the host VMS, is what refuses it.
    const MadeEntry text = deflated("t.txt", TEXT);
    // The base for the rules about descriptors. Its local header holds zeros, which are accepted
    // because of the flag; the same zeros in text, which has no descriptor, are refused.
    MadeEntry streamed = text;
    streamed.flags = 8;
    streamed.descriptor = "sig";
    const std::string disagree = "an entry's local header and directory record disagree on its ";
    const struct {
        const char* what;
        MadeEntry entry;
        std::string says;
        const char* why = "";  // what the rule guards
    } cases[] = {
        {"version needed 4.7", with(text, [](MadeEntry& e) { e.version_needed = 47; }),
         "an entry's version needed to extract is one Info-ZIP's unzip refuses: t.txt",
         "Info-ZIP skips what needs more than 4.6"},
        {"version needed on VMS", with(text, [](MadeEntry& e) { e.version_needed = 0x0214; }),
         "an entry's version needed to extract is one Info-ZIP's unzip refuses: t.txt",
         "Info-ZIP asks about it"},
        {"encrypted (bit 0)", with(text, [](MadeEntry& e) { e.flags = 1; }), "an entry is encrypted: t.txt",
         "Info-ZIP asks for a password and skips it"},
        {"strongly encrypted (bit 6)", with(text, [](MadeEntry& e) { e.flags = 0x40; }), "an entry is encrypted: t.txt",
         "the same"},
        {"a masked local header (bit 13)", with(text, [](MadeEntry& e) { e.flags = 0x2000; }),
         "an entry is encrypted: t.txt",
         "the same"},
        {"bzip2", with(text, [](MadeEntry& e) { e.method = 12; e.packed = "x"; }),
         "an entry is compressed by a method other than deflate: t.txt",
         "busybox cannot unpack it"},
        {"a malformed extra field", with(text, [](MadeEntry& e) { e.central_extra = "\x55\x54\x09"; }),
         "an entry's extra field is malformed: t.txt",
         "each unzip reads it its own way"},
        {"a malformed local extra field", with(text, [](MadeEntry& e) { e.local_extra = extra_block(0x5455, "x") + "z"; }),
         "an entry's local extra field is malformed: t.txt",
         "the same"},
        {"a Unicode path field", with(text, [](MadeEntry& e) { e.central_extra = unicode_path_extra("t.txt", "u.txt"); }),
         "an entry carries a Unicode path or comment field, which Info-ZIP's unzip would use: t.txt",
         "Info-ZIP unpacks under that name"},
        {"a Unicode comment field", with(text, [](MadeEntry& e) { e.central_extra = extra_block(0x6375, "\x01xxxxc"); }),
         "an entry carries a Unicode path or comment field, which Info-ZIP's unzip would use: t.txt",
         "the same"},
        {"a local Unicode path field", with(text, [](MadeEntry& e) { e.local_extra = unicode_path_extra("t.txt", "u.txt"); }),
         "an entry carries a Unicode path or comment field, which Info-ZIP's unzip would use: t.txt",
         "the same, in the local header"},
        {"the encryption flag in the local header only", with(text, [](MadeEntry& e) { e.local_flags = 1; }),
         disagree + "flags: t.txt",
         "Info-ZIP reads the flags there"},
        {"the descriptor flag in the local header only", with(text, [](MadeEntry& e) { e.local_flags = 8; }),
         disagree + "flags: t.txt",
         "the unzips read sizes from the descriptor"},
        {"stored locally, deflated in the directory", with(text, [](MadeEntry& e) { e.local_method = 0; }),
         disagree + "method: t.txt",
         "the unzips read the method there"},
        {"another local CRC-32", with(text, [](MadeEntry& e) { e.local_crc = 1; }), disagree + "CRC-32: t.txt",
         "Info-ZIP checks the local CRC-32"},
        {"another local compressed size", with(text, [](MadeEntry& e) { e.local_compressed = 5; }),
         disagree + "sizes: t.txt",
         "the unzips read the sizes there"},
        {"another local size", with(text, [](MadeEntry& e) { e.local_size = 5; }), disagree + "sizes: t.txt",
         "the same"},
        {"without a descriptor, a local CRC-32 of zero", with(text, [](MadeEntry& e) { e.local_crc = 0; }),
         disagree + "CRC-32: t.txt",
         "zeros stand for the values only with a data descriptor: without one, both unzips take the local header's"},
        {"without a descriptor, local sizes of zero",
         with(text, [](MadeEntry& e) { e.local_compressed = e.local_size = 0; }), disagree + "sizes: t.txt",
         "the same"},
        {"with a descriptor, a local CRC-32 neither zero nor the directory's",
         with(streamed, [](MadeEntry& e) { e.local_crc = 1; }), disagree + "CRC-32: t.txt",
         "zeros only stand for the descriptor's"},
        {"with a descriptor, a local size neither zero nor the directory's",
         with(streamed, [](MadeEntry& e) { e.local_size = 1; }), disagree + "sizes: t.txt",
         "the same"},
        {"the descriptor flag without a descriptor", with(streamed, [](MadeEntry& e) { e.descriptor = ""; }),
         "an entry's data descriptor is missing or disagrees with its directory record: t.txt",
         "busybox reads the descriptor for the sizes"},
        {"a descriptor of another CRC-32", with(streamed, [](MadeEntry& e) { e.descriptor_crc = 1; }),
         "an entry's data descriptor is missing or disagrees with its directory record: t.txt",
         "the same"},
        {"8-byte descriptor sizes without a local zip64 extra field",
         with(streamed, [](MadeEntry& e) { e.descriptor = "sig64"; }),
         "an entry's data descriptor is missing or disagrees with its directory record: t.txt",
         "the width follows the local zip64 field"},
        {"4-byte descriptor sizes with a local zip64 extra field",
         with(streamed, [](MadeEntry& e) { e.local_extra = zip64_extra({0, 0}); }),
         "an entry's data descriptor is missing or disagrees with its directory record: t.txt",
         "the same"},
        {"local sizes all ones without a zip64 extra field",
         with(text, [](MadeEntry& e) { e.local_size = e.local_compressed = 0xffffffff; }),
         "an entry's local zip64 extra field is missing or short: t.txt",
         "the sizes would be unknown"},
        {"directory sizes all ones without a zip64 extra field",
         with(text, [](MadeEntry& e) { e.central_size = 0xffffffff; }),
         "an entry's zip64 extra field is missing or short: t.txt",
         "the same"},
    };
    // Both bases are accepted before the table runs. If one were refused, its rows could fail, or
    // seem to pass, for a reason that has nothing to do with their change.
    ASSERT_EQ(plain_refusal(make_archive({text, stored("next", "n")})), "");
    ASSERT_EQ(plain_refusal(make_archive({streamed, stored("next", "n")})), "");
    for (const auto& c : cases)
        EXPECT_EQ(plain_refusal(make_archive({c.entry, stored("next", "n")})), c.says) << c.what << " (" << c.why << ")";
}

TEST(ZipDirectory, ADataDescriptorOverTheNextLocalHeaderIsRefusedAsInfoZipRefusesIt) {
    // The entry's data ends 12 bytes before the next local header, so that
    // the first placement check passes; its signed data descriptor (16
    // bytes) then runs 4 bytes into that header, whose signature "PK\3\4"
    // doubles as the descriptor's size field: the entry unpacks to exactly
    // that many bytes (0x04034b50) of zeros, which deflate to 64 KiB.
    // busybox's unzip unpacks both entries; Info-ZIP's refuses the file.
    MadeEntry streamed = deflated("zeros", std::string(0x04034b50, '\0'));
    streamed.flags = 8;
    streamed.descriptor = "sig";
    const std::string whole = make_archive({streamed, stored("next", "n")});
    // Skips the signature, the CRC-32 and the compressed size, 4 bytes each, to reach the unpacked
    // size.
    const size_t size_field = whole.find("PK\x07\x08") + 12;  // the descriptor's last 4 bytes
    // The archive is good before the cut, so the refusal below is due to the overlap.
    ASSERT_EQ(plain_refusal(whole), "");
    // Takes out the descriptor's size field, and the next header moves up into its place. The
    // descriptor still reads as complete and correct, since the four bytes now found there are the
    // same, so that its contents cannot give the overlap away and its end has to be compared with
    // the next header.
    std::string overlapping = whole.substr(0, size_field) + whole.substr(size_field + 4);
    // The next entry's local offset and the directory's offset, 4 bytes less.
    for (const size_t field : {overlapping.rfind("PK\x01\x02") + 42, overlapping.rfind("PK\x05\x06") + 16})
        overlapping = patched(overlapping, field, little_endian(overlapping, field, 4) - 4, 4);
    // The entry named is the one that runs over, not the one run into.
    EXPECT_EQ(plain_refusal(overlapping), "an entry's data overlaps the next entry's local header: zeros");
    TempDir t;
    write_file(t / "overlapping.zip", overlapping);
    // Tests the archive without writing out its 64 MiB. Exit code 1 would be a mere warning; from
    // 2 on, Info-ZIP reports an error.
    const ProcessResult r = run_process({"unzip", "-qq", "-t", t / "overlapping.zip"});
    EXPECT_GE(r.exit_code(), 2) << "Info-ZIP's unzip: " << r.out << r.err;
}

// One zip64 value is changed per archive while the end record keeps the true ones: 2 entries, and
// a directory at offset 64 after two local entries of 30 + 1 + 1 bytes. A reader that used one
// record and one that used the other would see different directories, so a disagreement is
// refused.
TEST(ZipDirectory, Zip64EndRecordsOnlyWhereTheyAgreeWithTheEndRecord) {
    const std::vector<MadeEntry> entries = {stored("a", "x"), stored("b", "y")};
    const std::string disagree = "the zip64 end record disagrees with the end record";
    MadeArchive count, size, offset, all_ones;
    count.zip64 = size.zip64 = offset.zip64 = all_ones.zip64 = true;
    count.zip64_entries = 1;
    size.zip64_directory_size = 5;
    offset.zip64_directory_offset = 0;
    // Here the end record changes and not the zip64 one. All ones defers to the zip64 record and
    // so does not count as a disagreement.
    all_ones.directory_offset = 0xffffffff;
    EXPECT_EQ(plain_refusal(make_archive(entries, count)), disagree) << "another count";
    EXPECT_EQ(plain_refusal(make_archive(entries, size)), disagree) << "another directory size";
    EXPECT_EQ(plain_refusal(make_archive(entries, offset)), disagree) << "another directory offset";
    ZipLayout layout;
    EXPECT_EQ(plain_refusal(make_archive(entries, all_ones), nullptr, &layout), "") << "all ones";
    // The two flags differ: the first says that zip64 records are there, the second that some
    // value can be had from zip64 data alone.
    EXPECT_TRUE(layout.zip64);
    EXPECT_TRUE(layout.zip64_values) << "busybox's unzip would read the end record's all-ones offset";
}

// These zips are all accepted; zip64_values is information about them and no verdict. It depends
// on which header a value is needed from, so the same all-ones sizes count in one row and not in
// another.
TEST(ZipDirectory, SaysWhereOnlyTheZip64RecordsHoldAValue) {
    MadeEntry offset = stored("a", "x");
    offset.central_offset = 0xffffffff;
    // The one entry starts at the beginning of the zip, so its true offset is 0.
    offset.central_extra = zip64_extra({0});
    MadeEntry local_sizes = stored("a", "x");
    local_sizes.local_size = local_sizes.local_compressed = 0xffffffff;
    // Size and compressed size of the one stored byte.
    local_sizes.local_extra = zip64_extra({1, 1});
    MadeEntry central_sizes = stored("a", "x");
    central_sizes.central_size = central_sizes.central_compressed = 0xffffffff;
    central_sizes.central_extra = zip64_extra({1, 1});
    // The descriptor flag makes the difference to central_sizes: the local header now holds zeros
    // instead of the real sizes, which leaves the directory's zip64 field as the place to find
    // them.
    MadeEntry streamed = central_sizes;  // busybox's unzip then takes the directory's sizes
    streamed.flags = 8;
    streamed.descriptor = "sig";
    const struct {
        const char* what;
        MadeEntry entry;
        bool zip64_values;
    } cases[] = {
        {"nothing all ones", stored("a", "x"), false},
        {"the local header's offset", offset, true},
        {"the local header's sizes", local_sizes, true},
        {"the directory's sizes, which busybox's unzip does not take", central_sizes, false},
        {"the directory's sizes, with a data descriptor", streamed, true},
    };
    for (const auto& c : cases) {
        // A new layout for the row, so that a flag set by an earlier zip cannot carry over.
        ZipLayout layout;
        ASSERT_EQ(plain_refusal(make_archive({c.entry}), nullptr, &layout), "") << c.what;
        EXPECT_EQ(layout.zip64_values, c.zip64_values) << c.what;
    }
}

// Reading keys starts from a listing the payload rules have accepted. A payload without a key file
// is no failure: the answer is true with an empty list, and why is not looked at.
TEST(ZipDirectory, ThePayloadsKeyFileIsReadFromTheFileToItsSizeAndCrc) {
    const std::string keyed = seed("installer-keyed");
    const struct {
        const char* what;
        std::string file;
        bool read;
        std::vector<std::string> ids;
    } cases[] = {
        {"two keys", keyed, true, {"28C6AA95314A48D9", "715DC6A5BA631FE0"}},
        {"no key file", seed("installer"), true, {}},
        // A byte of the stored key file's first comment changed, its
        // records left alone: the keys still read, the CRC-32 does not.
        {"a damaged key file", [&] {
             std::string damaged = keyed;
             // The key file is stored, so its text can be found in the raw bytes. Flipping 0x20
             // changes the case of the "m": one byte differs, the length stays, and no header is
             // touched.
             damaged[damaged.find("minisign public key")] ^= 0x20;
             return damaged;
         }(),
         false, {}},
    };
    for (const auto& c : cases) {
        std::vector<ZipEntry> entries;
        // The damaged file passes here too, because listing the directory compares the recorded
        // CRC-32 values and does not compute one from the data. The damage comes to light when the
        // entry itself is read.
        ASSERT_TRUE(read_directory(c.file, entries)) << c.what;
        ASSERT_TRUE(payload_entries_acceptable(entries)) << c.what;
        std::vector<AgentKey> keys;
        std::string why;
        EXPECT_EQ(read_payload_keys(memory_reader(c.file), entries, keys, &why), c.read) << c.what << ": " << why;
        // The ids are compared in the order the keys were read. For the damaged file the list must
        // be empty, although its key records are whole: nothing is handed out from an entry whose
        // CRC-32 fails.
        std::vector<std::string> ids;
        for (const AgentKey& k : keys)
            ids.push_back(key_id_text(k.id));
        EXPECT_EQ(ids, c.ids) << c.what;
        if (!c.read) {
            EXPECT_EQ(why, "an entry's CRC-32 does not match the directory's: installAgentKey.pub") << c.what;
        }
    }
}
