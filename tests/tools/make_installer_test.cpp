// The installer-file builder, run as release engineers run it.
#include <gtest/gtest.h>

#include "support/installer.h"
#include "support/minisign.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// Runs make-installer as a child process on a bundle, an agent zip and a bootstrap executable,
// then judges the file it writes with unzip, with examine-installer and by comparing bytes. Each
// test gets its own temporary directory with fresh inputs from the fixture. The refusal tests are
// tables: each row adds arguments to a working command line and names a piece of the expected
// error, and the loop also checks that an earlier output survives or that nothing new appears.
// Rows that repeat an option already on the command line depend on the tool taking the last one
// given.
const std::string URL = "https://dl.example.invalid/V2044k/tux64/InstallAgent_V2044k_Update_2_tux64.zip";

// Holds the inputs of a build that succeeds, so that a test has to change only the one thing it is
// about.
class Builder : public ::testing::Test {
protected:
    TempDir t;
    std::string bundle = t / "bundle.zip";
    // The file name matters as well as the content: the tool refuses an agent zip called
    // agent.zip, and this name becomes the entry's name in the payload.
    std::string agent = t / "InstallAgent_V2044k_Update_2_tux64.zip";
    // The leaf name is relied on below: the checks for leftovers count directory entries that
    // begin with setup, so no other file in the temporary directory may begin that way.
    std::string out = t / "setup";

    void SetUp() override {
        make_bundle(bundle);
        make_test_agent_zip(agent);
    }

    // Runs the tool with the fixture's inputs and the caller's options after them. An empty output
    // stands for the out field. The environment is the test's own, so tests that care about
    // SOURCE_DATE_EPOCH build their command line themselves and pass options to run_process.
    ProcessResult build(std::vector<std::string> extra, const std::string& output = "") {
        std::vector<std::string> argv = {make_installer_tool(), "--bootstrap", bootstrap_exe(),
                                         "--bundle", bundle, "--output",
                                         output.empty() ? out : output};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }

    // Returns what the command printed. A failing command is reported with EXPECT, not ASSERT,
    // because GoogleTest's ASSERT macros return without a value and so cannot be used in a
    // function that returns a string. The caller carries on with whatever output there was.
    std::string shell_out(const std::string& command) {
        ProcessResult r = run_process({"sh", "-c", command});
        EXPECT_EQ(r.exit_code(), 0) << command << ": " << r.err;
        return r.out;
    }
};

}  // namespace

TEST_F(Builder, WritesTheExecutableThenAPayloadWithOffsetsFromTheFileStart) {
    ProcessResult r = build({"--agent-url", URL, "--agent", agent});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    // unzip -Z1 prints bare names in the order of the central directory, so this fixes the order
    // of the payload and not just its members.
    EXPECT_EQ(shell_out("unzip -Z1 '" + out + "'"),
              "bundle.zip\ninstallAgentURL.txt\nInstallAgent_V2044k_Update_2_tux64.zip\n");
    // A clean test, with no complaint about leading bytes, means every stored
    // offset counts from the start of the whole file.
    ProcessResult test = run_process({"unzip", "-t", out});
    EXPECT_EQ(test.exit_code(), 0) << test.out << test.err;
    EXPECT_EQ(test.out.find("extra bytes"), std::string::npos) << test.out;
    const std::string exe = read_file(bootstrap_exe());
    const std::string file = read_file(out);
    EXPECT_EQ(file.compare(0, exe.size(), exe), 0) << "the executable comes first, unchanged";
    // An end record without an archive comment is exactly 22 bytes, so finding its signature 22
    // bytes before the end shows both that the record comes last and that no comment follows it.
    EXPECT_EQ(file.compare(file.size() - 22, 4, "PK\x05\x06"), 0) << "ends with the end record";
    // The comparison is exact: the URL is stored without a line feed after it.
    EXPECT_EQ(shell_out("unzip -p '" + out + "' installAgentURL.txt"), URL);
    EXPECT_EQ(shell_out("unzip -p '" + out + "' bundle.zip"), read_file(bundle));
    // Stored rather than deflated, so the bundle's own bytes lie in the installer file unchanged.
    EXPECT_NE(shell_out("unzip -Zv '" + out + "' bundle.zip").find("compression method:                             none (stored)"),
              std::string::npos);
    EXPECT_EQ(shell_out("stat -c %a '" + out + "'"), "755\n");
}

