#include "agent/payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "support/installer.h"
#include "support/process.h"
#include "support/report_log.h"
#include "support/temp_dir.h"

TEST(ReadAgentUrl, FirstLineUntrimmed) {
    TempDir t;
    const struct {
        std::string content;
        std::string url;
    } cases[] = {
        {"https://h/InstallAgent_V2044k_Update_2_tux64.zip", "https://h/InstallAgent_V2044k_Update_2_tux64.zip"},
        {"https://h/a.zip\r\n", "https://h/a.zip\r"},
        {"https://h/first.zip\nhttps://h/second.zip\n", "https://h/first.zip"},
        {" \thttps://h/a.zip \n", " \thttps://h/a.zip "},
        {"", ""},
    };
    for (const auto& c : cases) {
        reported.clear();
        write_file(t / "installAgentURL.txt", c.content);
        EXPECT_EQ(read_agent_url(t / "installAgentURL.txt", record), c.url);
        EXPECT_TRUE(reported.empty());
    }
}

TEST(ReadAgentUrl, MissingFileIsSilent) {
    TempDir t;
    reported.clear();
    EXPECT_EQ(read_agent_url(t / "installAgentURL.txt", record), "");
    EXPECT_TRUE(reported.empty());
}

TEST(ReadAgentUrl, UnreadableFileIsReported) {
    TempDir t;
    const std::string path = t / "installAgentURL.txt";
    write_file(path, "https://h/a.zip");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        reported.clear();
        std::string url = read_agent_url(path, record);
        return url.empty() &&
               reported == std::vector<std::string>{"Failed to open install agent URL file"};
    }));
}

TEST(SelfExtract, StatusRules) {
    const struct {
        int status;
        bool ok;
    } cases[] = {
        {0, true},
        {1 << 8, true},     // unzip warnings only
        {2 << 8, false},    // archive errors
        {9 << 8, false},    // no zip archive found
        {50 << 8, false},   // disk full
        {127 << 8, false},  // unzip not found by the shell
        {SIGKILL, false},
        {-1, false},        // no shell at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(self_extract_succeeded(c.status), c.ok) << c.status;
}

namespace {

ZipEntry file_entry(const std::string& name, uint64_t size, uint16_t method = 0,
                    const std::string& content = "") {
    ZipEntry e;
    e.crc32 = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(content.data()),
                                          static_cast<uInt>(content.size())));
    e.name = name;
    e.host = ZIP_HOST_UNIX;
    e.mode = S_IFREG | 0644;
    e.method = method;
    e.compressed_size = method == 0 ? size : size / 2;
    e.size = size;
    return e;
}

}  // namespace

TEST(PayloadEntries, EachRuleAloneRefusesThePayload) {
    const std::vector<ZipEntry> good = {file_entry("bundle.zip", 10),
                                        file_entry("installAgentURL.txt", 40, 8)};
    ASSERT_TRUE(payload_entries_acceptable(good));
    ZipEntry link = file_entry("InstallAgent.zip", 5);
    link.mode = S_IFLNK | 0777;
    ZipEntry short_stored = file_entry("InstallAgent.zip", 5);
    short_stored.compressed_size = 4;
    const struct {
        const char* what;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"an absolute name", {file_entry("/etc/bundle.zip", 1)}},
        {"a .. component", {file_entry("a/../../x", 1)}},
        {"a .. name", {file_entry("../x", 1)}},
        {"a .. last component", {file_entry("a/..", 1)}},
        {"a backslash", {file_entry("a\\b", 1)}},
        {"an empty name", {file_entry("", 1)}},
        {"a NUL byte in a name", {file_entry(std::string("x\0y", 3), 1)}},
        {"an empty component", {file_entry("a//b", 1)}},
        {"an empty component before a directory's slash", {file_entry("a//", 0)}},
        {"a . component", {file_entry("a/./b", 1)}},
        {"a . name", {file_entry(".", 1)}},
        {"a control character", {file_entry("a\x01" "b", 1)}},
        {"a line feed", {file_entry("a\nb", 1)}},
        {"the last control character, 0x1f", {file_entry("a\x1f", 1)}},
        {"a DEL", {file_entry("a\x7f", 1)}},
        {"a symbolic link", {link}},
        {"a stored entry whose two sizes differ", {short_stored}},
    };
    for (const auto& c : cases) {
        std::vector<ZipEntry> entries = good;
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        EXPECT_FALSE(payload_entries_acceptable(entries)) << c.what;
    }
    EXPECT_FALSE(payload_entries_acceptable({file_entry("installAgentURL.txt", 40, 8)}))
        << "no bundle.zip";
    EXPECT_FALSE(payload_entries_acceptable({file_entry("sub/bundle.zip", 1)}))
        << "bundle.zip below a directory";
    EXPECT_TRUE(payload_entries_acceptable({file_entry("bundle.zip", 1), file_entry("a..b/c..", 1)}))
        << "dots inside a name are plain";
    EXPECT_TRUE(payload_entries_acceptable({file_entry("bundle.zip", 1), file_entry("d/", 0),
                                            file_entry("d/.x", 1), file_entry("a b~\x80", 1)}))
        << "a directory's trailing slash, a leading dot, a space and bytes above 0x7f are plain";
}

