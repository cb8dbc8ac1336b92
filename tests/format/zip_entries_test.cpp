/*
 * Builds small lists of ZipEntry values in memory and checks what zip_entries_acceptable says
 * about them, with no archive read. The helpers make entries that differ from an acceptable one in
 * a chosen field, and refusal() turns the verdict and its reason into one string, empty on
 * acceptance. A single table then pairs entry lists with the exact text expected, so a new rule or
 * wording is covered by adding or editing rows.
 */
#include "format/zip_entries.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The defaults pass the checks for a plain name, so a row spells out only what it is testing.
ZipEntry entry(const std::string& name, uint8_t host = ZIP_HOST_UNIX, uint16_t flags = 0) {
    ZipEntry e;
    e.name = name;
    e.host = host;
    e.flags = flags;
    // name must not be empty, since back() on an empty string is undefined. A trailing slash picks
    // the type: "d/" becomes S_IFDIR | 0644 and "d" becomes S_IFREG | 0644, both with the owner's
    // read bit set.
    e.mode = (name.back() == '/' ? S_IFDIR : S_IFREG) | 0644;
    // Any method but 0 (stored) lets the sizes below differ, 10 against 5, without being refused
    // for it.
    e.method = 8;
    e.size = 10;
    e.compressed_size = 5;
    return e;
}

// A file entry from host whose upper external bits are mode.
ZipEntry moded(const std::string& name, uint8_t host, uint32_t mode) {
    ZipEntry e = entry(name, host);
    // Replaces the type bits too, so a mode such as 0200 arrives with no file type at all.
    e.mode = mode;
    return e;
}

// levels components of width bytes each, joined by "/".
std::string path_of(size_t levels, size_t width, char c = 'd') {
    std::string path;
    // The separator goes before each component but the first, so path_of(3, 2) is "dd/dd/dd" and
    // the length is levels * (width + 1) - 1.
    for (size_t i = 0; i < levels; ++i)
        path += (i ? "/" : "") + std::string(width, c);
    return path;
}

std::string refusal(const std::vector<ZipEntry>& entries) {
    // Stays in place if a refusal sets no reason, and then matches no row's expected text instead
    // of passing for acceptance.
    std::string why = "(none given)";
    return zip_entries_acceptable(entries, &why) ? "" : why;
}

}  // namespace