TEST_F(Builder, IsReproducible) {
    ASSERT_EQ(build({"--agent-url", URL}).exit_code(), 0);
    // A second later: nothing of the build time may leak into the file.
    sh("sleep 1.1");
    ASSERT_EQ(build({"--agent-url", URL}, t / "again").exit_code(), 0);
    EXPECT_EQ(read_file(out), read_file(t / "again"));
    ProcessOptions epoch;
    epoch.env["SOURCE_DATE_EPOCH"] = "1700000000";
    // The output path has to stay the last argument: the build for the early date below replaces
    // it through argv.back().
    std::vector<std::string> argv = {make_installer_tool(), "--bootstrap", bootstrap_exe(),
                                     "--bundle", bundle, "--agent-url", URL, "--output",
                                     t / "dated"};
    ASSERT_EQ(run_process(argv, epoch).exit_code(), 0);
    EXPECT_NE(read_file(out), read_file(t / "dated")) << "entry times follow SOURCE_DATE_EPOCH";
    // 1700000000 seconds falls on 14 November 2023, which unzip's long listing prints as
    // 23-Nov-14.
    EXPECT_NE(shell_out("unzip -Zl '" + t / "dated" + "'").find("23-Nov-14"), std::string::npos);
    // Before the first time a zip entry can hold: entries dated 1980-01-01.
    epoch.env["SOURCE_DATE_EPOCH"] = "0";
    argv.back() = t / "early";
    ASSERT_EQ(run_process(argv, epoch).exit_code(), 0);
    EXPECT_NE(shell_out("unzip -Zv '" + t / "early" + "'").find("(DOS date/time):          1980 Jan 1 00:00:00"),
              std::string::npos);
}

TEST_F(Builder, WithoutBootstrapTakesTheExecutableBesideTheToolsRealPath) {
    // The tool is copied into release and called through a link in elsewhere. Neither directory
    // holds a bootstrap executable yet, so the first run has to fail, and the path in its message
    // tells which of the two was searched.
    sh("mkdir '" + t / "release" + "' '" + t / "elsewhere" + "'");
    sh("cp '" + make_installer_tool() + "' '" + t / "release" + "'");
    sh("ln -s '" + t / "release/make-installer" + "' '" + t / "elsewhere/make-installer" + "'");
    const std::vector<std::string> argv = {t / "elsewhere/make-installer", "--bundle", bundle,
                                           "--agent-url", URL, "--output", out};
    ProcessResult missing = run_process(argv);
    EXPECT_EQ(missing.exit_code(), 1);
    // The message names release, where the link leads, and not elsewhere, where the link lies.
    EXPECT_EQ(missing.err, "make-installer: no --bootstrap given and no bootstrap-installer beside "
                           "this tool: " + t / "release/bootstrap-installer" + "\n");
    EXPECT_FALSE(file_exists(out));
    // Both executables are needed: the tool also runs the examine-installer that lies beside the
    // bootstrap executable to check what it has built.
    sh("cp '" + bootstrap_exe() + "' '" + examine_exe() + "' '" + t / "release" + "'");
    ProcessResult r = run_process(argv);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    const std::string exe = read_file(bootstrap_exe());
    EXPECT_EQ(read_file(out).compare(0, exe.size(), exe), 0);
}

// Covers no line break, LF and CR LF, each giving the same stored URL. Only one break is taken
// off: a file that ends in a blank line is refused, as a row of the next test shows.
TEST_F(Builder, UrlFileLosesOneTrailingLineBreak) {
    for (const char* ending : {"", "\n", "\r\n"}) {
        write_file(t / "url.txt", URL + ending);
        ProcessResult r = build({"--agent-url-file", t / "url.txt"});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(shell_out("unzip -p '" + out + "' installAgentURL.txt"), URL);
    }
}

