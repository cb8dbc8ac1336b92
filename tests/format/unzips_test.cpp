// What Info-ZIP's and busybox's unzip do with hand-made zips, where the
// reader's rules count on it: should an unzip change its ways, a rule may
// have to change with it.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace {

MadeEntry entry(const std::string& name, const std::string& data) {
    MadeEntry e;
    e.name = name;
    e.data = data;
    return e;
}

// What unzip (Info-ZIP's "unzip" or "busybox unzip") leaves of zip in a
// fresh directory, as "name=content" lines, sorted; its standard input
// /dev/null as the installer gives it.
std::string unpacked(const std::string& unzip, const std::string& zip) {
    TempDir t;
    write_file(t / "a.zip", zip);
    ProcessResult r = run_process(
        {"sh", "-c",
         "mkdir out && cd out && " + unzip + " -qq ../a.zip < /dev/null > /dev/null 2>&1; "
         "find . -type f | sort | while read -r f; do printf '%s=%s\\n' \"${f#./}\" \"$(cat \"$f\")\"; done"},
        [&] {
            ProcessOptions o;
            o.cwd = t.path();
            return o;
        }());
    return r.out;
}

}  // namespace

TEST(Unzips, DoWhatTheReadersRulesCountOn) {
    MadeEntry versioned = entry("bundle.zip;1", "v");
    MadeEntry renamed = entry("a.txt", "a");
    renamed.central_extra = unicode_path_extra("a.txt", "b.txt");
    MadeEntry from_dos = entry("caf\xc3\xa9", "d");
    from_dos.made_by = 0x0014;
    from_dos.flags = 0x0800;
    MadeEntry needs_47 = entry("new", "n");
    needs_47.version_needed = 47;
    // Stored in the directory, deflated in the local header: its bytes are
    // a deflate stream of 100 "a", padded to 100 bytes.
    const std::string as = std::string(100, 'a');
    MadeEntry method = entry("m", as);
    method.packed = raw_deflate(as);
    method.packed->resize(as.size(), '\0');
    method.central_crc = crc_of(*method.packed);
    method.local_method = 8;
    MadeEntry central_crc = entry("c", "crc");
    central_crc.central_crc = 1;
    MadeArchive zip64_disagreeing;
    zip64_disagreeing.zip64 = true;
    zip64_disagreeing.zip64_entries = 5;
    const struct {
        const char* what;
        std::string zip;
        std::string info_zip;
        std::string busybox;
    } cases[] = {
        {"a ';1' ending", make_archive({versioned}), "bundle.zip=v\n", "bundle.zip;1=v\n"},
        {"a Unicode path field", make_archive({renamed}), "b.txt=a\n", "a.txt=a\n"},
        {"a name from MS-DOS flagged UTF-8", make_archive({from_dos}), "caf+\xae=d\n", "caf\xc3\xa9=d\n"},
        {"two entries of one name", make_archive({entry("x", "first"), entry("x", "second")}), "x=first\n",
         "x=first\n"},
        {"version 4.7 needed", make_archive({needs_47, entry("old", "o")}), "old=o\n", "new=n\nold=o\n"},
        {"the directory's CRC-32 other than the local header's", make_archive({central_crc}), "c=crc\n", "c=crc\n"},
        {"a method in the local header other than the directory's", make_archive({method}), "m=" + as + "\n",
         "m=" + as + "\n"},
        {"a zip64 end record that disagrees", make_archive({entry("a", "x")}, zip64_disagreeing), "a=x\n", "a=x\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unpacked("unzip", c.zip), c.info_zip) << c.what << ", Info-ZIP";
        EXPECT_EQ(unpacked("busybox unzip", c.zip), c.busybox) << c.what << ", busybox";
    }
}
