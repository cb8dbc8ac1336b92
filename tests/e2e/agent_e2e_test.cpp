// Whole runs that start the install agent: its arguments, where it comes
// from, and the per-user cache, against a real HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/e2e.h"
#include "support/standin_unzip.h"
#include "support/https_server.h"

namespace {

// Gives each test a fresh server and a fresh installation, so request lists and caches start
// empty. The marker an agent leaves behind tells which one ran: "downloaded" comes from the
// server's zip, and the tests plant other words elsewhere.
class AgentRun : public ::testing::Test {
protected:
    HttpsServer server{R"(
        location = /missing.zip { return 404; }
    )"};
    Installation inst;

    void SetUp() override {
        make_test_agent_zip(server.docroot() + "/agent.zip", "downloaded");
        // The server delivers this file normally, so the download succeeds and only the unpacking
        // can fail. The missing.zip location covers the other case, where the request itself is
        // refused.
        write_file(server.docroot() + "/corrupt.zip", "this is no zip archive");
    }
    std::string cached_install() const { return inst.cache_root() + "installagent/install"; }
};

}  // namespace

TEST_F(AgentRun, AgentGetsTheBundleAndEveryArgumentUnchanged) {
    make_test_agent_zip(inst.work / "InstallAgent.zip", "local");
    // The installer gets both a URL and a carried agent, so the checks after the loop can show
    // that the carried one wins.
    inst.build(server.url("agent.zip"), inst.work / "InstallAgent.zip");
    // Covers no argument, an empty one that must not vanish, characters a shell would split or
    // expand, and a single argument of 102400 bytes, which is still under the 128 KiB that Linux
    // allows for one argument.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a", "b c"},
        {""},
        {"it's", "say \"hi\"", "$HOME", "`id`", "$(id)", "a;b", "*", "tab\there", "new\nline"},
        {std::string(100 * 1024, 'x')},
    };
    for (const auto& args : cases) {
        ProcessResult r = inst.run(args);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::vector<std::string> got = recorded_args(inst.record);
        // Two arguments come before the user's own: the option and the bundle's path. The
        // assertion protects the indexing below.
        ASSERT_EQ(got.size(), args.size() + 2);
        EXPECT_EQ(got[0], "-installbundle");
        // The path looks like /tmp/kzAb12Cd/bundle.zip: "/tmp/kz" and six more characters make 13,
        // and "/bundle.zip" adds 11, which gives 24. The first 13 characters are thus the
        // workspace, used again below.
        EXPECT_TRUE(got[1].rfind("/tmp/kz", 0) == 0 && got[1].size() == 24 &&
                    got[1].substr(13) == "/bundle.zip")
            << got[1];
        EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), args);
        EXPECT_EQ(read_file(inst.record + ".bundle"), "yes\n") << "the bundle exists while the agent runs";
        EXPECT_FALSE(file_exists(got[1].substr(0, 13))) << "the workspace is gone afterwards";
    }
    EXPECT_EQ(inst.agent_marker(), "local");
    EXPECT_TRUE(server.requests().empty()) << "a carried agent needs no network";
    EXPECT_FALSE(file_exists(inst.home / ".corvid"));
}

TEST_F(AgentRun, DownloadsOnceThenRunsTheCachedAgent) {
    inst.build(server.url("agent.zip"));
    ProcessResult first = inst.run({"x"});
    EXPECT_EQ(first.exit_code(), 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(inst.agent_marker(), "downloaded");
    // The first run asks with HEAD and then fetches with GET. The second run must stop after the
    // HEAD, because the cached agent is still current.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /agent.zip 200", "GET /agent.zip 200"}));
    ASSERT_TRUE(file_exists(cached_install()));
    struct stat st;
    ASSERT_EQ(stat((inst.home / ".corvid").c_str(), &st), 0);
    // The mask includes the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the cache is created private";

    // Mark the cached agent: a second unpack would overwrite the mark.
    std::string script = read_file(cached_install());
    // The 12 characters are the word with its two quotes. Should the script no longer contain it,
    // replace() throws and the test fails here instead of running an unmarked agent.
    script.replace(script.find("'downloaded'"), 12, "'cached'");
    write_file(cached_install(), script);
    // The list now holds the second run's requests only.
    server.clear_requests();
    ProcessResult second = inst.run({"x"});
    EXPECT_EQ(second.exit_code(), 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(inst.agent_marker(), "cached");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"HEAD /agent.zip 200"});
}

TEST_F(AgentRun, CorruptDownloadLeavesNoAgentAndNoZip) {
    inst.build(server.url("corrupt.zip"));
    ProcessOptions beside;
    beside.env["__KZ_BOOTSTRAP_INSTALLER_UNITTEST__"] = "1";
    // The second run would show anything harmful the first one left behind. Each run makes a HEAD
    // and a GET, which gives the four requests counted at the end.
    for (int run = 0; run < 2; ++run) {
        ProcessResult r = inst.run({}, beside);
        EXPECT_EQ(r.exit_code(), 255);
        // Only the last three lines are compared, so other messages may come before them.
        EXPECT_EQ(last_lines(r.err, 3), FAILED_AGENT);
        EXPECT_FALSE(file_exists(inst.cache_root() + "installagent"));
        EXPECT_FALSE(file_exists(inst.bin + "/InstallAgent.zip")) << "a later run must not take it";
        EXPECT_EQ(inst.agent_marker(), "");
    }
    // Both runs went to the server: the bad zip was never taken as local.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(AgentRun, FailedDownloadIgnoresAUsableCache) {
    inst.build(server.url("missing.zip"));
    // The slash binds tighter than the plus, so the path below home is formed first and then
    // joined to the command. Mode 700 makes the cache acceptable, so its permissions cannot be the
    // reason it is not used.
    sh("mkdir -p '" + inst.cache_root() + "installagent' && chmod -R 700 '" + inst.home / ".corvid" + "'");
    write_file(cached_install(), "echo cached > \"$AGENT_RECORD.marker\"\n");
    ProcessResult r = inst.run({});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err,
              "Could not reach the download server. Check your internet connectivity, proxy server, "
              "firewall, and virus scanner settings and rerun the installer.\nInstallation failed.\n");
    // The planted script would have written "cached", so an empty marker proves that it did not
    // run.
    EXPECT_EQ(inst.agent_marker(), "");
    EXPECT_TRUE(file_exists(cached_install())) << "the cache is left as it was";
}