TEST_F(Builder, RefusesBadInputAndLeavesTheOutputAlone) {
    write_file(t / "not-a-zip", "plain text");
    write_file(t / "two-lines.txt", URL + "\n" + URL + "\n");
    write_file(t / "blank-line.txt", URL + "\n\n");
    write_file(t / "empty.txt", "");
    // A valid zip under a wrong name, and on the next line a file that is no zip under a right
    // name, so that the name check and the content check are each tried alone.
    sh("cp '" + agent + "' '" + t / "agent.zip" + "'");
    sh("cp '" + t / "not-a-zip" + "' '" + t / "InstallAgent.zip" + "'");
    // A name unzip would read as a pattern matching a valid zip beside it.
    sh("cp '" + bundle + "' '" + t / "app1.zip" + "'");
    // Read as a pattern, app[1].zip matches app1.zip, which is a good zip. A check that let unzip
    // expand the name would therefore test the wrong file and pass; the expected refusal proves
    // that the named file itself was read.
    sh("cp '" + t / "not-a-zip" + "' '" + t / "app[1].zip" + "'");
    sh("cp '" + agent + "' '" + t / "InstallAgent_1.zip" + "'");
    // The same trap for the agent zip: the pattern would match the valid InstallAgent_1.zip.
    sh("cp '" + t / "not-a-zip" + "' '" + t / "InstallAgent_[1].zip" + "'");
    // A finished installer file, used below as a bootstrap executable. It is still an ELF file,
    // but its payload follows the section header table, and a second payload must not be put
    // behind the first.
    ASSERT_EQ(build({"--agent-url", URL}, t / "installer-file").exit_code(), 0);
    // Each row holds arguments to add and a piece of the error they must produce. Where a row
    // repeats --bundle or --bootstrap, it replaces the good value that comes earlier on the
    // command line.
    const struct {
        std::vector<std::string> argv;
        std::string says;
    } cases[] = {
        {{"--bootstrap", t / "missing", "--agent-url", URL}, "bootstrap executable not found"},
        {{"--bundle", t / "missing.zip", "--agent-url", URL}, "bundle not found"},
        {{"--bundle", t / "not-a-zip", "--agent-url", URL}, "bundle is not a zip archive"},
        {{"--bundle", t / "app[1].zip", "--agent-url", URL}, "bundle is not a zip archive"},
        {{"--bootstrap", t / "not-a-zip", "--agent-url", URL}, "is not an x86-64 ELF file"},
        {{"--bootstrap", t / "installer-file", "--agent-url", URL},
         "has bytes after its section header table"},
        {{"--agent-url", URL, "--agent", t / "agent.zip"}, "must be named InstallAgent.zip"},
        {{"--agent-url", URL, "--agent", t / "missing/InstallAgent.zip"}, "agent zip not found"},
        {{"--agent-url", URL, "--agent", t / "InstallAgent.zip"}, "agent is not a zip archive"},
        {{"--agent-url", URL, "--agent", t / "InstallAgent_[1].zip"}, "agent is not a zip archive"},
        {{"--agent-url", ""}, "the agent URL is empty"},
        {{"--agent-url", URL + "\nx"}, "must be one line"},
        {{"--agent-url", "http://dl.example.invalid/a.zip"}, "must be an https:// URL"},
        {{"--agent-url-file", t / "empty.txt"}, "the agent URL is empty"},
        {{"--agent-url-file", t / "two-lines.txt"}, "must be one line"},
        {{"--agent-url-file", t / "blank-line.txt"}, "must be one line"},
        {{"--agent-url-file", t / "missing.txt"}, "agent URL file not found"},
    };
    // Known content standing in the output's place, so that a build which truncates or replaces
    // the file before its checks are done is noticed.
    write_file(out, "an earlier build");
    for (const auto& c : cases) {
        std::vector<std::string> argv = {make_installer_tool(), "--bootstrap", bootstrap_exe(),
                                         "--bundle", bundle, "--output", out};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        ProcessResult r = run_process(argv);
        EXPECT_NE(r.exit_code(), 0) << c.says;
        // One line only: no message from unzip or the shell may come through beside the tool's
        // own.
        EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out), "an earlier build") << c.says;
        // The pattern needs a dot after setup, so the output itself does not count, only temporary
        // files named after it. grep -c prints 0 but exits with 1 when nothing matches, which is
        // why only the output is compared.
        EXPECT_EQ(run_process({"sh", "-c", "ls '" + t.path() + "' | grep -c '^setup\\.'"}).out, "0\n")
            << "no half-written file beside the output";
    }
}

TEST_F(Builder, RefusesAnUnreadableBundle) {
    // Root can read a file whatever its mode, so the refusal can be seen only by running the tool
    // as another user, whom mode 600 shuts out.
    sh("chmod 600 '" + bundle + "'");
    // Open to everyone, so that the other user can reach the inputs and could create the output
    // here. That leaves the bundle's mode as the reason for the failure.
    sh("chmod 777 '" + t.path() + "'");
    // The checkout may not be reachable for another user: run copies.
    sh("cp '" + make_installer_tool() + "' '" + bootstrap_exe() + "' '" + t.path() + "'");
    ProcessOptions nobody;
    nobody.user = "65534";
    // No examine-installer was copied beside the bootstrap executable, so the bundle has to be
    // refused without the help of one.
    ProcessResult r = run_process({t / "make-installer", "--bootstrap", t / "bootstrap-installer", "--bundle",
                                   bundle, "--agent-url", URL, "--output", out},
                                  nobody);
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find("bundle not found or not readable"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(out));
}

TEST_F(Builder, RefusesASourceDateEpochItCannotStore) {
    // One value that is no plain decimal number and one that is a number but too large. The year
    // of a DOS time is a 7-bit count from 1980, so it ends at 1980 + 127 = 2107. A value that is
    // too early is not refused but raised to 1980, as the reproducibility test shows.
    const struct {
        const char* epoch;
        std::string says;
    } cases[] = {
        {"1e9", "make-installer: SOURCE_DATE_EPOCH is not a number of seconds: 1e9\n"},
        // 2108-01-01: past the last year a zip entry's time can hold.
        {"4354819200", "make-installer: SOURCE_DATE_EPOCH is out of range: 4354819200\n"},
    };
    for (const auto& c : cases) {
        ProcessOptions opts;
        opts.env["SOURCE_DATE_EPOCH"] = c.epoch;
        ProcessResult r = run_process({make_installer_tool(), "--bootstrap", bootstrap_exe(), "--bundle", bundle,
                                       "--agent-url", URL, "--output", out},
                                      opts);
        EXPECT_EQ(r.exit_code(), 1) << c.epoch;
        EXPECT_EQ(r.err, c.says) << c.epoch;
        EXPECT_FALSE(file_exists(out)) << c.epoch;
        // Unlike in the other tests the pattern has no dot: no earlier output was written here, so
        // setup itself must be missing too.
        EXPECT_EQ(run_process({"sh", "-c", "ls -A '" + t.path() + "' | grep -c '^setup'"}).out, "0\n")
            << c.epoch << ": no half-written file left";
    }
}

