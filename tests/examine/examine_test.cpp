// examine-installer, run as a release engineer runs it on real installer
// files: built by the project's builder, by Info-ZIP's zip and cat, and the
// bad files of the installer's own table (tests/support/bad_installer_files).
#include "examine/examine.h"

#include <gtest/gtest.h>
#include <utility>

#include "support/bad_installer_files.h"
#include "support/installer.h"
#include "support/minisign.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zip_maker.h"

namespace {

const std::string URL = "https://dl.example.invalid/V2044k/tux64/InstallAgent_V2044k_Update_2_tux64.zip";
const std::string AGENT_NAME = "InstallAgent_V2044k_Update_2_tux64.zip";

std::string sha256_of(const std::string& path) {
    ProcessResult r = run_process({"sha256sum", path});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out.substr(0, 64);
}

// The value of the first "key: value" line, or "(none)".
std::string value(const std::string& out, const std::string& key) {
    const std::string prefix = key + ": ";
    size_t at = out.compare(0, prefix.size(), prefix) == 0 ? 0 : out.find("\n" + prefix);
    if (at == std::string::npos)
        return "(none)";
    at += at == 0 ? prefix.size() : prefix.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}

std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

// Info-ZIP's zip of the payload members, deflated where it pays (-n: also
// the .zip one), appended to the executable with cat: offsets count from the
// start of the payload.
void cat_built(const std::string& bundle, const std::string& url, const std::string& out) {
    TempDir stage;
    sh("cp '" + bundle + "' '" + stage / "bundle.zip" + "'");
    write_file(stage / "installAgentURL.txt", url);
    sh("cd '" + stage.path() + "' && zip -q -n .none payload.zip bundle.zip installAgentURL.txt && cat '" +
       bootstrap_exe() + "' payload.zip > '" + out + "'");
}

class Examine : public ::testing::Test {
protected:
    TempDir t;
    std::string bundle = t / "bundle.zip";
    std::string agent = t / AGENT_NAME;

    void SetUp() override {
        // Stored and repetitive: zip deflates it as a member of a cat-built
        // file.
        write_file(t / "app.txt", std::string(4000, 'a') + "the application\n");
        sh("cd '" + t.path() + "' && zip -q -0 bundle.zip app.txt");
        make_test_agent_zip(agent);
    }

    // An installer file at out by the project's builder: the bundle, URL,
    // and the agent zip and key files given.
    void build(const std::string& out, const std::string& agent_zip = "",
               const std::vector<std::string>& keys = {}) {
        build_installer({bundle, URL, agent_zip, keys}, out);
    }
};

}  // namespace

TEST_F(Examine, TellsWhatAGoodFileHoldsAndThatTheInstallerTakesIt) {
    const std::string odd_agent = t / "InstallAgent_caf\xe9.zip";
    sh("cp '" + agent + "' '" + odd_agent + "'");
    const std::string agent_size = std::to_string(read_file(agent).size());
    build(t / "with-agent", agent);
    build(t / "without-agent");
    build(t / "odd-agent", odd_agent);
    cat_built(bundle, URL, t / "cat-built");
    // An agent zip in a directory of the payload, the whole path shaped like
    // an agent's name: the installer looks for its agent at the top only.
    const std::string below = t / "stage/InstallAgent_old";
    sh("mkdir -p '" + below + "' && cp '" + bundle + "' '" + t / "stage" + "' && cp '" + agent + "' '" + below + "'");
    write_file(t / "stage/installAgentURL.txt", URL);
    build_staged_installer(t / "stage", {"bundle.zip", "installAgentURL.txt", "InstallAgent_old"}, t / "agent-below-top");
    const struct {
        const char* file;
        std::string agent;
        std::string busybox;
    } cases[] = {
        {"with-agent", AGENT_NAME + ", " + agent_size + " bytes", "can read it"},
        {"without-agent", "none", "can read it"},
        {"odd-agent", "InstallAgent_caf\\xe9.zip, " + agent_size + " bytes", "can read it"},
        {"cat-built", "none", "cannot read it (offsets not adjusted)"},
        {"agent-below-top", "none", "can read it"},
    };
    const std::string exe_sha = sha256_of(bootstrap_exe());
    const std::string bundle_sha = sha256_of(bundle);
    for (const auto& c : cases) {
        ProcessResult r = run_process({examine_exe(), t / c.file});
        EXPECT_EQ(r.exit_code(), 0) << c.file << ": " << r.out << r.err;
        EXPECT_EQ(first_line(r.out), "whole: yes") << c.file;
        EXPECT_EQ(value(r.out, "release"), release_version()) << c.file;
        EXPECT_EQ(value(r.out, "image_sha256"), exe_sha) << c.file;
        EXPECT_EQ(value(r.out, "agent_url"), URL) << c.file;
        EXPECT_EQ(value(r.out, "agent"), c.agent) << c.file;
        EXPECT_EQ(value(r.out, "bundle_size"), std::to_string(read_file(bundle).size())) << c.file;
        EXPECT_EQ(value(r.out, "bundle_sha256"), bundle_sha) << c.file;
        EXPECT_EQ(value(r.out, "busybox_unzip"), c.busybox) << c.file;
        EXPECT_EQ(r.err, "") << c.file;
    }
    // The cat-built file's members are deflated: what is hashed is the
    // bundle as unpacked.
    ProcessResult cat = run_process({examine_exe(), t / "cat-built"});
    EXPECT_NE(cat.out.find("entry: bundle.zip, " + std::to_string(read_file(bundle).size()) + " bytes, deflated\n"),
              std::string::npos)
        << cat.out;
}

