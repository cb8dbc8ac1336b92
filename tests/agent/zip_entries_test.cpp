/*
 * Checks the rules that a list of zip entries must meet before it is unpacked, on entries built in
 * memory without any zip file. entry makes one that breaks no rule by itself, moded and path_of
 * vary its mode and name, and refusal turns the verdict into a string, "" for a list that is
 * taken. The first test holds lists at the very edge of the rules, the second goes just past each
 * edge and compares the whole reason, so a list refused by another rule fails.
 */
#include "agent/zip_entries.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// name must not be empty, as its last character decides between a directory and a file. The sizes
// 10 and 5 differ, which is fine for the deflated method 8 but not for a stored entry.
ZipEntry entry(const std::string& name, uint8_t host = ZIP_HOST_UNIX, uint16_t flags = 0) {
    ZipEntry e;
    e.name = name;
    e.host = host;
    e.flags = flags;
    e.mode = (name.back() == '/' ? S_IFDIR : S_IFREG) | 0644;
    e.method = 8;
    e.size = 10;
    e.compressed_size = 5;
    return e;
}

// A file entry from host whose upper external bits are mode.
ZipEntry moded(const std::string& name, uint8_t host, uint32_t mode) {
    ZipEntry e = entry(name, host);
    e.mode = mode;
    return e;
}

// levels components of width bytes each, joined by "/".
std::string path_of(size_t levels, size_t width, char c = 'd') {
    std::string path;
    // The separator goes before each component but the first, so the path neither starts nor ends
    // with "/": three levels of width 2 give "dd/dd/dd", 8 bytes.
    for (size_t i = 0; i < levels; ++i)
        path += (i ? "/" : "") + std::string(width, c);
    return path;
}

std::string refusal(const std::vector<ZipEntry>& entries) {
    // Stands in for a reason that was never written, so that such a refusal does not read as
    // accepted.
    std::string why = "(none given)";
    return zip_entries_acceptable(entries, &why) ? "" : why;
}

}  // namespace

TEST(ZipEntries, NamesUnzipKeepsAsTheyStandAreTaken) {
    // "d/e/g" is taken though no entry lists "d/e": a parent may be missing, but must not be a
    // file. A "/" at the end adds no level. The longest name is twelve components of 250 bytes,
    // each with its "/", 3012 bytes in all, and a last one of 60, exactly 3072; each component
    // stays below the limit of 255.
    const std::vector<std::vector<ZipEntry>> cases = {
        {entry("bundle.zip"), entry("d/"), entry("d/f"), entry("d/e/g")},
        {entry("a;x"), entry("b;1/c"), entry("semi;1colon")},  // ";" then not only digits; not last
        {entry("caf\xc3\xa9")},                                 // made on Unix, not flagged
        {entry("caf\xe9")},                                     // made on Unix, not UTF-8, not flagged
        {entry("caf\xc3\xa9", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)},
        {entry("plain", 0), entry("plain2", 11, ZIP_FLAG_UTF8)},  // ASCII from anywhere
        {entry(path_of(MAX_NAME_LEVELS, 2))},
        {entry(path_of(MAX_NAME_LEVELS, 2) + "/")},
        {entry(path_of(12, 250) + "/" + std::string(MAX_NAME_BYTES - 12 * 251, 'f'))},
        // Modes unzip does not apply, or applies readable: another
        // system's, a directory's, the owner's read bit alone.
        {moded("dos", 0, S_IFREG), moded("d/", ZIP_HOST_UNIX, S_IFDIR), moded("r", ZIP_HOST_UNIX, S_IFREG | 0400)},
    };
    // The name is cut to 60 bytes because some of these paths run to thousands.
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c), "") << c.front().name.substr(0, 60);
}

