// The rules an installer file's payload and its agent zip must keep for the
// installer to take them, on the entries the reader lists: one table per
// rule set, each row the rule it guards. (Whole files that break them: the
// bad installer files of tests/support/bad_installer_files.)
#include "format/payload_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/installer.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace {

// Takes e by value and hands back the changed copy, so that a shared entry such as agent can be
// given another type in one row and stay as it was for the others. The upper bits of mode carry
// the Unix file type, S_IFLNK for a link.
ZipEntry typed(ZipEntry e, uint32_t mode, uint8_t host = ZIP_HOST_UNIX) {
    e.mode = mode;
    e.host = host;
    return e;
}

// The entries of a whole payload (a bundle and a deflated URL file), then
// more.
std::vector<ZipEntry> payload_with(const std::vector<ZipEntry>& more) {
    // Entry 0 is bundle.zip and entry 1 the URL file, so what a row adds starts at index 2. The
    // third argument is the compression method, 8 for deflate; left out, the entry counts as
    // stored. Rows about a payload without its bundle build their list by hand, since this helper
    // would put a good one back.
    std::vector<ZipEntry> entries = {listed_entry("bundle.zip", 10), listed_entry("installAgentURL.txt", 40, 8)};
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

}  // namespace

// A refused row breaks one rule and leaves the rest of the listing acceptable, so that the reason
// can come from that rule alone. Rows with an empty says stand on the near side of a rule: dots
// inside a component, or a deflated agent zip of exactly the largest size.
TEST(PayloadEntries, EachRuleAloneRefusesThePayloadAndSaysWhich) {
    const ZipEntry agent = listed_entry("InstallAgent.zip", 5);
    ZipEntry short_stored = agent;
    // The size stays 5 while the compressed size becomes 4. A stored entry's bytes are kept as
    // they are, so its two sizes must be equal; in a deflated entry the same numbers would be
    // ordinary.
    short_stored.compressed_size = 4;
    // The entry's name follows this prefix in full, as it was listed. The row with a NUL byte
    // therefore builds both its name and its expected text with an explicit length of 3: from a
    // plain literal, std::string would stop at the NUL and hold just "x".
    const std::string not_plain = "an entry's name is not plain: ";
    // The name that follows is the second match in listing order: InstallAgent_a.zip and then
    // InstallAgent.zip gives InstallAgent.zip. A directory counts as a match too, even one known
    // just from the path of an entry below it, as with InstallAgent_a.zip/install.
    const std::string two_agents = "the payload holds more than one agent zip: ";
    const struct {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string says;   // "" when taken
        std::string taken;  // the agent zip taken from it, when taken
        const char* why = "";  // what the row guards
    } cases[] = {
        {"a bundle and a URL file", payload_with({}), "", "", "the least a payload holds"},
        {"an absolute name", payload_with({listed_entry("/etc/bundle.zip", 1)}), not_plain + "/etc/bundle.zip", "",
         "unzip would write outside the workspace"},
        {"a .. component", payload_with({listed_entry("a/../../x", 1)}), not_plain + "a/../../x", "", "the same"},
        {"a .. name", payload_with({listed_entry("../x", 1)}), not_plain + "../x", "", "the same"},
        {"a .. last component", payload_with({listed_entry("a/..", 1)}), not_plain + "a/..", "", "the same"},
        {"a backslash", payload_with({listed_entry("a\\b", 1)}), not_plain + "a\\b", "",
         "unzip makes it a separator: another path than the check's"},
        {"an empty name", payload_with({listed_entry("", 1)}), not_plain, "", "nothing unzip could write"},
        {"a NUL byte in a name", payload_with({listed_entry(std::string("x\0y", 3), 1)}),
         not_plain + std::string("x\0y", 3), "", "unzip writes the name up to the NUL"},
        {"an empty component", payload_with({listed_entry("a//b", 1)}), not_plain + "a//b", "",
         "unzip writes a/b, which the check does not look for"},
        {"an empty component before a directory's slash", payload_with({listed_entry("a//", 0)}), not_plain + "a//",
         "", "the same, for a directory"},
        {"a . component", payload_with({listed_entry("a/./b", 1)}), not_plain + "a/./b", "", "the same, as a/b"},
        {"a . name", payload_with({listed_entry(".", 1)}), not_plain + ".", "", "the workspace itself"},
        {"a control character", payload_with({listed_entry("a\x01" "b", 1)}), not_plain + "a\x01" "b", "",
         "a name a terminal or a shell script reads otherwise"},
        {"a line feed", payload_with({listed_entry("a\nb", 1)}), not_plain + "a\nb", "", "the same"},
        {"the last control character, 0x1f", payload_with({listed_entry("a\x1f", 1)}), not_plain + "a\x1f", "",
         "the bound of the control range"},
        {"a DEL", payload_with({listed_entry("a\x7f", 1)}), not_plain + "a\x7f", "", "the control character past it"},
        {"dots inside a name", {listed_entry("bundle.zip", 1), listed_entry("a..b/c..", 1)}, "", "",
         "only whole components of dots are refused"},
        {"a directory's trailing slash, a leading dot, a space and bytes above 0x7f",
         {listed_entry("bundle.zip", 1), listed_entry("d/", 0), listed_entry("d/.x", 1), listed_entry("a b~\x80", 1)},
         "", "", "plain names the rules must let through"},
        {"a symbolic link", payload_with({typed(agent, S_IFLNK | 0777)}), "an entry is a symbolic link: InstallAgent.zip",
         "", "unzip would make a link the installer then reads through"},
        {"a stored entry whose two sizes differ", payload_with({short_stored}),
         "a stored entry's two sizes differ: InstallAgent.zip", "", "the two unzips read different lengths"},
        {"no bundle.zip", {listed_entry("installAgentURL.txt", 40, 8)}, "bundle.zip is missing", "",
         "an agent would run with nothing to install"},
        {"bundle.zip below a directory only", {listed_entry("sub/bundle.zip", 1)}, "bundle.zip is missing", "",
         "the bundle is looked for at the top"},
        {"no agent zip", payload_with({}), "", "", "the agent is then downloaded"},
        {"the fixed agent zip name", payload_with({agent}), "", "InstallAgent.zip", "the agent carried in the payload"},
        {"a matching agent zip name", payload_with({listed_entry("InstallAgent_x.zip", 5)}), "", "InstallAgent_x.zip",
         "the other name an agent zip may have"},
        {"an agent zip below the top level, which is not looked at",
         payload_with({listed_entry("d/InstallAgent_x.zip", 5)}), "", "", "only the top level is looked at"},
        {"the largest deflated agent zip", payload_with({listed_entry("InstallAgent.zip", MAX_DEFLATED_AGENT_BYTES, 8)}),
         "", "InstallAgent.zip", "the bound itself is taken"},
        {"two matching names", payload_with({listed_entry("InstallAgent_a.zip", 5), listed_entry("InstallAgent_b.zip", 5)}),
         two_agents + "InstallAgent_b.zip", "", "the installer takes whichever readdir lists first"},
        {"the fixed name and a matching one",
         payload_with({listed_entry("InstallAgent_a.zip", 5), listed_entry("InstallAgent.zip", 5)}),
         two_agents + "InstallAgent.zip", "", "the same"},
        {"a directory named like one beside one",
         payload_with({listed_entry("InstallAgent_a.zip/", 0), listed_entry("InstallAgent_b.zip", 5)}),
         two_agents + "InstallAgent_b.zip", "", "the same, a directory counted"},
        {"a directory on the way named like one beside one",
         payload_with({listed_entry("InstallAgent_a.zip/install", 5), listed_entry("InstallAgent_b.zip", 5)}),
         two_agents + "InstallAgent_b.zip", "", "the same, a directory on the way counted"},
        {"a directory named like one", payload_with({listed_entry("InstallAgent_a.zip/", 0)}),
         "the payload's agent zip is not a file: InstallAgent_a.zip", "", "unzip cannot be handed a directory"},
        {"a directory on the way named like one", payload_with({listed_entry("InstallAgent.zip/install", 5)}),
         "the payload's agent zip is not a file: InstallAgent.zip", "", "the same"},
        {"a deflated agent zip past the bound",
         payload_with({listed_entry("InstallAgent.zip", MAX_DEFLATED_AGENT_BYTES + 1, 8)}),
         "the payload's agent zip is deflated and larger than 64 MiB: InstallAgent.zip", "",
         "examine-installer inflates it in memory"},
    };
    for (const auto& c : cases) {
        std::string why;
        // One comparison covers both the verdict and the reason. The call in the condition has run
        // before why is read, so the reason is filled in by then; a listing that is taken gives ""
        // whatever why holds.
        EXPECT_EQ(payload_entries_acceptable(c.entries, &why) ? "" : why, c.says) << c.what << " (" << c.why << ")";
        if (!c.says.empty())
            continue;
        // Asked once the listing has been accepted, when at most one top-level name can match. A
        // negative index means that the payload carries no agent zip; the sign is tested before
        // the cast, which would turn it into a huge index. For payload_with({agent}) the index is
        // 2.
        const long index = payload_agent_index(c.entries);
        EXPECT_EQ(index < 0 ? "" : c.entries[static_cast<size_t>(index)].name, c.taken) << c.what;
    }
}