TEST_F(Examine, NamesTheFirstRuleABadFileBreaks) {
    build(t / "setup");
    sh("mkdir '" + t / "made" + "'");
    for (const BadInstallerFile& row : bad_installer_files(t / "made", t / "setup", bundle)) {
        row.make(t / "bad");
        ProcessResult r = run_process({examine_exe(), t / "bad"});
        EXPECT_EQ(r.exit_code(), 1) << row.what << ": " << r.out << r.err;
        EXPECT_EQ(first_line(r.out), "whole: no (" + row.first_rule + ")") << row.what;
        EXPECT_EQ(value(r.out, "release"), release_version()) << row.what << ": the image is still read";
    }
}

TEST_F(Examine, JsonHoldsTheSameAndParses) {
    const std::string odd_agent = t / "InstallAgent_\xff.zip";
    sh("cp '" + agent + "' '" + odd_agent + "'");
    build(t / "setup", odd_agent);
    write_file(t / "cut", read_file(t / "setup").substr(0, read_file(t / "setup").size() - 1));
    // Each line: a field of the parsed object, as Python sees it.
    const std::string show =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "for k in ('whole', 'reason', 'release', 'agent_url', 'agent', 'bundle', 'busybox_unzip'):\n"
        "    print(k, repr(d.get(k, 'absent')))\n"
        "print('entries', [(e['name'], e['size']) for e in d['entries']])\n";
    const std::string size = std::to_string(read_file(bundle).size());
    const std::string agent_size = std::to_string(read_file(agent).size());
    const struct {
        const char* file;
        int status;
        std::string expected;
    } cases[] = {
        {"setup", 0,
         "whole True\nreason 'absent'\nrelease '" + release_version() + "'\nagent_url '" + URL +
             "'\nagent {'name': 'InstallAgent_\\\\xff.zip', 'size': " + agent_size + "}\nbundle {'size': " + size +
             ", 'sha256': '" + sha256_of(bundle) +
             "'}\nbusybox_unzip True\nentries [('bundle.zip', " + size + "), ('installAgentURL.txt', " +
             std::to_string(URL.size()) + "), ('InstallAgent_\\\\xff.zip', " + agent_size + ")]\n"},
        {"cut", 1,
         "whole False\nreason 'the end record does not end the file'\nrelease '" + release_version() +
             "'\nagent_url None\nagent None\nbundle None\nbusybox_unzip 'absent'\nentries []\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_process({"sh", "-c", "\"$0\" --json \"$1\" > '" + t / "out.json" + "'; echo $?",
                                       examine_exe(), t / c.file});
        EXPECT_EQ(r.out, std::to_string(c.status) + "\n") << c.file;
        ProcessResult parsed = run_process({"sh", "-c", "python3 -c \"$0\" < '" + t / "out.json" + "'", show});
        EXPECT_EQ(parsed.exit_code(), 0) << parsed.err << read_file(t / "out.json");
        EXPECT_EQ(parsed.out, c.expected) << c.file;
    }
}