TEST_F(AgentRun, ForeignCacheStopsTheRunBeforeAnyRequest) {
    inst.build(server.url("agent.zip"));
    const std::string tux = inst.cache_root();
    // Handing the directories to another user is what makes the cache foreign. The script is
    // written afterwards and would leave the marker "planted" if it were started.
    sh("mkdir -p '" + tux + "installagent' && chown -R 65534 '" + inst.home / ".corvid" + "'");
    write_file(tux + "installagent/install", "echo planted > \"$AGENT_RECORD.marker\"\n");
    ProcessResult r = inst.run({});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err, "Error: The installer cache directory " + inst.home / ".corvid" +
                         " is not private to the current user. Remove it or correct its owner and "
                         "permissions, then rerun the installer.\nInstallation failed.\n");
    EXPECT_EQ(inst.agent_marker(), "");
    // The ownership check has to come before the HEAD, so that a refused cache costs no network
    // access.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(file_exists(tux + "installagent/install")) << "nothing in the cache is removed";
}

TEST_F(AgentRun, CachedAgentOfAnUnprivilegedUser) {
    // The whole cycle as an ordinary user, whose cache is private to them.
    inst.build(server.url("agent.zip"));
    // The user must own the home directory to create a private cache in it, and needs write access
    // to the work directory as well.
    sh("chown 65534 '" + inst.home.path() + "' && chmod 777 '" + inst.work.path() + "'");
    ProcessOptions nobody;
    nobody.user = "65534";
    // The first run creates the cache as this user and the second has to accept it as private and
    // reuse it.
    for (int run = 0; run < 2; ++run) {
        ProcessResult r = inst.run({"as user"}, nobody);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(recorded_args(inst.record).back(), "as user");
    }
    EXPECT_EQ(server.requests().size(), 3u) << "HEAD and GET, then HEAD";
}

TEST_F(AgentRun, StartScriptAppearsOnlyOnceTheAgentIsComplete) {
    inst.build(server.url("agent.zip"));
    // A stand-in unzip runs the real one, and only then looks whether the
    // cache shows a start script while that unpack into the cache is done.
    // (Looking before it would miss an agent put in place too early.)
    ProcessOptions opts;
    // The real unzip's status is passed on, so the installer behaves as usual. Only unpacks whose
    // target lies below the cache are logged, which leaves out the bundle's unpack in /tmp.
    opts.env["PATH"] = standin_unzip(inst.work / "standin",
                                     "/usr/bin/unzip \"$@\"; rc=$?\n"
                                     "case \"$dest\" in\n"
                                     "  \"$CACHE\"*) if [ -e \"$CACHE/installagent/install\" ]; then echo present;"
                                     " else echo absent; fi >> \"$LOG\";;\n"
                                     "esac\n"
                                     "exit $rc\n");
    opts.env["CACHE"] = inst.cache_root();
    opts.env["LOG"] = inst.work / "unzip.log";
    // The server's ETag follows the file's modification time, so the later time in the second
    // round forces a new download. In that round an agent is already installed, and its start
    // script must also be out of place by the time the new unpack ends.
    for (const char* etag_change : {"first download", "update"}) {
        sh("touch -d @" + std::to_string(etag_change[0] == 'f' ? 1700000000 : 1700000100) + " '" +
           server.docroot() + "/agent.zip'");
        // With the log removed, the exact comparison below also proves that there was just one
        // unpack into the cache in this round.
        sh("rm -f '" + inst.work / "unzip.log" + "'");
        ProcessResult r = inst.run({}, opts);
        ASSERT_EQ(r.exit_code(), 0) << etag_change << ": " << r.err;
        EXPECT_EQ(read_file(inst.work / "unzip.log"), "absent\n") << etag_change;
        EXPECT_EQ(inst.agent_marker(), "downloaded") << etag_change;
    }
}

TEST_F(AgentRun, LeftoversOfKilledRunsAreSweptByTheNextUpdate) {
    inst.build(server.url("agent.zip"));
    // A normal run first, so that the cache exists and belongs to the right user before the
    // leftovers are put beside the agent.
    ASSERT_EQ(inst.run({}).exit_code(), 0);
    // What runs killed while unpacking or replacing an agent leave behind.
    const std::vector<std::string> leftovers = {"installagent.new-Ab12Cd", "installagent.old-Xy34Zw"};
    for (const std::string& name : leftovers) {
        const std::string d = inst.cache_root() + name;
        // Each leftover has a subdirectory and a file, so removing it takes a recursive delete.
        sh("mkdir -p '" + d + "/lib' && echo partial > '" + d + "/install'");
    }
    // A new modification time changes the ETag and makes the next run an update. Without it the
    // run would just start the cached agent, and the test is about the sweep that comes with an
    // update.
    sh("touch -d @1700000200 '" + server.docroot() + "/agent.zip'");
    ProcessResult r = inst.run({});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(inst.agent_marker(), "downloaded");
    for (const std::string& name : leftovers)
        EXPECT_FALSE(file_exists(inst.cache_root() + name)) << name;
}