// The agent's listing is judged against the payload's, because the agent is unpacked beside the
// payload's files. A collision can come from either side: an agent entry that meets the fixed
// payload, or an ordinary agent entry that meets a name added to the payload for that row.
TEST(AgentEntries, EachRuleAloneRefuses) {
    // The agent zip is itself an entry of the payload here, which is why an agent holding an entry
    // of that name collides as well.
    const std::vector<ZipEntry> payload = {listed_entry("bundle.zip", 10), listed_entry("installAgentURL.txt", 40, 8),
                                           listed_entry("InstallAgent.zip", 99)};
    // On its own this is enough for an agent to be taken. Rows about the other rules include it,
    // so that the lack of an install is not what refuses them.
    const ZipEntry install = listed_entry("install", 30, 8);
    // MS-DOS: no mode at all, and unzip applies none.
    const ZipEntry install_untyped = typed(listed_entry("install", 8), 0, 0);
    // The agent's entry is quoted as it is listed, with its trailing slash: "bundle.zip/" stays so
    // in the reason, although it collides with the payload's bundle.zip.
    const std::string collides = "an entry of the agent zip is, or lies below, a name of the payload: ";
    // This reason quotes no entry. A directory or a link called install gets the same answer as an
    // agent without one, since neither is a regular file.
    const std::string no_install = "the agent zip holds no regular file install at its top level";
    const struct {
        const char* what;
        std::vector<ZipEntry> agent;
        // Added to the fixed payload for this row. With d/f there, d is a directory of the
        // payload, so the agent's d and d/g both collide; with e/f there, the agent's d/x does
        // not.
        std::vector<ZipEntry> payload_extra;
        std::string says;  // "" when taken
        const char* why = "";  // what the row guards
    } cases[] = {
        {"an install and a link", {install, listed_entry("lib/", 0), typed(listed_entry("lib/libx.so", 8), S_IFLNK | 0777)},
         {}, "", "an agent may carry links"},
        {"an install without a file type (another host)", {install_untyped}, {}, "", "unzip makes it a regular file"},
        {"directories of its own beside the payload's", {install, listed_entry("d/x", 1)}, {listed_entry("e/f", 1)}, "",
         "only names of the payload collide"},
        {"no install", {listed_entry("run.sh", 30)}, {}, no_install, "nothing to start"},
        {"install below the top level only", {listed_entry("bin/install", 30)}, {}, no_install, "the same"},
        {"install a directory", {listed_entry("install/", 0), listed_entry("install/x", 1)}, {}, no_install,
         "sh cannot run a directory"},
        {"install a link", {typed(listed_entry("install", 8), S_IFLNK | 0777)}, {}, no_install,
         "the start script would be read through a link"},
        {"a bundle.zip of its own", {install, listed_entry("bundle.zip", 10)}, {}, collides + "bundle.zip",
         "its unzip -o would replace the bundle"},
        {"a URL file of its own", {install, listed_entry("installAgentURL.txt", 10)}, {}, collides + "installAgentURL.txt",
         "the same, for the URL file"},
        {"an entry named as the agent zip", {install, listed_entry("InstallAgent.zip", 10)}, {},
         collides + "InstallAgent.zip", "the zip being unpacked replaced"},
        {"an entry below the bundle", {install, listed_entry("bundle.zip/x", 1)}, {}, collides + "bundle.zip/x",
         "unzip would fail or replace the bundle with a directory"},
        {"a directory named as the bundle", {install, listed_entry("bundle.zip/", 0)}, {}, collides + "bundle.zip/",
         "the same"},
        {"an install beside the payload's own install", {install}, {listed_entry("install", 5)}, collides + "install",
         "which install runs would depend on the order"},
        {"an entry below a directory of the payload", {install, listed_entry("d/g", 1)}, {listed_entry("d/f", 1)},
         collides + "d/g", "the agent writes into the payload's tree"},
        {"an entry named as a directory of the payload", {install, listed_entry("d", 1)}, {listed_entry("d/f", 1)},
         collides + "d", "a file where the payload has a directory"},
        {"a name the name rules refuse", {install, listed_entry("x;1", 1)}, {},
         "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: x;1",
         "the name rules hold for the agent zip too"},
    };
    for (const auto& c : cases) {
        // A fresh copy for the row, so that a name added for one row cannot collide with the agent
        // of a later one.
        std::vector<ZipEntry> p = payload;
        p.insert(p.end(), c.payload_extra.begin(), c.payload_extra.end());
        std::string why;
        EXPECT_EQ(agent_entries_acceptable(c.agent, p, &why) ? "" : why, c.says) << c.what << " (" << c.why << ")";
    }
}

// The three files fail at different stages: the directory on its file type, the plain zip on the
// ELF header, and the installer program, an executable with no payload behind it, on the length of
// what follows its image.
TEST(InstallerPayload, SaysWhyAFileIsNotAnInstallerFile) {
    TempDir t;
    const std::string zip_only = t / "plain.zip";
    // The zip has the bundle a payload needs; it is refused because no executable comes before it.
    make_zip(zip_only, {{"bundle.zip", "b"}});
    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {t.path(), "the installer file is not a regular file"},
        {zip_only, "the file is not a 64-bit ELF executable whose section header table lies in it"},
        {bootstrap_exe(), "the payload is shorter than an end record"},
    };
    for (const auto& c : cases) {
        // Opening a directory read-only succeeds, so that the refusal comes from the reader's own
        // look at the file type and not from open.
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        std::vector<ZipEntry> entries;
        std::string why;
        // An expectation and not an assertion, here and below, so that a failing row still goes on
        // to close the descriptor opened above.
        EXPECT_FALSE(read_installer_payload(fd, entries, &why)) << c.path;
        EXPECT_EQ(why, c.says) << c.path;
        close(fd);
    }
}