TEST_F(Examine, ADeflatedUrlIsReadAsUnzipReadsIt) {
    // A payload made byte by byte after the executable, offsets from its
    // own start: the bundle stored, the URL (two lines) deflated and its
    // stream finished, or flushed only (all of the URL's bytes there but no
    // last block), or finished and followed by bytes unzip leaves alone, or
    // finished with a CRC-32 in both headers that is not the URL's.
    const std::string url = "https://dl.example.invalid/a.zip\nsecond line";
    MadeEntry stored_bundle;
    stored_bundle.name = "bundle.zip";
    stored_bundle.data = read_file(bundle);
    MadeEntry deflated_url;
    deflated_url.name = "installAgentURL.txt";
    deflated_url.data = url;
    deflated_url.method = 8;
    MadeEntry unfinished = deflated_url, trailing = deflated_url, other_crc = deflated_url;
    unfinished.packed = raw_deflate_unfinished(url);
    trailing.packed = raw_deflate(url) + "left alone";
    other_crc.central_crc = other_crc.local_crc = crc_of(url) ^ 1;
    MadeArchive after_the_executable;
    after_the_executable.prefix = read_file(bootstrap_exe());
    after_the_executable.offsets_from_file = false;
    const struct {
        const char* what;
        MadeEntry url_entry;
        std::string first_line;
    } cases[] = {
        {"finished", deflated_url, "whole: yes"},
        {"finished, bytes after it", trailing, "whole: yes"},
        {"flushed only", unfinished,
         "whole: no (an entry's data does not unpack to its size: installAgentURL.txt)"},
        {"another CRC-32", other_crc,
         "whole: no (an entry's CRC-32 does not match the directory's: installAgentURL.txt)"},
    };
    for (const auto& c : cases) {
        write_file(t / "setup", make_archive({stored_bundle, c.url_entry}, after_the_executable));
        // What unzip makes of it: the same verdict.
        const bool unzip_takes = run_process({"unzip", "-tqq", t / "setup"}).exit_code() <= 1;
        ProcessResult r = run_process({examine_exe(), t / "setup"});
        EXPECT_EQ(first_line(r.out), c.first_line) << c.what << ": " << r.out << r.err;
        EXPECT_EQ(r.exit_code(), c.first_line == "whole: yes" ? 0 : 1) << c.what;
        EXPECT_EQ(unzip_takes, c.first_line == "whole: yes") << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        if (c.first_line == "whole: yes") {
            EXPECT_EQ(value(r.out, "agent_url"), "https://dl.example.invalid/a.zip") << c.what << ": " << r.out;
        }
    }
}

TEST_F(Examine, AUrlWithControlBytesIsShownEscapedInTextAndJson) {
    // Built by hand: the builder refuses such a URL, the file may still come.
    // The quote stays as it is in the text and is escaped in the JSON. Only
    // the first line is the URL, as the installer reads it.
    cat_built(bundle, "https://x.invalid/\"q\x1b[2J\x7f\xc2\x85\xe2\x80\xae\xc3\xa9\nsecond line", t / "setup");
    const std::string shown = "https://x.invalid/\"q\\x1b[2J\\x7f\\xc2\\x85\\xe2\\x80\\xae\xc3\xa9";
    ProcessResult text = run_process({examine_exe(), t / "setup"});
    EXPECT_EQ(value(text.out, "agent_url"), shown);
    ProcessResult json = run_process({examine_exe(), "--json", t / "setup"});
    EXPECT_NE(json.out.find("\"agent_url\":\"https://x.invalid/\\\"q\\\\x1b[2J\\\\x7f\\\\xc2\\\\x85\\\\xe2\\\\x80\\\\xae\xc3\xa9\""),
              std::string::npos)
        << json.out;
}

