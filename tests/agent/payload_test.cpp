/*
 * Checks how the agent's URL file is read, which wait statuses count as a successful
 * self-extraction, and whether an unpacked tree matches the entries of a zip directory. The tree
 * tests describe the payload with listed_entry, lay files out with shell commands and then ask
 * payload_unpacked. Its third argument sets the strictness: with true nothing beside the payload
 * may lie there, with false other files are tolerated. Where file modes matter, the call runs
 * through holds_as_unprivileged_user, since root passes mode checks; the chown commands in turn
 * need the tests to start as root.
 */
#include "agent/payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/report_log.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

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
        // The list is shared by the tests, so messages left from an earlier call would fail the
        // emptiness check below.
        reported.clear();
        write_file(t / "installAgentURL.txt", c.content);
        EXPECT_EQ(read_agent_url(t / "installAgentURL.txt", record), c.url);
        EXPECT_TRUE(reported.empty());
    }
}

TEST(ReadAgentUrl, MissingFileIsSilent) {
    TempDir t;
    reported.clear();
    // A missing file gives the same answer as an empty one, "" with no message, so a caller cannot
    // tell the two apart.
    EXPECT_EQ(read_agent_url(t / "installAgentURL.txt", record), "");
    EXPECT_TRUE(reported.empty());
}

TEST(ReadAgentUrl, UnreadableFileIsReported) {
    TempDir t;
    const std::string path = t / "installAgentURL.txt";
    write_file(path, "https://h/a.zip");
    // Mode 0600 shuts out everyone but the owner, so the file exists and yet cannot be opened by
    // the user the predicate runs as.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        // Clearing, calling and comparing all happen inside the predicate, so its answer depends
        // on nothing recorded outside it.
        reported.clear();
        std::string url = read_agent_url(path, record);
        return url.empty() &&
               reported == std::vector<std::string>{"Failed to open install agent URL file"};
    }));
}

TEST(SelfExtract, StatusRules) {
    const struct {
        // A wait status, not an exit code: the exit code sits in the second byte, so exit 9 is 9
        // << 8 = 2304, while a bare SIGKILL in the low bits means death by that signal.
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

TEST(PayloadUnpacked, EveryEntryAsTheDirectorySaysAndNothingFollowed) {
    // A trailing slash marks a directory. bundle.zip is listed by size alone, whereas d/f also
    // carries the content "xy", so a swapped "yx" of equal size is noticed.
    const std::vector<ZipEntry> entries = {listed_entry("bundle.zip", 3), listed_entry("d/", 0),
                                           listed_entry("d/f", 2, 8, "xy"), listed_entry("e/", 0)};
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
        // With false, the additional file abc in the link case is no reason to refuse; the verdict
        // there rests on bundle.zip being a link.
        EXPECT_EQ(payload_unpacked(t.path(), entries, false), c.whole) << c.what;
    }
    // A directory that does not exist is a plain refusal.
    EXPECT_FALSE(payload_unpacked("/nonexistent", entries, false));
    // A payload without an entry for the directory on the way: a link there
    // is not followed either.
    TempDir t;
    // e/f has the right size and content, so following d would find a perfect match. The false
    // below can come only from refusing the link.
    sh("cd '" + t.path() + "' && printf abc > bundle.zip && mkdir e && printf xy > e/f && ln -s e d");
    EXPECT_FALSE(payload_unpacked(t.path(), {listed_entry("bundle.zip", 3), listed_entry("d/f", 2, 8, "xy")}, false))
        << "a link to a directory on the way";
}

TEST(PayloadUnpacked, TheWorkspaceHoldsNothingButThePayloadWithTheRightCrc) {
    // d/ has no entry of its own, yet the directory d is accepted because d/f lies below it.
    const std::vector<ZipEntry> entries = {listed_entry("bundle.zip", 3), listed_entry("d/f", 2, 8, "xy"),
                                           listed_entry("e/", 0), listed_entry("u.txt", 3, 8, "url")};
    // Each case starts from this complete tree and changes it, so the expected reason belongs to
    // that one change.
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
        // The setup runs before the chown. Mode 0 on e is accepted because the user then owns it;
        // the last test shows the same mode refused when root is the owner.
        sh("cd '" + t.path() + "' && " + c.setup);
        // As an ordinary user: the modes count.
        sh("chown -R 65534:65534 '" + t.path() + "'");
        // Verdict and reason are folded into one string: "" when accepted, otherwise the exact
        // message, which names the offending path relative to the unpack directory.
        EXPECT_TRUE(holds_as_unprivileged_user([&] {
            std::string why;
            return (payload_unpacked(t.path(), entries, true, &why) ? "" : why) == c.why;
        })) << c.what << ": expected \"" << c.why << "\"";
    }
}