namespace {

// Every file below dir with its checksum, and every link with its target.
std::string tree_state(const std::string& dir) {
    // Names pass between the commands with NUL bytes after them, because the caller's directory
    // holds names with a backslash and a control character. Sorting makes two snapshots
    // comparable, since find promises no order. find does not follow links, so a link shows up
    // with its target and not as a second copy of the file. Modes and times are not recorded, so a
    // change of those alone goes unnoticed.
    ProcessResult r = run_process({"sh", "-c",
                                   "cd \"$0\" && find . -type f -print0 | sort -z | xargs -0 sha256sum && "
                                   "find . -type l -printf '%p -> %l\\n' | sort && find . -type d | sort",
                                   dir});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out;
}

}  // namespace

TEST_F(Builder, RefusesWhatTheInstallerWouldRefuseBeforeWritingAnything) {
    // The executables copied, so that an output naming them never touches the build's.
    const std::string bin = t / "bin";
    // The examiner goes along because the tool looks for it beside the bootstrap executable;
    // without it even the good build at the end of the table would fail.
    sh("mkdir '" + bin + "' && cp '" + bootstrap_exe() + "' '" + examine_exe() + "' '" + bin + "'");
    const std::string exe = bin + "/bootstrap-installer";
    // Offset 18 of an ELF header is the low byte of e_machine. Octal 267 is 183, the number for
    // AArch64, where x86-64 has 62. notrunc keeps the rest of the file, so the machine is the only
    // thing that differs.
    sh("cp '" + exe + "' '" + t / "arm64" + "' && printf '\\267' | dd of='" + t / "arm64" +
       "' bs=1 seek=18 conv=notrunc status=none");
    // e_type 1: a relocatable object, not an executable.
    sh("cp '" + exe + "' '" + t / "relocatable" + "' && printf '\\1' | dd of='" + t / "relocatable" +
       "' bs=1 seek=16 conv=notrunc status=none");
    write_file(t / "url.txt", URL + "\n");
    const char nul_url[] = "https://dl.example.invalid/a\0.zip";
    // The length is given explicitly because the array holds a NUL: built from the pointer alone,
    // the string would end after the letter a and the file would hold a valid URL.
    write_file(t / "nul-url.txt", std::string(nul_url, sizeof nul_url - 1));
    // 0xe9 is an e with an acute accent in Latin-1. In UTF-8 it opens a three-byte sequence, and
    // the full stop after it cannot continue one, so the text is malformed.
    write_file(t / "latin1-url.txt", "https://dl.example.invalid/caf\xe9.zip");
    // Two more names for input files: a symbolic link to the bundle and a hard link to the agent
    // zip. Comparing path strings would miss both, so the tool has to compare the files
    // themselves.
    sh("ln -s bundle.zip '" + t / "link-to-bundle" + "' && ln '" + agent + "' '" + t / "hard-to-agent" + "'");
    sh("mkdir '" + t / "no-install" + "' '" + t / "install-dir" + "' '" + t / "out-dir" + "'");
    // Here install exists only below sub/; in the next zip the name install is at the top but
    // belongs to a directory.
    make_zip(t / "no-install/InstallAgent.zip", {{"sub/", ""}, {"sub/install", "exit 0\n"}});
    make_zip(t / "install-dir/InstallAgent.zip", {{"install/", ""}, {"install/x", "exit 0\n"}});
    // zip -y stores the link itself instead of the file it points to, so the entry's mode says
    // link. The link is removed afterwards, which leaves just the zip in the directory.
    sh("mkdir '" + t / "install-link" + "' && cd '" + t / "install-link" +
       "' && ln -s /bin/true install && zip -q -y InstallAgent.zip install && rm install");
    sh("cp '" + agent + "' '" + t / "InstallAgent_a\\b.zip" + "'");
    sh("cp '" + agent + "' '" + t / "InstallAgent_\x01.zip" + "'");
    // Three copies of the bootstrap executable, each with one part of its release note changed, so
    // that a tool which skips the comparison of any one part is caught.
    for (const char* change : {"type", "owner", "name"})
        write_file(t / (std::string("note-") + change), bootstrap_with_note_changed(change));
    // Agent zips whose entries unzip would unpack over the payload, or that
    // the name rules refuse: the examiner the tool runs says so.
    const std::string deep = [] {
        // 257 times d/ is one level more than the 256 that the refusal names as the limit.
        std::string p;
        for (int i = 0; i < 257; ++i)
            p += "d/";
        return p;
    }();
    for (const auto& [dir, member] : {std::make_pair("holds-bundle", std::string("bundle.zip")),
                                      std::make_pair("holds-url", std::string("installAgentURL.txt")),
                                      std::make_pair("holds-itself", std::string("InstallAgent.zip")),
                                      std::make_pair("holds-version", std::string("lib;1")),
                                      std::make_pair("holds-deep", deep)}) {
        sh("mkdir '" + t / dir + "'");
        // Each zip also has a proper install at its top, so it gets past the tool's own check for
        // that and is refused for the second member. A name that ends in a slash is a directory
        // and gets no data.
        make_zip(t / (std::string(dir) + "/InstallAgent.zip"), {{"install", "exit 0\n"}, {member, member.back() == '/' ? "" : "other"}});
    }
    // The start of the line in which the tool passes on the examiner's verdict. It leaves a
    // parenthesis open, and each row closes it after the offending name: collides + "bundle.zip)"
    // gives the full text.
    const std::string refused = "the installer would refuse the built file: whole: no (the agent zip InstallAgent.zip: ";
    const std::string collides = refused + "an entry of the agent zip is, or lies below, a name of the payload: ";
    // Usual Linux file systems allow 255 bytes in one name, so 256 is the first length that cannot
    // be created.
    const std::string long_name = t / std::string(256, 'x');
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string says;  // the one line's text after "make-installer: ", or "" for a good build
    } cases[] = {
        {"output is the bundle", {"--agent-url", URL, "--output", bundle}, "the output is the --bundle input itself"},
        {"output links to the bundle", {"--agent-url", URL, "--output", t / "link-to-bundle"},
         "the output is the --bundle input itself"},
        {"output is a hard link of the agent", {"--agent-url", URL, "--agent", agent, "--output", t / "hard-to-agent"},
         "the output is the --agent input itself"},
        {"output is the bootstrap", {"--agent-url", URL, "--output", exe}, "the output is the --bootstrap input itself"},
        {"output is the URL file", {"--agent-url-file", t / "url.txt", "--output", t / "url.txt"},
         "the output is the --agent-url-file input itself"},
        {"a bootstrap of another kind", {"--bootstrap", "/bin/true", "--agent-url", URL, "--output", out},
         "carries no bootstrap-installer release note"},
        {"a bootstrap whose note has another type", {"--bootstrap", t / "note-type", "--agent-url", URL, "--output", out},
         "carries no bootstrap-installer release note"},
        {"a bootstrap whose note has another owner", {"--bootstrap", t / "note-owner", "--agent-url", URL, "--output", out},
         "carries no bootstrap-installer release note"},
        {"a bootstrap whose note names another package",
         {"--bootstrap", t / "note-name", "--agent-url", URL, "--output", out},
         "carries no bootstrap-installer release note"},
        {"a relocatable object as bootstrap", {"--bootstrap", t / "relocatable", "--agent-url", URL, "--output", out},
         "is not an x86-64 ELF file"},
        {"a bootstrap for another machine", {"--bootstrap", t / "arm64", "--agent-url", URL, "--output", out},
         "is not an x86-64 ELF file"},
        {"an agent with install only below the top",
         {"--agent-url", URL, "--agent", t / "no-install/InstallAgent.zip", "--output", out},
         "the agent zip has no install at its top level"},
        {"an agent whose install is a directory",
         {"--agent-url", URL, "--agent", t / "install-dir/InstallAgent.zip", "--output", out},
         "the agent zip has no install at its top level"},
        {"an agent whose install is a link",
         {"--agent-url", URL, "--agent", t / "install-link/InstallAgent.zip", "--output", out},
         "the agent zip's install is not a regular file"},
        {"an agent name with a backslash", {"--agent-url", URL, "--agent", t / "InstallAgent_a\\b.zip", "--output", out},
         "the installer refuses the agent zip's name (it holds a backslash)"},
        {"an agent name with a control character",
         {"--agent-url", URL, "--agent", t / "InstallAgent_\x01.zip", "--output", out},
         "the installer refuses the agent zip's name (it holds a control character)"},
        {"a URL with a space", {"--agent-url", "https://dl.example.invalid/a b.zip", "--output", out},
         "the agent URL holds whitespace or a control character"},
        {"a URL with a tab", {"--agent-url", "https://dl.example.invalid/a\tb.zip", "--output", out},
         "the agent URL holds whitespace or a control character"},
        {"a URL file with a NUL", {"--agent-url-file", t / "nul-url.txt", "--output", out},
         "the agent URL holds whitespace or a control character"},
        {"a URL file that is not UTF-8", {"--agent-url-file", t / "latin1-url.txt", "--output", out},
         "the agent URL is not UTF-8 text"},
        {"a URL without a host", {"--agent-url", "https:///a.zip", "--output", out},
         "the agent URL must be an https:// URL with a host"},
        {"a URL with only a user for a host", {"--agent-url", "https://user@:443/a.zip", "--output", out},
         "the agent URL must be an https:// URL with a host"},
        {"output is a directory", {"--agent-url", URL, "--output", t / "out-dir"}, "the output is a directory"},
        {"an output name too long", {"--agent-url", URL, "--output", long_name}, "the output's name is longer than"},
        {"an agent zip holding a bundle.zip", {"--agent-url", URL, "--agent", t / "holds-bundle/InstallAgent.zip", "--output", out},
         collides + "bundle.zip)"},
        {"an agent zip holding a URL file", {"--agent-url", URL, "--agent", t / "holds-url/InstallAgent.zip", "--output", out},
         collides + "installAgentURL.txt)"},
        {"an agent zip holding its own name", {"--agent-url", URL, "--agent", t / "holds-itself/InstallAgent.zip", "--output", out},
         collides + "InstallAgent.zip)"},
        {"an agent zip holding a name unzip takes a version off",
         {"--agent-url", URL, "--agent", t / "holds-version/InstallAgent.zip", "--output", out},
         refused + "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: lib;1)"},
        {"an agent zip holding a tree deeper than names go",
         {"--agent-url", URL, "--agent", t / "holds-deep/InstallAgent.zip", "--output", out},
         refused + "an entry's name is deeper than 256 levels: " + deep + ")"},
        {"a good build", {"--agent-url-file", t / "url.txt", "--agent", agent, "--output", out}, ""},
    };
    for (const auto& c : cases) {
        // A fresh start for each row: the snapshot must not contain an output, or a build that
        // wrongly succeeds could go unnoticed.
        sh("rm -f '" + out + "'");
        const std::string before = tree_state(t.path());
        std::vector<std::string> argv = {make_installer_tool(), "--bootstrap", exe, "--bundle", bundle};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = run_process(argv);
        // The good build uses the same inputs as the refused rows. It shows that those were
        // refused for what each changed and not for a fault in the common arguments.
        if (c.says.empty()) {
            EXPECT_EQ(r.exit_code(), 0) << c.what << ": " << r.err;
            EXPECT_EQ(run_process({examine_exe(), out}).exit_code(), 0) << c.what;
            // Removed so that the comparison with the snapshot holds for this row as well; what
            // remains to be seen is whether a successful build left its inputs alone and cleared
            // up its temporary files.
            sh("rm '" + out + "'");
        } else {
            EXPECT_EQ(r.exit_code(), 1) << c.what;
            EXPECT_EQ(r.err_lines().size(), 1u) << c.what << ": " << r.err;
            // rfind with position 0 can match only at the very start, so this tests for a prefix.
            EXPECT_EQ(r.err.rfind("make-installer: ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        }
        // For the rows whose output is an input under some name, this is the check that counts: a
        // write through the link or over the file would change a checksum.
        EXPECT_EQ(tree_state(t.path()), before) << c.what << ": every input as it was, nothing new";
    }
}

TEST_F(Builder, ABundleDatedBefore1980GivesEntriesOf1980WithoutSourceDateEpoch) {
    // 1960 lies before 1970 too, so the file's time is a negative number of seconds, which the
    // tool must take without a complaint.
    sh("touch -d 1960-01-01 '" + bundle + "'");
    ProcessOptions unset;
    // An empty optional removes the variable, which the test run may have inherited; if it were
    // set, the bundle's own date would not be put to use.
    unset.env["SOURCE_DATE_EPOCH"] = std::nullopt;
    ProcessResult r = run_process({make_installer_tool(), "--bootstrap", bootstrap_exe(), "--bundle", bundle,
                                   "--agent-url", URL, "--output", out},
                                  unset);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(shell_out("unzip -Zv '" + out + "' bundle.zip").find("(DOS date/time):          1980 Jan 1 00:00:00"),
              std::string::npos);
}

TEST_F(Builder, VerifiesItsOutputWithTheExaminerBesideTheBootstrap) {
    const std::string bin = t / "bin";
    // Only the bootstrap executable is copied. The error expected next names this directory, which
    // shows that the examiner is sought beside the bootstrap executable given and not beside the
    // tool.
    sh("mkdir '" + bin + "' && cp '" + bootstrap_exe() + "' '" + bin + "'");
    const std::vector<std::string> argv = {make_installer_tool(), "--bootstrap", bin + "/bootstrap-installer",
                                           "--bundle", bundle, "--agent-url", URL, "--output", out};
    ProcessResult missing = run_process(argv);
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_EQ(missing.err, "make-installer: no examine-installer beside the bootstrap executable: " + bin +
                               "/examine-installer\n");
    // An examiner that refuses every file: the output is not replaced.
    write_file(bin + "/examine-installer", "#!/bin/sh\necho 'whole: no (a refusal for the test)'\nexit 1\n");
    sh("chmod 755 '" + bin + "/examine-installer'");
    write_file(out, "an earlier build");
    ProcessResult refused = run_process(argv);
    EXPECT_EQ(refused.exit_code(), 1);
    // The examiner's own line is passed on word for word after the tool's prefix, so the user
    // learns the reason for the refusal.
    EXPECT_EQ(refused.err, "make-installer: the installer would refuse the built file: whole: no (a refusal for the "
                           "test)\n");
    EXPECT_EQ(read_file(out), "an earlier build");
    // The file was already built when the examiner turned it down, so this shows that the
    // temporary copy is removed on that late failure too.
    EXPECT_EQ(run_process({"sh", "-c", "ls -A '" + t.path() + "' | grep -c '^setup\\.'"}).out, "0\n");
}

namespace {

// The value of examine-installer's agent_keys line for file.
std::string examined_keys(const std::string& file) {
    // Only the output is used; the examiner's exit code is not looked at here.
    const std::string out = run_process({examine_exe(), file}).out;
    // The leading line feed ties the match to the start of a line, so the label is not found in
    // the middle of another one. It also means that the label is not found on the very first line.
    const size_t at = out.find("\nagent_keys: ");
    // The text searched for is 13 characters long, counting its line feed. With a match at 10 and
    // the next line feed at 39, the value starts at 23 and has 39 - 10 - 13 = 16 characters, the
    // length of one key ID in hex. A missing line gives a text that differs from none, the value
    // shown when there are no keys.
    return at == std::string::npos ? "(no line)" : out.substr(at + 13, out.find('\n', at + 1) - at - 13);
}

}  // namespace

TEST_F(Builder, AgentKeysGoIntoOneKeyFileOneAfterTheOther) {
    const MinisignKeyFiles a = make_minisign_key(t.path(), "a");
    const MinisignKeyFiles b = make_minisign_key(t.path(), "b");
    // What minisign -V also reads: line ends of CR LF, an empty comment, the
    // longest comment it reads.
    write_file(t / "crlf.pub", "untrusted comment: x\r\n" + read_file(b.public_file).substr(read_file(b.public_file).find('\n') + 1, 56) + "\r\n");
    // Keeps b's key line and replaces only the comment before it. The ID is part of the key line,
    // so b.id is still what the examiner must show.
    write_file(t / "empty-comment.pub", "untrusted comment: \n" + read_file(b.public_file).substr(read_file(b.public_file).find('\n') + 1));
    // The fixed words take 19 bytes, so the line has 19 + 1003 = 1022 before its line feed. One
    // more c is refused, as the next test shows.
    write_file(t / "long-comment.pub", "untrusted comment: " + std::string(1003, 'c') + "\n" +
                                           read_file(b.public_file).substr(read_file(b.public_file).find('\n') + 1));
    const struct {
        const char* what;
        std::vector<std::string> keys;
        bool agent;
        std::string shown;
    } cases[] = {
        {"one key", {a.public_file}, false, a.id},
        {"two keys, in the order given", {b.public_file, a.public_file}, false, b.id + ", " + a.id},
        {"a key and an agent in the payload", {a.public_file}, true, a.id},
        {"line ends of CR LF", {t / "crlf.pub"}, false, b.id},
        {"an empty comment", {t / "empty-comment.pub"}, false, b.id},
        {"the longest comment minisign -V reads", {t / "long-comment.pub"}, false, b.id},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"--agent-url", URL};
        if (c.agent) {
            argv.push_back("--agent");
            argv.push_back(agent);
        }
        // The expected key file: the given files joined in the order of the options, byte for
        // byte. A CR LF or a long comment must therefore come through unchanged, not tidied up.
        std::string text;
        for (const std::string& key : c.keys) {
            argv.push_back("--agent-key");
            argv.push_back(key);
            text += read_file(key);
        }
        ProcessResult r = build(argv);
        ASSERT_EQ(r.exit_code(), 0) << c.what << ": " << r.err;
        // The key file has a fixed place after the URL and before the agent zip, wherever
        // --agent-key stood among the options.
        EXPECT_EQ(shell_out("unzip -Z1 '" + out + "'"),
                  std::string("bundle.zip\ninstallAgentURL.txt\ninstallAgentKey.pub\n") +
                      (c.agent ? "InstallAgent_V2044k_Update_2_tux64.zip\n" : ""))
            << c.what;
        EXPECT_EQ(shell_out("unzip -p '" + out + "' installAgentKey.pub"), text) << c.what;
        EXPECT_EQ(examined_keys(out), c.shown) << c.what;
    }
    // Without the option the payload is what it was: no key file.
    ASSERT_EQ(build({"--agent-url", URL}).exit_code(), 0);
    EXPECT_EQ(shell_out("unzip -Z1 '" + out + "'"), "bundle.zip\ninstallAgentURL.txt\n");
    // Here the line is present and says none, which is different from the helper's answer when
    // there is no such line.
    EXPECT_EQ(examined_keys(out), "none");
}

TEST_F(Builder, RefusesAnAgentKeyThatIsNotAMinisignPublicKey) {
    const MinisignKeyFiles a = make_minisign_key(t.path(), "a");
    const std::string text = read_file(a.public_file);
    const std::string comment = text.substr(0, text.find('\n'));
    // Cuts out the second line without its line feed. With a comment of n bytes the file has n + 1
    // + 56 + 1, so the length taken is (n + 58) - n - 2 = 56, the base64 of 42 bytes: 2 for the
    // algorithm, 8 for the key ID and 32 for the key.
    const std::string key_line = text.substr(comment.size() + 1, text.size() - comment.size() - 2);
    write_file(t / "payload", "x");
    minisign_sign(a, t / "payload", t / "payload.minisig");
    // A minisign public key begins with the bytes Ed. The mask is 0x20, the bit in which d and D
    // differ, so the algorithm reads ED while the line keeps its length and stays valid base64.
    std::string other_algorithm = with_decoded_byte_flipped(text, 1, 1, 'd' ^ 'D');
    std::vector<std::string> seventeen;
    // All seventeen keys are different: a repeated one could be refused as given twice before the
    // limit of 16 is reached.
    for (int i = 0; i < 17; ++i)
        seventeen.push_back(make_minisign_key(t.path(), "k" + std::to_string(i)).public_file);
    const std::string not_a_key = "the agent key file is not a minisign public key (";
    // Most rows spoil one property of a good file and leave the others right. Of the key lines,
    // one has 55 characters and one has 57 because of the padding, while the URL-safe one has the
    // full 56, so its minus sign alone gives it away.
    const struct {
        const char* what;
        std::string content;             // of the --agent-key file, when files is empty
        std::vector<std::string> files;  // the --agent-key files otherwise
        std::string says;
    } cases[] = {
        {"the secret key file", read_file(a.secret_file), {},
         not_a_key + "its second line is not the base64 of an Ed25519 key)"},
        {"a signature file", read_file(t / "payload.minisig"), {},
         not_a_key + "not two lines, each ended by a line feed)"},
        {"empty", "", {}, not_a_key + "not two lines, each ended by a line feed)"},
        {"no line feed at the end", text.substr(0, text.size() - 1), {},
         not_a_key + "not two lines, each ended by a line feed)"},
        {"two keys in one file", text + text, {}, not_a_key + "not two lines, each ended by a line feed)"},
        {"a carriage return inside the comment", "untrusted comment: a\rb\n" + key_line + "\n", {},
         not_a_key + "not two lines, each ended by a line feed)"},
        {"a NUL in the comment", std::string("untrusted comment: a\0b\n", 23) + key_line + "\n", {},
         not_a_key + "not two lines, each ended by a line feed)"},
        {"a first line that is no untrusted comment", "comment: x\n" + key_line + "\n", {},
         not_a_key + "its first line is not an untrusted comment minisign reads)"},
        {"a comment longer than minisign -V reads", "untrusted comment: " + std::string(1004, 'c') + "\n" + key_line + "\n",
         {}, not_a_key + "its first line is not an untrusted comment minisign reads)"},
        {"a key line one character short", comment + "\n" + key_line.substr(1) + "\n", {},
         not_a_key + "its second line is not the base64 of an Ed25519 key)"},
        {"a key line in URL-safe base64", comment + "\n-" + key_line.substr(1) + "\n", {},
         not_a_key + "its second line is not the base64 of an Ed25519 key)"},
        {"a key line with padding after it", comment + "\n" + key_line + "=\n", {},
         not_a_key + "its second line is not the base64 of an Ed25519 key)"},
        {"another algorithm", other_algorithm, {}, not_a_key + "its second line is not the base64 of an Ed25519 key)"},
        {"larger than any key file", comment + "\n" + key_line + "\n" + std::string(2000, '\n'), {},
         not_a_key + "it is larger than 1081 bytes)"},
        {"missing", "", {t / "missing.pub"}, "agent key file not found or not readable"},
        {"one key twice", "", {a.public_file, a.public_file}, "the agent key ID " + a.id + " is given twice"},
        {"seventeen keys", "", seventeen, "more than 16 agent keys given"},
    };
    write_file(out, "an earlier build");
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"--agent-url", URL};
        std::vector<std::string> files = c.files;
        // Rows without a list of files have their content written to given.pub, which each of them
        // overwrites. The missing-file row has a list, so its empty content is never written.
        if (files.empty()) {
            write_file(t / "given.pub", c.content);
            files.push_back(t / "given.pub");
        }
        for (const std::string& f : files) {
            argv.push_back("--agent-key");
            argv.push_back(f);
        }
        ProcessResult r = build(argv);
        EXPECT_EQ(r.exit_code(), 1) << c.what;
        EXPECT_EQ(r.err_lines().size(), 1u) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        // The comparison sits inside EXPECT_TRUE, so a failure prints just the message; EXPECT_EQ
        // would print the whole built installer file.
        EXPECT_TRUE(read_file(out) == "an earlier build") << c.what << ": the output was replaced";
    }
}