TEST(ExamineEscape, KeepsPrintableUtf8AndEscapesEveryOtherByte) {
    const struct {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"plain name.zip", "plain name.zip"},
        {"a\\b", "a\\b"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {std::string("nul\0tab\tesc\x1b", 12), "nul\\x00tab\\x09esc\\x1b"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x85", "c1 \\xc2\\x85"},
        {"latin1 \xe9", "latin1 \\xe9"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"reversed \xe2\x80\xae", "reversed \\xe2\\x80\\xae"},
        // The first code point of each length is kept; below it, overlong.
        {"\xc2\xa0 \xe0\xa0\x80 \xf0\x90\x80\x80", "\xc2\xa0 \xe0\xa0\x80 \xf0\x90\x80\x80"},
        {"overlong3 \xe0\x80\xaf \xe0\x82\xa9", "overlong3 \\xe0\\x80\\xaf \\xe0\\x82\\xa9"},
        {"overlong4 \xf0\x80\x80\xaf \xf0\x8f\xbf\xbf", "overlong4 \\xf0\\x80\\x80\\xaf \\xf0\\x8f\\xbf\\xbf"},
        {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
        {"lone continuation \xa9", "lone continuation \\xa9"},
        // A lead byte followed by another lead byte: only the second starts a character.
        {"lead twice \xc3\xc3\xa9", "lead twice \\xc3\xc3\xa9"},
        {"marks \xe2\x80\x8e\xe2\x80\x8f", "marks \\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
        {"embedding \xe2\x80\xaa", "embedding \\xe2\\x80\\xaa"},
        {"isolates \xe2\x81\xa6\xe2\x81\xa9", "isolates \\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        {"joiner \xe2\x80\x8d", "joiner \xe2\x80\x8d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_unprintable(c.raw), c.shown) << c.shown;
}

TEST_F(Examine, ExitsTwoWhenItCannotReadTheFileOrTheArguments) {
    build(t / "setup");
    sh("cp '" + examine_exe() + "' '" + t / "examine-installer" + "' && chmod 600 '" + t / "setup" + "'");
    const struct {
        std::vector<std::string> args;
        std::string user;
        std::string says;
    } cases[] = {
        {{}, "", "usage: examine-installer [--json] FILE\n"},
        {{"--json"}, "", "usage: examine-installer [--json] FILE\n"},
        {{"--xml", t / "setup"}, "", "usage: examine-installer [--json] FILE\n"},
        {{t / "setup", t / "setup"}, "", "usage: examine-installer [--json] FILE\n"},
        {{t / "missing"}, "", "examine-installer: " + t / "missing" + ": No such file or directory\n"},
        {{t.path()}, "", "examine-installer: " + t.path() + ": not a regular file\n"},
        {{t / "setup"}, "65534", "examine-installer: " + t / "setup" + ": Permission denied\n"},
        // A name in a shared download directory that would clear the screen
        // and retitle the terminal: shown escaped.
        {{t / "x\x1b]0;title\x07\x1b[2J"}, "", "examine-installer: " + t / "x\\x1b]0;title\\x07\\x1b[2J" + ": No such file or directory\n"},
        {{t / "fifo"}, "", "examine-installer: " + t / "fifo" + ": not a regular file\n"},
        {{"/dev/null"}, "", "examine-installer: /dev/null: not a regular file\n"},
    };
    // Nobody writes to it: an open that waits for a writer never returns.
    sh("mkfifo '" + t / "fifo" + "'");
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"timeout", "20", t / "examine-installer"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOptions opts;
        opts.user = c.user;
        ProcessResult r = run_process(argv, opts);
        EXPECT_EQ(r.exit_code(), 2) << c.says;
        EXPECT_EQ(r.err, c.says);
        EXPECT_EQ(r.out, "") << c.says;
    }
}

TEST(ReleaseNote, OnlyANoteOfItsOwnerAndTypeGivesTheRelease) {
    TempDir t;
    const struct {
        const char* change;
        std::string release;
    } cases[] = {
        {"", release_version()},
        {"type", "unknown (no package note in the executable)"},
        {"owner", "unknown (no package note in the executable)"},
    };
    for (const auto& c : cases) {
        write_file(t / "exe", bootstrap_with_note_changed(c.change));
        ProcessResult r = run_process({examine_exe(), t / "exe"});
        EXPECT_EQ(r.exit_code(), 1) << c.change << ": " << r.err;
        EXPECT_EQ(value(r.out, "release"), c.release) << c.change;
    }
}

TEST(ReleaseNote, ReadelfShowsTheReleaseOfVersionWithTheManifestsComponents) {
    ProcessResult r = run_process({"readelf", "-n", bootstrap_exe()});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    const std::string key = "Packaging Metadata: ";
    const size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string note = r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
    // The note's release and component names, then the manifest's.
    const std::string show =
        "import json, sys\n"
        "d = json.loads(sys.argv[1])\n"
        "print(d['type'], d['name'], d['version'], d['architecture'])\n"
        "print(*[c['name'] + ' ' + c['version'] for c in d['components']], sep='\\n')\n";
    ProcessResult parsed = run_process({"python3", "-c", show, note});
    ASSERT_EQ(parsed.exit_code(), 0) << parsed.err << note;
    EXPECT_EQ(first_line(parsed.out), "tarball bootstrap-installer " + release_version() + " x86_64");
    const std::string dir = bootstrap_exe().substr(0, bootstrap_exe().rfind('/'));
    ProcessResult manifest = run_process(
        {"sh", "-c", "sed -n '1p; /^#/d; 2,$s/\\tsource [^ ]* \\([^ ]*\\).*/ \\1/p' \"$0\"",
         dir + "/bootstrap-installer.manifest"});
    EXPECT_EQ(manifest.out, "bootstrap-installer " + release_version() + "\n" + parsed.out.substr(parsed.out.find('\n') + 1));
}

TEST_F(Examine, SeesZip64RecordsAndAnExecutableWithoutANote) {
    // The fuzz seeds: two bytes for the fuzzer, then a small file laid out as
    // an installer file behind a bare 128-byte ELF image, with zip64 records
    // or without.
    const struct {
        const char* seed;
        std::string zip64;
        std::string busybox;
        std::string json;  // the JSON's members on the layout
    } cases[] = {
        {"installer", "no", "can read it", "\"zip64\":false,\"offsets_adjusted\":true,\"busybox_unzip\":true"},
        {"installer-zip64", "yes", "cannot read it (zip64 records)",
         "\"zip64\":true,\"offsets_adjusted\":true,\"busybox_unzip\":false"},
    };
    for (const auto& c : cases) {
        write_file(t / c.seed, read_file(source_dir() + "/fuzz/corpus/zip/" + c.seed).substr(2));
        ProcessResult r = run_process({examine_exe(), t / c.seed});
        EXPECT_EQ(r.exit_code(), 0) << c.seed << ": " << r.out << r.err;
        EXPECT_EQ(value(r.out, "release"), "unknown (no package note in the executable)") << c.seed;
        EXPECT_EQ(value(r.out, "zip64"), c.zip64) << c.seed;
        EXPECT_EQ(value(r.out, "busybox_unzip"), c.busybox) << c.seed;
        ProcessResult json = run_process({examine_exe(), "--json", t / c.seed});
        EXPECT_NE(json.out.find(c.json), std::string::npos) << c.seed << ": " << json.out;
    }
}

namespace {

// What an unzip made of file (and, unpacked in turn, of the agent zip it
// holds): every path with its type, and every file's checksum, whatever its
// exit status (the installer goes by what it finds). Run as user ("" for
// root) in a fresh directory of that user's.
std::string unpacked_by(const std::string& unzip, const std::string& file, const std::string& user,
                        const TempDir& t, const std::string& tag) {
    const std::string dir = t / ("unpacked-" + tag);
    sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "/agent' && chown -R " + (user.empty() ? "0" : user) + " '" + dir + "'");
    const std::string script =
        "cd \"$1\" && " + unzip + " -qq \"$2\" < /dev/null > /dev/null 2>&1\n"
        "for a in InstallAgent*.zip; do [ -f \"$a\" ] && (cd agent && " + unzip +
        " -qq -o \"../$a\" < /dev/null > /dev/null 2>&1); done\n"
        "find . -printf '%P %y\\n' | sort; find . -type f -exec sha256sum {} + | sort\n";
    ProcessOptions opts;
    opts.user = user;
    ProcessResult r = run_process({"sh", "-c", script, "sh", dir, file}, opts);
    sh("chmod -R u+rwx '" + dir + "'");
    return r.out + r.err;
}

// Whether busybox's unzip unpacks file exactly as Info-ZIP's does, as root
// and as an ordinary user.
bool busybox_unpacks_it(const std::string& file, const TempDir& t) {
    for (const std::string& user : {std::string(), std::string("65534")})
        if (unpacked_by("busybox unzip", file, user, t, "busybox") != unpacked_by("unzip", file, user, t, "info-zip"))
            return false;
    return true;
}

}  // namespace

TEST_F(Examine, ItsBusyboxLineSaysWhetherBusyboxUnpacksItAsInfoZipDoes) {
    const std::string exe = read_file(bootstrap_exe());
    const std::string url = "https://dl.example.invalid/a.zip";
    const auto stored_entry = [](const std::string& name, const std::string& data) {
        MadeEntry e;
        e.name = name;
        e.data = data;
        return e;
    };
    const std::vector<MadeEntry> payload = {stored_entry("bundle.zip", read_file(bundle)),
                                            stored_entry("installAgentURL.txt", url)};
    MadeArchive zip64;
    zip64.prefix = exe;
    zip64.zip64 = true;
    MadeArchive commented;
    commented.prefix = exe;
    commented.comment = std::string(65515, 'c');
    MadeArchive adjusted;
    adjusted.prefix = exe;
    // An agent zip with a link deflated, as Python may write it.
    ProcessResult made = run_process(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('install', 'exit 0\\n')\n"
         "    i = zipfile.ZipInfo('lib.so'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
         "    i.compress_type = zipfile.ZIP_DEFLATED\n"
         "    z.writestr(i, 'install' * 20)\n",
         t / "InstallAgent.zip"});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    // An agent zip whose first entry is a link of a target longer than
    // busybox's unzip takes (it stops there; Info-ZIP's tells the link
    // failed and goes on).
    sh("mkdir '" + t / "long-link" + "'");
    made = run_process(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    i = zipfile.ZipInfo('lib.so'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
         "    z.writestr(i, 'x' * 4096)\n"
         "    z.writestr('install', 'exit 0\\n')\n",
         t / "long-link/InstallAgent.zip"});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    build(t / "with-agent", agent);
    build(t / "deflated-link", t / "InstallAgent.zip");
    build(t / "long-link-target", t / "long-link/InstallAgent.zip");
    cat_built(bundle, URL, t / "cat-built");
    write_file(t / "zip64-agreeing", make_archive(payload, zip64));
    write_file(t / "long-comment", make_archive(payload, commented));
    write_file(t / "zip64-values", read_file(source_dir() + "/fuzz/corpus/zip/installer-zip64").substr(2));
    // A read-only directory before what lies in it.
    sh("mkdir -p '" + t / "stage/ro/sub" + "' && cp '" + bundle + "' '" + t / "stage" + "' && echo x > '" +
       t / "stage/ro/sub/f" + "' && chmod 555 '" + t / "stage/ro/sub" + "' '" + t / "stage/ro" + "'");
    write_file(t / "stage/installAgentURL.txt", url);
    build_staged_installer(t / "stage", {"bundle.zip", "installAgentURL.txt", "ro"}, t / "read-only-dir");
    sh("chmod -R u+w '" + t / "stage" + "'");
    // A directory its owner may write but not search, before what lies in it.
    sh("chmod 644 '" + t / "stage/ro/sub" + "'");
    build_staged_installer(t / "stage", {"bundle.zip", "installAgentURL.txt", "ro"}, t / "unsearchable-dir");
    sh("chmod -R u+x '" + t / "stage" + "'");
    const struct {
        const char* file;
        std::string line;
    } cases[] = {
        {"with-agent", "can read it"},
        {"zip64-agreeing", "can read it"},
        {"cat-built", "cannot read it (offsets not adjusted)"},
        {"zip64-values", "cannot read it (zip64 records)"},
        {"long-comment", "cannot read it (a comment too long for its search)"},
        {"read-only-dir", "cannot read it (a read-only directory before what lies in it)"},
        {"deflated-link", "cannot read it (a link it does not make)"},
        {"unsearchable-dir", "cannot read it (a read-only directory before what lies in it)"},
        {"long-link-target", "cannot read it (a link it does not make)"},
    };
    for (const auto& c : cases) {
        sh("chmod 644 '" + t / c.file + "'");
        ProcessResult r = run_process({examine_exe(), t / c.file});
        EXPECT_EQ(r.exit_code(), 0) << c.file << ": " << r.out << r.err;
        EXPECT_EQ(value(r.out, "busybox_unzip"), c.line) << c.file;
        EXPECT_EQ(busybox_unpacks_it(t / c.file, t), c.line == "can read it") << c.file << ": as the line says";
    }
}

TEST_F(Examine, ReadsADeflatedAgentZipAsTheInstallerReadsItUnpacked) {
    // Every member deflated by Python's zipfile, offsets from the payload.
    make_zip(t / "clashing.zip", {{"install", "exit 0\n"}, {"bundle.zip", "not the bundle"}});
    const std::string write =
        "import sys, zipfile\n"
        "exe, bundle, agent, out = sys.argv[1:5]\n"
        "with zipfile.ZipFile(out + '.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.write(bundle, 'bundle.zip')\n"
        "    z.writestr('installAgentURL.txt', sys.argv[5])\n"
        "    z.write(agent, 'InstallAgent_x.zip')\n"
        "open(out, 'wb').write(open(exe, 'rb').read() + open(out + '.zip', 'rb').read())\n";
    const struct {
        std::string agent;
        std::string first_line;
    } cases[] = {
        {agent, "whole: yes"},
        {t / "clashing.zip", "whole: no (the agent zip InstallAgent_x.zip: an entry of the agent zip is, or lies "
                             "below, a name of the payload: bundle.zip)"},
    };
    for (const auto& c : cases) {
        ProcessResult made = run_process({"python3", "-c", write, bootstrap_exe(), bundle, c.agent, t / "setup", URL});
        ASSERT_EQ(made.exit_code(), 0) << made.err;
        ProcessResult r = run_process({examine_exe(), t / "setup"});
        EXPECT_EQ(first_line(r.out), c.first_line) << c.agent << ": " << r.err;
        EXPECT_NE(r.out.find("entry: InstallAgent_x.zip, " + std::to_string(read_file(c.agent).size()) +
                             " bytes, deflated\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST_F(Examine, ShowsTheKeysTheAgentMustBeSignedWith) {
    const MinisignKeyFiles a = make_minisign_key(t.path(), "a");
    const MinisignKeyFiles b = make_minisign_key(t.path(), "b");
    build(t / "keyed", "", {a.public_file, b.public_file});
    build(t / "unkeyed");
    build(t / "keyed-with-agent", agent, {b.public_file});
    const struct {
        const char* file;
        std::string text;
        std::string json;
    } cases[] = {
        {"keyed", a.id + ", " + b.id, "\"agent_keys\":[\"" + a.id + "\",\"" + b.id + "\"]"},
        {"unkeyed", "none", "\"agent_keys\":[]"},
        {"keyed-with-agent", b.id, "\"agent_keys\":[\"" + b.id + "\"]"},
    };
    for (const auto& c : cases) {
        ProcessResult r = run_process({examine_exe(), t / c.file});
        EXPECT_EQ(r.exit_code(), 0) << c.file << ": " << r.out << r.err;
        EXPECT_EQ(value(r.out, "agent_keys"), c.text) << c.file;
        ProcessResult json = run_process({examine_exe(), "--json", t / c.file});
        EXPECT_NE(json.out.find(c.json), std::string::npos) << c.file << ": " << json.out;
        ProcessResult parsed = run_process(
            {"sh", "-c", "python3 -c 'import json, sys; print(json.load(sys.stdin)[\"agent_keys\"])' <<EOF\n" +
                             json.out + "EOF\n"});
        EXPECT_EQ(parsed.exit_code(), 0) << parsed.err;
    }
    // A file that is not whole shows no keys.
    write_file(t / "cut", read_file(t / "keyed").substr(0, read_file(t / "keyed").size() - 1));
    ProcessResult cut = run_process({examine_exe(), "--json", t / "cut"});
    EXPECT_NE(cut.out.find("\"agent_keys\":null"), std::string::npos) << cut.out;
}