TEST(ZipEntries, EachRuleAloneRefuses) {
    // Method 0 means stored, so the sizes 10 and 5 that entry sets now contradict each other.
    ZipEntry short_stored = entry("s");
    short_stored.method = 0;
    // 257 components of one byte make only 513 bytes, so the depth is exceeded and the length is
    // not.
    const std::string deep = path_of(MAX_NAME_LEVELS + 1, 1);
    // One byte more than the longest name taken above: 3012 + 61 = 3073. It has 13 levels, far
    // from the limit on depth.
    const std::string long_name = path_of(12, 250) + "/" + std::string(MAX_NAME_BYTES - 12 * 251 + 1, 'f');
    // For two entries of one name the reason gives the one listed later, in its own spelling, with
    // or without "/". For an entry under a file it gives the lower one, even when that is listed
    // first, and "f/x/y" is caught although "f/x" is not listed. The bytes flagged as UTF-8 have
    // the right shape but not a permitted value: c0 af is an overlong "/", ed a0 80 is U+D800 and
    // f4 90 80 80 is U+110000.
    const struct {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string why;
    } cases[] = {
        {"a version ending", {entry("bundle.zip;1")},
         "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: bundle.zip;1"},
        {"a bare semicolon ending", {entry("d/x;")},
         "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: d/x;"},
        {"a directory's version ending", {entry("x;12/")},
         "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: x;12/"},
        {"a high byte from MS-DOS", {entry("caf\x82", 0)},
         "an entry's name has bytes above 0x7f but was not made on Unix: caf\x82"},
        {"UTF-8 from MS-DOS, flagged", {entry("caf\xc3\xa9", 0, ZIP_FLAG_UTF8)},
         "an entry's name has bytes above 0x7f but was not made on Unix: caf\xc3\xa9"},
        {"a high byte from OS/2", {entry("caf\xc3\xa9", 6)},
         "an entry's name has bytes above 0x7f but was not made on Unix: caf\xc3\xa9"},
        {"flagged UTF-8 but not", {entry("caf\xe9", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)},
         "an entry's name is flagged as UTF-8 but is not: caf\xe9"},
        {"flagged UTF-8 but overlong", {entry("x\xc0\xaf", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)},
         "an entry's name is flagged as UTF-8 but is not: x\xc0\xaf"},
        {"flagged UTF-8 but an encoded surrogate", {entry("x\xed\xa0\x80", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)},
         "an entry's name is flagged as UTF-8 but is not: x\xed\xa0\x80"},
        {"flagged UTF-8 but past U+10FFFF", {entry("x\xf4\x90\x80\x80", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)},
         "an entry's name is flagged as UTF-8 but is not: x\xf4\x90\x80\x80"},
        {"one level too deep", {entry(deep)}, "an entry's name is deeper than 256 levels: " + deep},
        {"a directory one level too deep", {entry(deep + "/")},
         "an entry's name is deeper than 256 levels: " + deep + "/"},
        {"one byte too long", {entry(long_name)}, "an entry's name is longer than 3072 bytes: " + long_name},
        {"a component one byte too long", {entry("d/" + std::string(256, 'c'))},
         "an entry's name has a component longer than 255 bytes: d/" + std::string(256, 'c')},
        {"two of one name", {entry("bundle.zip"), entry("a"), entry("bundle.zip")},
         "two entries have the same name: bundle.zip"},
        {"a directory and a file of one name", {entry("d/"), entry("d")}, "two entries have the same name: d"},
        {"a file and a directory of one name", {entry("d"), entry("d/")}, "two entries have the same name: d/"},
        {"an entry under a file", {entry("bundle.zip"), entry("bundle.zip/x")},
         "an entry lies under an entry that is not a directory: bundle.zip/x"},
        {"an entry deep under a file, listed first", {entry("f/x/y"), entry("f")},
         "an entry lies under an entry that is not a directory: f/x/y"},
        {"an entry under a file below a directory", {entry("d/"), entry("d/f"), entry("d/f/x")},
         "an entry lies under an entry that is not a directory: d/f/x"},
        {"a stored entry whose sizes differ", {short_stored}, "a stored entry's two sizes differ: s"},
        {"a file only its group and others may read", {moded("f", ZIP_HOST_UNIX, S_IFREG | 0044)},
         "an entry's mode gives its owner no read permission: f"},
        {"a file of type regular without permissions", {moded("f", ZIP_HOST_UNIX, S_IFREG)},
         "an entry's mode gives its owner no read permission: f"},
        {"permission bits without a type", {moded("f", ZIP_HOST_UNIX, 0200)},
         "an entry's mode gives its owner no read permission: f"},
        {"no mode at all", {moded("f", ZIP_HOST_UNIX, 0)}, "an entry's mode gives its owner no read permission: f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.entries), c.why) << c.what;
}