// A refused row breaks one rule only, so the exact message shows which rule caught it. The
// accepted rows sit right beside the limits, and "d/e/g" without "d/e/" shows that parent
// directories need not be listed.
TEST(ZipEntries, EachRuleAloneRefuses) {
    ZipEntry short_stored = entry("s");
    // Sizes stay at 10 and 5 from entry(), which a stored entry may not have.
    short_stored.method = 0;
    // With the 256 levels named in the message below, this is 257 one-byte components, 513 bytes
    // in all, far from the length limit.
    const std::string deep = path_of(MAX_NAME_LEVELS + 1, 1);
    // Twelve components of 250 bytes with their slashes take 12 * 251 = 3012 bytes, and the rest
    // is filled with 'f': 60 of them for a limit of 3072. The components stay under 255 bytes and
    // the depth is only 13, so length alone decides.
    const std::string longest = path_of(12, 250) + "/" + std::string(MAX_NAME_BYTES - 12 * 251, 'f');
    const std::string long_name = longest + "f";
    const std::string version = "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: ";
    const std::string not_unix = "an entry's name has bytes above 0x7f but was not made on Unix: ";
    const std::string not_utf8 = "an entry's name is flagged as UTF-8 but is not: ";
    // A trailing slash does not make a name different: "d/" followed by "d" is refused, and the
    // message names the later entry.
    const std::string same_name = "two entries have the same name: ";
    const std::string under_file = "an entry lies under an entry that is not a directory: ";
    // Only the owner's bit counts: 0400 passes and 0044 does not. A directory, or an entry from
    // host 0, is taken without any permission bits.
    const std::string unreadable = "an entry's mode gives its owner no read permission: ";
    const struct {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string says;  // "" when taken
        // Shown only when a row fails; it plays no part in the comparison.
        const char* why = "";
    } cases[] = {
        {"files and directories", {entry("bundle.zip"), entry("d/"), entry("d/f"), entry("d/e/g")}, "",
         "names unzip keeps as they stand"},
        {"';' then not only digits, or not last", {entry("a;x"), entry("b;1/c"), entry("semi;1colon")}, "",
         "only a last ';digits' is taken off"},
        {"UTF-8 made on Unix, not flagged", {entry("caf\xc3\xa9")}, "", "Info-ZIP keeps a Unix name's bytes"},
        {"not UTF-8, made on Unix, not flagged", {entry("caf\xe9")}, "", "the same"},
        {"UTF-8 made on Unix, flagged", {entry("caf\xc3\xa9", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)}, "", "the same"},
        {"ASCII from anywhere", {entry("plain", 0), entry("plain2", 11, ZIP_FLAG_UTF8)}, "",
         "plain names need no host"},
        {"as deep as names may go", {entry(path_of(MAX_NAME_LEVELS, 2))}, "", "the depth bound itself"},
        {"a directory as deep", {entry(path_of(MAX_NAME_LEVELS, 2) + "/")}, "", "the same"},
        {"as long as names may be", {entry(longest)}, "", "the length bound itself"},
        // Modes unzip does not apply, or applies readable.
        {"another system's mode, a directory's, the owner's read bit alone",
         {moded("dos", 0, S_IFREG), moded("d/", ZIP_HOST_UNIX, S_IFDIR), moded("r", ZIP_HOST_UNIX, S_IFREG | 0400)},
         "", "files the agent, as their owner, can read"},
        {"a version ending", {entry("bundle.zip;1")}, version + "bundle.zip;1", "Info-ZIP unpacks it as bundle.zip"},
        {"a bare semicolon ending", {entry("d/x;")}, version + "d/x;", "the same, no digits at all"},
        {"a directory's version ending", {entry("x;12/")}, version + "x;12/", "the same, for a directory"},
        {"a high byte from MS-DOS", {entry("caf\x82", 0)}, not_unix + "caf\x82",
         "Info-ZIP recodes it from the OEM code page"},
        {"UTF-8 from MS-DOS, flagged", {entry("caf\xc3\xa9", 0, ZIP_FLAG_UTF8)}, not_unix + "caf\xc3\xa9", "the same"},
        {"a high byte from OS/2", {entry("caf\xc3\xa9", 6)}, not_unix + "caf\xc3\xa9", "the same"},
        {"flagged UTF-8 but not", {entry("caf\xe9", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)}, not_utf8 + "caf\xe9",
         "the unzips read a flagged name their own ways"},
        {"flagged UTF-8 but overlong", {entry("x\xc0\xaf", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)}, not_utf8 + "x\xc0\xaf",
         "an overlong '/' is no UTF-8"},
        {"flagged UTF-8 but an encoded surrogate", {entry("x\xed\xa0\x80", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)},
         not_utf8 + "x\xed\xa0\x80", "a surrogate is no character of its own"},
        {"flagged UTF-8 but past U+10FFFF", {entry("x\xf4\x90\x80\x80", ZIP_HOST_UNIX, ZIP_FLAG_UTF8)},
         not_utf8 + "x\xf4\x90\x80\x80", "past the last code point"},
        {"one level too deep", {entry(deep)}, "an entry's name is deeper than 256 levels: " + deep,
         "a tree that could not be removed again"},
        {"a directory one level too deep", {entry(deep + "/")}, "an entry's name is deeper than 256 levels: " + deep + "/",
         "the same"},
        {"one byte too long", {entry(long_name)}, "an entry's name is longer than 3072 bytes: " + long_name, "the same"},
        {"a component one byte too long", {entry("d/" + std::string(256, 'c'))},
         "an entry's name has a component longer than 255 bytes: d/" + std::string(256, 'c'),
         "unzip fails past it after unpacking part of the tree"},
        {"two of one name", {entry("bundle.zip"), entry("a"), entry("bundle.zip")}, same_name + "bundle.zip",
         "unzip keeps the first, or asks"},
        {"a directory and a file of one name", {entry("d/"), entry("d")}, same_name + "d", "the same path"},
        {"a file and a directory of one name", {entry("d"), entry("d/")}, same_name + "d/", "the same"},
        {"an entry under a file", {entry("bundle.zip"), entry("bundle.zip/x")}, under_file + "bundle.zip/x",
         "unzip cannot make it, or writes through a link"},
        {"an entry deep under a file, listed first", {entry("f/x/y"), entry("f")}, under_file + "f/x/y",
         "whatever the order"},
        {"an entry under a file below a directory", {entry("d/"), entry("d/f"), entry("d/f/x")},
         under_file + "d/f/x", "the file need not be at the top"},
        {"a stored entry whose sizes differ", {short_stored}, "a stored entry's two sizes differ: s",
         "the two unzips read different lengths"},
        {"a file only its group and others may read", {moded("f", ZIP_HOST_UNIX, S_IFREG | 0044)}, unreadable + "f",
         "unpacked so, the agent cannot read it"},
        {"a file of type regular without permissions", {moded("f", ZIP_HOST_UNIX, S_IFREG)}, unreadable + "f",
         "the same"},
        {"permission bits without a type", {moded("f", ZIP_HOST_UNIX, 0200)}, unreadable + "f", "the same"},
        {"no mode at all", {moded("f", ZIP_HOST_UNIX, 0)}, unreadable + "f", "both unzips make it 0000"},
    };
    // EXPECT_EQ lets the remaining rows run after a failure, and comparing whole messages also
    // fails a row that is refused for the wrong reason.
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.entries), c.says) << c.what << " (" << c.why << ")";
}