TEST(PayloadEntries, AtMostOneAgentZipAndThatAFile) {
    const std::vector<ZipEntry> good = {file_entry("bundle.zip", 10), file_entry("installAgentURL.txt", 40, 8)};
    ZipEntry large_deflated = file_entry("InstallAgent.zip", MAX_DEFLATED_AGENT_BYTES + 1, 8);
    ZipEntry largest_deflated = file_entry("InstallAgent.zip", MAX_DEFLATED_AGENT_BYTES, 8);
    const struct {
        const char* what;
        std::vector<ZipEntry> agents;
        std::string why;  // "" when taken
        std::string taken;
    } cases[] = {
        {"none", {}, "", ""},
        {"the fixed name", {file_entry("InstallAgent.zip", 5)}, "", "InstallAgent.zip"},
        {"a matching name", {file_entry("InstallAgent_x.zip", 5)}, "", "InstallAgent_x.zip"},
        {"one below the top level, which is not looked at", {file_entry("d/InstallAgent_x.zip", 5)}, "", ""},
        {"the largest deflated", {largest_deflated}, "", "InstallAgent.zip"},
        {"two matching names", {file_entry("InstallAgent_a.zip", 5), file_entry("InstallAgent_b.zip", 5)},
         "the payload holds more than one agent zip: InstallAgent_b.zip", ""},
        {"the fixed name and a matching one", {file_entry("InstallAgent_a.zip", 5), file_entry("InstallAgent.zip", 5)},
         "the payload holds more than one agent zip: InstallAgent.zip", ""},
        {"a directory named like one beside one",
         {file_entry("InstallAgent_a.zip/", 0), file_entry("InstallAgent_b.zip", 5)},
         "the payload holds more than one agent zip: InstallAgent_b.zip", ""},
        {"a directory on the way named like one beside one",
         {file_entry("InstallAgent_a.zip/install", 5), file_entry("InstallAgent_b.zip", 5)},
         "the payload holds more than one agent zip: InstallAgent_b.zip", ""},
        {"a directory named like one", {file_entry("InstallAgent_a.zip/", 0)},
         "the payload's agent zip is not a file: InstallAgent_a.zip", ""},
        {"a directory on the way named like one", {file_entry("InstallAgent.zip/install", 5)},
         "the payload's agent zip is not a file: InstallAgent.zip", ""},
        {"a deflated one past the bound", {large_deflated},
         "the payload's agent zip is deflated and larger than 64 MiB: InstallAgent.zip", ""},
    };
    for (const auto& c : cases) {
        std::vector<ZipEntry> entries = good;
        entries.insert(entries.end(), c.agents.begin(), c.agents.end());
        std::string why;
        EXPECT_EQ(payload_entries_acceptable(entries, &why) ? "" : why, c.why) << c.what;
        if (c.why.empty()) {
            const long index = payload_agent_index(entries);
            EXPECT_EQ(index < 0 ? "" : entries[static_cast<size_t>(index)].name, c.taken) << c.what;
        }
    }
}