TEST(PayloadUnpacked, BesideTheExecutableOtherFilesMayLieAndASearchOnlyDirectoryWillDo) {
    TempDir t;
    // Mode 111 lets d/f be reached by name but keeps d from being listed. That is enough here, as
    // no search for surplus files such as other is asked for.
    sh("cd '" + t.path() + "' && printf abc > bundle.zip && mkdir d && printf xy > d/f && "
       "printf x > other && chmod 111 d && chown -R 65534:65534 .");
    const std::vector<ZipEntry> entries = {listed_entry("bundle.zip", 3), listed_entry("d/f", 2, 8, "xy")};
    EXPECT_TRUE(holds_as_unprivileged_user([&] { return payload_unpacked(t.path(), entries, false); }));
}

TEST(PayloadUnpacked, EverySmallMemberIsCheckedWholeInTheWorkspaceAndBesideTheExecutable) {
    // Larger than one read (64 KiB), and no two reads of the same content.
    std::string large;
    // Numbers on lines of their own, "0\n1\n2\n" and so on, up to at least 200000 bytes. Three
    // reads of 65536 bytes cover 196608, so a fourth is needed.
    for (int i = 0; large.size() < 200000; ++i)
        large += std::to_string(i) + "\n";
    std::string first_read_other = large;
    // Offset 10 holds the digit 5, which becomes 4. The size stays the same and the later reads
    // are untouched, so a checksum that forgot the first read would miss it.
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
        // Content is checked alike in both modes; the flag must not change the verdict.
        for (const bool only_payload : {true, false}) {
            TempDir t;
            write_file(t / "bundle.zip", "abc");
            write_file(t / c.name, c.unpacked);
            // Size and checksum come from content while the disk holds unpacked. Both have the
            // same length, so the size cannot give a difference away.
            const std::vector<ZipEntry> entries = {listed_entry("bundle.zip", 3),
                                                   listed_entry(c.name, c.content.size(), 8, c.content)};
            EXPECT_EQ(payload_unpacked(t.path(), entries, only_payload), c.whole)
                << c.what << (only_payload ? ", in the workspace" : ", beside the executable");
        }
    }
}

TEST(PayloadUnpacked, DirectoriesOnTheWayNeedNoEntryOfTheirOwnButMustBeListable) {
    // No entry for a/, a/b/ or a/b/c/: unzip makes them on the way.
    const std::vector<ZipEntry> entries = {listed_entry("bundle.zip", 3), listed_entry("a/b/c/f", 2, 8, "xy"),
                                           listed_entry("e/", 0)};
    // The surplus items lie in a/b, a directory known only from the path of a/b/c/f, to show that
    // such directories are searched too. A directory is reported with a trailing slash.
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
        // The chown must come before the case's own command: otherwise it would hand e back to the
        // user, who could then open it despite mode 0.
        sh("cd '" + t.path() + "' && printf abc > bundle.zip && mkdir -p a/b/c e && printf xy > a/b/c/f && "
           "chown -R 65534:65534 . && " + c.after);
        // Even an empty e is refused when it cannot be listed, since nothing then shows that it
        // holds no surplus file.
        EXPECT_TRUE(holds_as_unprivileged_user([&] {
            std::string why;
            return (payload_unpacked(t.path(), entries, true, &why) ? "" : why) == c.why;
        })) << c.what << ": expected \"" << c.why << "\"";
    }
}
