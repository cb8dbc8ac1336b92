// Interrupted, concurrent and faulty runs: nothing of the user's is lost and
// nothing is left behind.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/e2e.h"
#include "support/https_server.h"
#include "support/standin_unzip.h"

namespace {

// Returns -1 when stat fails, so a missing file and an empty one both fail the callers' "> 0"
// test. That test passes once bytes have reached the disk.
off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The one workspace that appeared since before, or "".
std::string new_workspace(const std::set<std::string>& before) {
    std::set<std::string> fresh = new_workspaces(before);
    // The set is sorted: with several fresh workspaces the first name in order is taken. Polling
    // callers read "" as "not there yet" and ask again.
    return fresh.empty() ? "" : *fresh.begin();
}

// Whether a fresh agent is being unpacked in the cache (its unpack directory
// beside the agent cache directory has appeared).
bool unpack_started(const std::string& cache_root) {
    for (const std::string& name : agent_leftovers(cache_root)) {
        // rfind with position 0 can match at the start alone, so this is a prefix test that does
        // not search the rest of the name.
        if (name.rfind("installagent.new-", 0) == 0)
            return true;
    }
    return false;
}

// Whether pid is blocked on a flock another process holds: /proc/locks
// lists such a waiter as "N: -> FLOCK ADVISORY WRITE <pid> ...".
bool waits_for_a_lock(int pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string number, arrow, kind, mode, access, who;
        // A held lock has no arrow, so its fields move up by one: "1: FLOCK ADVISORY WRITE 42 ..."
        // puts FLOCK into arrow and is passed over. In "1: -> FLOCK ADVISORY WRITE 42 ..." the
        // sixth field, who, is "42", compared as text with pid.
        if (in >> number >> arrow >> kind >> mode >> access >> who && arrow == "->" &&
            kind == "FLOCK" && who == std::to_string(pid))
            return true;
    }
    return false;
}

// Deletes whatever workspaces are new since before was taken, so that snapshot must be older than
// the run being cleaned up after. A run killed by SIGKILL cannot do this itself, as that signal
// cannot be caught.
void remove_new_workspaces(const std::set<std::string>& before) {
    for (const std::string& w : new_workspaces(before))
        sh("rm -rf '" + w + "'");
}

// The fixture is built anew for each test, so request logs, caches and records do not carry over
// from one test to the next. Most of the tests follow one pattern: snapshot the workspaces, spawn
// the installer, poll until it reaches a known point, disturb it, then check its wait status and
// what is left on disk.
class Fault : public ::testing::Test {
protected:
    // At 4096 bytes a second the 1048576 bytes of slow.zip need about 256 seconds, so a signal
    // sent after the first bytes arrive still lands in the middle of the download.
    HttpsServer server{R"(
        location = /slow.zip { limit_rate 4k; }
    )"};
    Installation inst;

    void SetUp() override {
        make_test_agent_zip(server.docroot() + "/agent.zip", "downloaded");
        // Random bytes are enough here: the tests that fetch slow.zip cut the transfer short, so
        // it is never unpacked and need not be a real zip.
        sh("head -c 1048576 /dev/urandom > '" + server.docroot() + "/slow.zip'");
    }
    // Picks the logged requests that start with the method and a space: "GET" matches "GET
    // /agent.zip 200" but not "HEAD /agent.zip 200". Log order is kept.
    std::vector<std::string> requests_of(const std::string& method) const {
        std::vector<std::string> all = server.requests(), some;
        std::copy_if(all.begin(), all.end(), std::back_inserter(some),
                     [&](const std::string& r) { return r.rfind(method + " ", 0) == 0; });
        return some;
    }
};

}  // namespace