TEST(AgentEntries, EachRuleAloneRefuses) {
    const std::vector<ZipEntry> payload = {file_entry("bundle.zip", 10), file_entry("installAgentURL.txt", 40, 8),
                                           file_entry("InstallAgent.zip", 99)};
    ZipEntry install_link = file_entry("install", 8);
    install_link.mode = S_IFLNK | 0777;
    ZipEntry other_link = file_entry("lib/libx.so", 8);
    other_link.mode = S_IFLNK | 0777;
    ZipEntry install_untyped = file_entry("install", 8);
    install_untyped.mode = 0;
    install_untyped.host = 0;  // MS-DOS: no mode at all, and unzip applies none
    const ZipEntry install = file_entry("install", 30, 8);
    const std::string collides = "an entry of the agent zip is, or lies below, a name of the payload: ";
    const struct {
        const char* what;
        std::vector<ZipEntry> agent;
        std::vector<ZipEntry> payload_extra;
        std::string why;  // "" when taken
    } cases[] = {
        {"an install and a link", {install, file_entry("lib/", 0), other_link}, {}, ""},
        {"an install without a file type (another host)", {install_untyped}, {}, ""},
        {"directories of its own beside the payload's", {install, file_entry("d/x", 1)}, {file_entry("e/f", 1)}, ""},
        {"no install", {file_entry("run.sh", 30)}, {}, "the agent zip holds no regular file install at its top level"},
        {"install below the top level only", {file_entry("bin/install", 30)}, {},
         "the agent zip holds no regular file install at its top level"},
        {"install a directory", {file_entry("install/", 0), file_entry("install/x", 1)}, {},
         "the agent zip holds no regular file install at its top level"},
        {"install a link", {install_link}, {}, "the agent zip holds no regular file install at its top level"},
        {"a bundle.zip of its own", {install, file_entry("bundle.zip", 10)}, {}, collides + "bundle.zip"},
        {"a URL file of its own", {install, file_entry("installAgentURL.txt", 10)}, {}, collides + "installAgentURL.txt"},
        {"an entry named as the agent zip", {install, file_entry("InstallAgent.zip", 10)}, {}, collides + "InstallAgent.zip"},
        {"an entry below the bundle", {install, file_entry("bundle.zip/x", 1)}, {}, collides + "bundle.zip/x"},
        {"a directory named as the bundle", {install, file_entry("bundle.zip/", 0)}, {}, collides + "bundle.zip/"},
        {"an install beside the payload's own install", {install}, {file_entry("install", 5)}, collides + "install"},
        {"an entry below a directory of the payload", {install, file_entry("d/g", 1)}, {file_entry("d/f", 1)},
         collides + "d/g"},
        {"an entry named as a directory of the payload", {install, file_entry("d", 1)}, {file_entry("d/f", 1)},
         collides + "d"},
        {"a name the name rules refuse", {install, file_entry("x;1", 1)}, {},
         "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: x;1"},
    };
    for (const auto& c : cases) {
        std::vector<ZipEntry> p = payload;
        p.insert(p.end(), c.payload_extra.begin(), c.payload_extra.end());
        std::string why;
        EXPECT_EQ(agent_entries_acceptable(c.agent, p, &why) ? "" : why, c.why) << c.what;
    }
}

TEST(PayloadUnpacked, EveryEntryAsTheDirectorySaysAndNothingFollowed) {
    const std::vector<ZipEntry> entries = {file_entry("bundle.zip", 3), file_entry("d/", 0),
                                           file_entry("d/f", 2, 8, "xy"), file_entry("e/", 0)};
    const struct {
        const char* what;
        const char* setup;  // run in the unpack directory
        bool whole;
    } cases[] = {
        {"all there", "printf abc > bundle.zip && mkdir d e && printf xy > d/f", true},
        {"a file missing", "printf abc > bundle.zip && mkdir d e", false},
        {"a file of another size", "printf abcd > bundle.zip && mkdir d e && printf xy > d/f", false},
        {"a small file of other content", "printf abc > bundle.zip && mkdir d e && printf yx > d/f", false},
        // The link's own size is that of the file too.
        {"a link to a file of that size",
         "printf abc > abc && ln -s abc bundle.zip && mkdir d e && printf xy > d/f", false},
        {"a directory for a file", "mkdir bundle.zip d e && printf xy > d/f", false},
        {"a file for a directory", "printf abc > bundle.zip && mkdir d && printf xy > d/f && printf x > e",
         false},
    };
    for (const auto& c : cases) {
        TempDir t;
        sh("cd '" + t.path() + "' && " + c.setup);
        EXPECT_EQ(payload_unpacked(t.path(), entries, false), c.whole) << c.what;
    }
    EXPECT_FALSE(payload_unpacked("/nonexistent", entries, false));
    // A payload without an entry for the directory on the way: a link there
    // is not followed either.
    TempDir t;
    sh("cd '" + t.path() + "' && printf abc > bundle.zip && mkdir e && printf xy > e/f && ln -s e d");
    EXPECT_FALSE(payload_unpacked(t.path(), {file_entry("bundle.zip", 3), file_entry("d/f", 2, 8, "xy")}, false))
        << "a link to a directory on the way";
}

TEST(PayloadEntries, SayWhichRuleFailed) {
    ZipEntry link = file_entry("InstallAgent.zip", 5);
    link.mode = S_IFLNK | 0777;
    ZipEntry short_stored = file_entry("InstallAgent.zip", 5);
    short_stored.compressed_size = 4;
    const struct {
        std::vector<ZipEntry> entries;
        std::string why;
    } cases[] = {
        {{file_entry("bundle.zip", 1), file_entry("a\\b", 1)}, "an entry's name is not plain: a\\b"},
        {{file_entry("bundle.zip", 1), file_entry("a//b", 1)}, "an entry's name is not plain: a//b"},
        {{file_entry("bundle.zip", 1), link}, "an entry is a symbolic link: InstallAgent.zip"},
        {{file_entry("bundle.zip", 1), short_stored}, "a stored entry's two sizes differ: InstallAgent.zip"},
        {{file_entry("installAgentURL.txt", 40, 8)}, "bundle.zip is missing"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(payload_entries_acceptable(c.entries, &why)) << c.why;
        EXPECT_EQ(why, c.why);
    }
}

TEST(InstallerPayload, SaysWhyAFileIsNotAnInstallerFile) {
    TempDir t;
    const std::string zip_only = t / "plain.zip";
    make_zip(zip_only, {{"bundle.zip", "b"}});
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {t.path(), "the installer file is not a regular file"},
        {zip_only, "the file is not a 64-bit ELF executable whose section header table lies in it"},
        {bootstrap_exe(), "the payload is shorter than an end record"},
    };
    for (const auto& c : cases) {
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        std::vector<ZipEntry> entries;
        std::string why;
        EXPECT_FALSE(read_installer_payload(fd, entries, &why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        close(fd);
    }
}

TEST(PayloadUnpacked, TheWorkspaceHoldsNothingButThePayloadWithTheRightCrc) {
    const std::vector<ZipEntry> entries = {file_entry("bundle.zip", 3), file_entry("d/f", 2, 8, "xy"),
                                           file_entry("e/", 0), file_entry("u.txt", 3, 8, "url")};
    const std::string whole = "printf abc > bundle.zip && mkdir d e && printf xy > d/f && printf url > u.txt";
    const struct {
        const char* what;
        std::string setup;  // run in the unpack directory
        std::string why;    // "" when accepted
    } cases[] = {
        {"all there", whole, ""},
        {"a read-only directory, and one that cannot be read or searched",
         whole + " && chmod 555 d && chmod 0 e", ""},
        {"another bundle of the same size (never read)", whole + " && printf xyz > bundle.zip", ""},
        {"a file the payload does not hold", whole + " && printf x > InstallAgent.zip",
         "something that is not in the payload was unpacked: InstallAgent.zip"},
        {"a file below a directory on the way", whole + " && printf x > d/g",
         "something that is not in the payload was unpacked: d/g"},
        {"a directory the payload does not hold", whole + " && mkdir e/x",
         "something that is not in the payload was unpacked: e/x/"},
        {"a link the payload does not hold", whole + " && ln -s bundle.zip b",
         "something that is not in the payload was unpacked: b"},
        {"a hidden file the payload does not hold", whole + " && printf x > d/.x",
         "something that is not in the payload was unpacked: d/.x"},
        {"a small member with another CRC-32", whole + " && printf yx > d/f",
         "an entry's CRC-32 does not match the directory's: d/f"},
    };
    for (const auto& c : cases) {
        TempDir t;
        sh("cd '" + t.path() + "' && " + c.setup);
        // As an ordinary user: the modes count.
        sh("chown -R 65534:65534 '" + t.path() + "'");
        EXPECT_TRUE(holds_as_unprivileged_user([&] {
            std::string why;
            return (payload_unpacked(t.path(), entries, true, &why) ? "" : why) == c.why;
        })) << c.what << ": expected \"" << c.why << "\"";
    }
}

TEST(PayloadUnpacked, BesideTheExecutableOtherFilesMayLieAndASearchOnlyDirectoryWillDo) {
    TempDir t;
    sh("cd '" + t.path() + "' && printf abc > bundle.zip && mkdir d && printf xy > d/f && "
       "printf x > other && chmod 111 d && chown -R 65534:65534 .");
    const std::vector<ZipEntry> entries = {file_entry("bundle.zip", 3), file_entry("d/f", 2, 8, "xy")};
    EXPECT_TRUE(holds_as_unprivileged_user([&] { return payload_unpacked(t.path(), entries, false); }));
}

TEST(PayloadUnpacked, EverySmallMemberIsCheckedWholeInTheWorkspaceAndBesideTheExecutable) {
    // Larger than one read (64 KiB), and no two reads of the same content.
    std::string large;
    for (int i = 0; large.size() < 200000; ++i)
        large += std::to_string(i) + "\n";
    std::string first_read_other = large;
    first_read_other[10] ^= 1;
    const struct {
        const char* what;
        std::string name;
        std::string content;   // as the directory's CRC-32 says
        std::string unpacked;  // what lies there, of the same size
        bool whole;
    } cases[] = {
        {"the agent zip", "InstallAgent.zip", "agent", "agent", true},
        {"the agent zip of other content", "InstallAgent.zip", "agent", "tnega", false},
        {"the URL file of other content", "installAgentURL.txt", "https://h/a.zip", "https://h/b.zip", false},
        {"a member of several reads", "InstallAgent.zip", large, large, true},
        {"a member of several reads, a byte of its first read other", "InstallAgent.zip", large,
         first_read_other, false},
    };
    for (const auto& c : cases) {
        for (const bool only_payload : {true, false}) {
            TempDir t;
            write_file(t / "bundle.zip", "abc");
            write_file(t / c.name, c.unpacked);
            const std::vector<ZipEntry> entries = {file_entry("bundle.zip", 3),
                                                   file_entry(c.name, c.content.size(), 8, c.content)};
            EXPECT_EQ(payload_unpacked(t.path(), entries, only_payload), c.whole)
                << c.what << (only_payload ? ", in the workspace" : ", beside the executable");
        }
    }
}

TEST(PayloadUnpacked, DirectoriesOnTheWayNeedNoEntryOfTheirOwnButMustBeListable) {
    // No entry for a/, a/b/ or a/b/c/: unzip makes them on the way.
    const std::vector<ZipEntry> entries = {file_entry("bundle.zip", 3), file_entry("a/b/c/f", 2, 8, "xy"),
                                           file_entry("e/", 0)};
    const struct {
        const char* what;
        std::string after;  // run as root in the unpack directory, once it is the user's
        std::string why;    // "" when accepted
    } cases[] = {
        {"only what unzip made", "true", ""},
        {"a file beside a directory on the way", "printf x > a/b/x",
         "something that is not in the payload was unpacked: a/b/x"},
        {"a directory beside one on the way", "mkdir a/b/y",
         "something that is not in the payload was unpacked: a/b/y/"},
        // Another owner's: making the tree writable cannot open it.
        {"an empty directory the user cannot list", "chown 0:0 e && chmod 0 e",
         "a directory cannot be listed: e/"},
    };
    for (const auto& c : cases) {
        TempDir t;
        sh("cd '" + t.path() + "' && printf abc > bundle.zip && mkdir -p a/b/c e && printf xy > a/b/c/f && "
           "chown -R 65534:65534 . && " + c.after);
        EXPECT_TRUE(holds_as_unprivileged_user([&] {
            std::string why;
            return (payload_unpacked(t.path(), entries, true, &why) ? "" : why) == c.why;
        })) << c.what << ": expected \"" << c.why << "\"";
    }
}