TEST_F(Fault, InterruptDuringADownloadRemovesTheWorkspace) {
    inst.build(server.url("slow.zip"));
    const struct {
        int sig;
        // When true, the run gets the extra environment variable and its partial zip is looked for
        // in the installer's own directory instead of the workspace. A workspace is still expected
        // to appear.
        bool beside;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, true}};
    for (const auto& c : cases) {
        ProcessOptions opts;
        if (c.beside)
            opts.env["__KZ_BOOTSTRAP_INSTALLER_UNITTEST__"] = "";
        // Must be taken before the spawn, or the run's own workspace could already be in the
        // snapshot and would never count as new.
        std::set<std::string> before = workspaces();
        int pid = inst.spawn({}, opts);
        std::string workspace;
        ASSERT_TRUE(wait_until([&] {
            workspace = new_workspace(before);
            const std::string unpack_dir = c.beside ? inst.bin : workspace;
            return !workspace.empty() && size_of(unpack_dir + "/InstallAgent.zip") > 0;
        })) << "the download did not start";
        // A positive pid signals the installer process alone, not its whole group, so any clean-up
        // seen below is the installer's own doing.
        kill(pid, c.sig);
        int status = wait_process(pid);
        // The run has to die by the signal itself. A handler that cleaned up and then exited with
        // a code such as 130 would fail here, because the parent could not tell that it was
        // interrupted.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_FALSE(file_exists(workspace));
        EXPECT_EQ(read_file(inst.work / "spawned.err"), "") << "no message";
        if (c.beside) {
            EXPECT_FALSE(file_exists(inst.bin + "/InstallAgent.zip")) << "partial zip left";
            // In this mode the download sits beside the user's bundle, so the clean-up has to take
            // the partial zip and spare its neighbour.
            EXPECT_TRUE(file_exists(inst.bin + "/bundle.zip"));
        }
        remove_new_workspaces(before);
    }
}

TEST_F(Fault, SignalIgnoredAtStartStaysIgnored) {
    inst.build(server.url("slow.zip"));
    std::set<std::string> before = workspaces();
    // The shell sets SIGHUP to ignored and then execs the installer. An ignored signal stays
    // ignored across exec, and exec keeps the process id, so pid is the installer itself. The
    // second "sh" fills $0, leaving the installer path as "$@".
    int pid = inst.spawn({"sh", "-c", "trap '' HUP; exec \"$@\"", "sh", inst.installer}, {}, "env");
    std::string workspace;
    ASSERT_TRUE(wait_until([&] {
        workspace = new_workspace(before);
        return !workspace.empty() && size_of(workspace + "/InstallAgent.zip") > 0;
    }));
    kill(pid, SIGHUP);
    // Gives a SIGHUP that was wrongly acted on time to end the run before the next line looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // With WNOHANG, waitpid returns 0 while the child still runs; it would return pid, and reap
    // it, had the run ended.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "SIGHUP ended a run started under nohup";
    // Shows that the other signals are still handled: SIGTERM must end the same run and remove its
    // workspace.
    kill(pid, SIGTERM);
    int status = wait_process(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(file_exists(workspace));
}

TEST_F(Fault, TerminationWaitsForTheRunningAgent) {
    // The agent reports its start, sleeps a second, then writes .done if its second argument is
    // still a file. An installer that removed the workspace as soon as SIGTERM came would take
    // that file away during the sleep, and .done would be missing.
    make_zip(inst.work / "InstallAgent.zip",
             {{"install", "echo started > \"$AGENT_RECORD.started\"; sleep 1;"
                          " [ -f \"$2\" ] && echo bundle-still-there > \"$AGENT_RECORD.done\"\n"}});
    inst.build(server.url("agent.zip"), inst.work / "InstallAgent.zip");
    std::set<std::string> before = workspaces();
    int pid = inst.spawn({});
    ASSERT_TRUE(wait_until([&] { return file_exists(inst.record + ".started"); }));
    const std::string workspace = new_workspace(before);
    kill(pid, SIGTERM);
    int status = wait_process(pid);
    EXPECT_EQ(read_file(inst.record + ".done"), "bundle-still-there\n");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(file_exists(workspace));
}

TEST_F(Fault, ConcurrentRunsDownloadOnce) {
    inst.build(server.url("agent.zip"));
    for (int runs : {2, 4}) {
        // Empties the cache so that the round of four starts as cold as the round of two.
        // Otherwise it would find the agent already there and the count of one GET would not hold.
        sh("rm -rf '" + inst.home / ".corvid" + "'");
        server.clear_requests();
        std::vector<int> pids;
        for (int i = 0; i < runs; ++i) {
            ProcessOptions opts;
            // Each run records to its own file, so the marker check below proves that every run
            // started a complete agent, not just the one that downloaded it.
            opts.env["AGENT_RECORD"] = inst.work / ("record" + std::to_string(i));
            add_installer_env(opts, inst);
            pids.push_back(spawn_process({inst.installer}, opts, inst.work / "out",
                                         inst.work / ("err" + std::to_string(i))));
        }
        for (int i = 0; i < runs; ++i) {
            int status = wait_process(pids[static_cast<size_t>(i)]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << read_file(inst.work / ("err" + std::to_string(i)));
            EXPECT_EQ(read_file(inst.work / ("record" + std::to_string(i)) + ".marker"), "downloaded\n");
        }
        EXPECT_EQ(requests_of("GET").size(), 1u) << runs << " runs";
        // Each run asks the server about the agent with a HEAD, yet a single GET serves them all:
        // with four runs, four HEADs and one GET.
        EXPECT_EQ(requests_of("HEAD").size(), static_cast<size_t>(runs));
        EXPECT_TRUE(file_exists(inst.cache_root() + "installagent/install"));
    }
}

TEST_F(Fault, KilledRunsNeverLeaveAPartialAgent) {
    // An agent of many files whose start script tells whether all are there.
    // The script comes first in the archive (names sort), so a partial unpack
    // has it without the rest.
    std::map<std::string, std::string> files = {
        {"install", "n=$(ls \"$(dirname \"$0\")/zfiles\" | wc -l);"
                    " if [ \"$n\" = 3000 ]; then echo complete; else echo partial; fi"
                    " > \"$AGENT_RECORD.marker\"\n"},
        {"zfiles/", ""}};
    for (int i = 0; i < 3000; ++i)
        files["zfiles/f" + std::to_string(i)] = std::string(256, static_cast<char>('a' + i % 26));
    make_zip(server.docroot() + "/many.zip", files);
    inst.build(server.url("many.zip"));
    // A fixed seed gives the same sequence of delays in every execution of the test.
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        // A new ETag each round, so that every run downloads and unpacks.
        sh("touch -d @" + std::to_string(1700000000 + round) + " '" + server.docroot() + "/many.zip'");
        std::set<std::string> before = workspaces();
        int pid = inst.spawn({});
        // Half the rounds aim at the unpacking: wait for it to begin. A
        // round whose wait saw no unpack would kill a finished run and
        // prove nothing.
        if (round % 2) {
            ASSERT_TRUE(wait_until([&] { return unpack_started(inst.cache_root()); }))
                << "round " << round << ": no unpack was seen";
        }
        // Odd rounds wait 0 to 59 ms from the moment the unpacking was seen; even rounds wait 0 to
        // 249 ms from the spawn, which spreads their kills over the earlier steps too.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (round % 2 ? 60 : 250)));
        // The negative pid kills the whole process group, so a child such as unzip cannot live on
        // and finish the work after the installer is dead.
        kill(-pid, SIGKILL);
        wait_process(pid);
        remove_new_workspaces(before);

        // The killed run may have got as far as starting the agent. Without this, its marker could
        // pass for that of the next run.
        sh("rm -f '" + inst.record + ".marker'");
        // This run meets whatever the killed one left in the cache and must recover from it
        // without help.
        ProcessResult next = inst.run({});
        EXPECT_EQ(next.exit_code(), 0) << "round " << round << ": " << next.err;
        EXPECT_EQ(inst.agent_marker(), "complete") << "round " << round;
    }
}

TEST_F(Fault, FullWorkspaceFileSystemFailsTheUnpackingAtOnce) {
    // Random data hardly compresses, so bundle.zip stays near 1 MiB and cannot fit into the 256
    // KiB file system.
    sh("head -c 1048576 /dev/urandom > '" + inst.work / "big" + "' && cd '" + inst.work.path() +
       "' && rm -f bundle.zip && zip -q bundle.zip big");
    make_test_agent_zip(inst.work / "InstallAgent.zip");
    inst.build(server.url("agent.zip"), inst.work / "InstallAgent.zip");
    // A private /tmp of 256 KiB; the installer file is reached through /mnt.
    // Standard input is a pipe that holds its own writer (a FIFO opened for
    // both), so a question asked there would wait for ever; the time-out
    // only guards the suite.
    sh("mkfifo '" + inst.work / "console" + "'");
    // The order matters: the bind to /mnt comes before the tmpfs covers /tmp, so a work directory
    // under /tmp stays reachable. Making the mounts private first keeps them from spreading
    // outside. The listing of /tmp comes last, so a leftover workspace would add lines after the
    // status and break the comparison below.
    const std::string script =
        "mount --make-rprivate / && mount --rbind \"$1\" /mnt && "
        "mount -t tmpfs -o size=256k,mode=1777 tmpfs /tmp && "
        "timeout 60 /mnt/bin/setup 0<> /mnt/console; echo \"status=$?\" >&2; ls -A /tmp >&2";
    ProcessOptions opts;
    opts.env["AGENT_RECORD"] = "/mnt/record";
    add_installer_env(opts, inst);
    ProcessResult r = run_process({"unshare", "--mount", "sh", "-c", script, "sh", inst.work.path()}, opts);
    std::vector<std::string> expected = PAYLOAD_FAILED;
    // An installer that hung on a question would be ended by timeout, which reports 124 rather
    // than 255.
    expected.push_back("status=255");
    EXPECT_EQ(last_lines(r.err, 3), expected) << r.err;
    EXPECT_FALSE(file_exists(inst.record)) << "the agent must not get a truncated bundle";
}

TEST_F(Fault, FullCacheFileSystemFailsAtOnceAndLeavesNoAgent) {
    // The tiny install script fits into the small file system and the 1 MiB file after it does
    // not, so the unpacking fails with part of the agent already written.
    sh("head -c 1048576 /dev/urandom > '" + inst.work / "big" + "' && cd '" + inst.work.path() +
       "' && printf 'echo x\\n' > install && zip -q '" + server.docroot() + "/big-agent.zip' install big");
    inst.build(server.url("big-agent.zip"));
    // This test process has its own mount namespace, shared by its children.
    ASSERT_EQ(mount("tmpfs", inst.home.path().c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0);
    // Standard input is a console that never answers (a FIFO opened for both
    // reading and writing): unzip's question about the full disk would wait
    // there for ever. The time-out only guards the suite.
    sh("mkfifo '" + inst.work / "console" + "'");
    ProcessOptions opts;
    add_installer_env(opts, inst);
    ProcessResult r = run_process({"sh", "-c", "timeout 60 \"$1\" 0<> \"$2\"; echo \"status=$?\" >&2",
                                   "sh", inst.installer, inst.work / "console"},
                                  opts);
    std::vector<std::string> expected = FAILED_AGENT;
    expected.push_back("status=255");
    EXPECT_EQ(last_lines(r.err, 4), expected) << r.err;
    // The lock and the validate string are the two entries that may stay in the cache directory;
    // anything more in the listing is a leftover.
    EXPECT_EQ(run_process({"ls", "-A", inst.cache_root()}).out, ".lock\n.validatestring\n")
        << "neither a partial agent nor an unpack directory is left";
    umount(inst.home.path().c_str());
}

TEST_F(Fault, UnwritableHomeStillAsksTheServer) {
    inst.build(server.url("agent.zip"));
    // User 65534 can enter the home directory but not write to it, while the work directory is
    // opened so that the run can still write its record there.
    sh("chmod 755 '" + inst.home.path() + "' && chmod 777 '" + inst.work.path() + "'");
    ProcessOptions nobody;
    nobody.user = "65534";
    ProcessResult r = inst.run({}, nobody);
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(last_lines(r.err, 3), FAILED_AGENT);
    // The exact list shows that the failure at home comes neither before the HEAD nor before the
    // GET, and that nothing is retried.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /agent.zip 200", "GET /agent.zip 200"}));
    EXPECT_EQ(run_process({"ls", "-A", inst.home.path()}).out, "");
}

TEST_F(Fault, DroppedConnectionFailsTheDownload) {
    inst.build(server.url("slow.zip"));
    std::set<std::string> before = workspaces();
    int pid = inst.spawn({});
    std::string workspace;
    ASSERT_TRUE(wait_until([&] {
        workspace = new_workspace(before);
        return !workspace.empty() && size_of(workspace + "/InstallAgent.zip") > 0;
    }));
    // Ends the server's side of the transfer while the zip is incomplete, so the installer sees a
    // broken connection rather than a refused one.
    server.kill_workers();
    int status = wait_process(pid);
    // Unlike in the signal tests, the run must end by itself with a normal exit, after printing
    // its messages.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    const std::string err = read_file(inst.work / "spawned.err");
    EXPECT_EQ(err.rfind("Error: Download process failed - ", 0), 0u) << err;
    EXPECT_EQ(last_lines(err, 1), std::vector<std::string>{"Installation failed."});
    EXPECT_FALSE(file_exists(inst.cache_root() + "installagent"));
    EXPECT_FALSE(file_exists(workspace));
}

TEST_F(Fault, SecondRunLeavesTheFirstRunsUnpackingAlone) {
    inst.build(server.url("agent.zip"));
    // A stand-in unzip that, once, after unpacking into the cache, holds the
    // first run there until the test opens the gate: the order of the two
    // runs is pinned, not timed.
    const std::string gate = inst.work / "gate";
    // The plain file is a token for "once": mv succeeds for the first call that takes it and fails
    // for later ones. The FIFO does the holding, since opening it for reading blocks until someone
    // opens it for writing.
    sh("mkfifo '" + gate + ".fifo' && touch '" + gate + "'");
    const std::string standin = standin_unzip(inst.work / "standin",
                                              "/usr/bin/unzip \"$@\"; rc=$?\n"
                                              "case \"$dest\" in\n"
                                              "  \"$CACHE\"installagent.new-*)\n"
                                              "    if mv \"$GATE\" \"$GATE.taken\" 2>/dev/null; then\n"
                                              "      : > \"$GATE.reached\"; read -r go < \"$GATE.fifo\"; fi;;\n"
                                              "esac\n"
                                              "exit $rc\n");
    const auto start = [&](const std::string& name) {
        ProcessOptions opts;
        opts.env["PATH"] = standin;
        opts.env["CACHE"] = inst.cache_root();
        opts.env["GATE"] = gate;
        opts.env["AGENT_RECORD"] = inst.work / name;
        add_installer_env(opts, inst);
        return spawn_process({inst.installer}, opts, inst.work / (name + ".out"),
                             inst.work / (name + ".err"));
    };
    const int first = start("first");
    ASSERT_TRUE(wait_until([&] { return file_exists(gate + ".reached"); }))
        << "the first run did not unpack into the cache";
    // Checked while the first run is held, so the one leftover is that run's unpack directory, the
    // very thing the second run must not remove.
    ASSERT_EQ(agent_leftovers(inst.cache_root()).size(), 1u) << "its unpack directory";
    const int second = start("second");
    // The gate must not open before the second run is seen waiting; otherwise the first could
    // finish early and the two would never overlap.
    ASSERT_TRUE(wait_until([&] { return waits_for_a_lock(second); }))
        << "the second run did not wait for the cache lock";
    write_file(gate + ".fifo", "go\n");

    // Zero is the raw wait status, which means a normal exit with code 0 and no signal.
    EXPECT_EQ(wait_process(first), 0) << read_file(inst.work / "first.err");
    EXPECT_EQ(read_file(inst.work / "first.marker"), "downloaded\n") << "a complete agent";
    EXPECT_EQ(wait_process(second), 0) << read_file(inst.work / "second.err");
    EXPECT_EQ(read_file(inst.work / "second.marker"), "downloaded\n");
    EXPECT_EQ(requests_of("GET").size(), 1u) << "the second run found the agent current";
}
