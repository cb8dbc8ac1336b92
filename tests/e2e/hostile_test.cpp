// The table of bad installer files run under Info-ZIP's and busybox's unzip
// (tests/support/bad_installer_files), anything else an unzip may leave in
// the workspace, payloads with awkward modes run by an ordinary user, and a
// terminal's Ctrl-C while unzip runs.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bad_installer_files.h"
#include "support/e2e.h"
#include "support/https_server.h"
#include "support/standin_unzip.h"

namespace {

const std::string AGENT_NAME = "InstallAgent_V2044k_Update_2_tux64.zip";

}  // namespace

TEST(Hostile, BadFilesStopBeforeAnythingRuns) {
    // An agent is cached from the server: a file taken for whole, or taken
    // for one without keys, would run it.
    HttpsServer server;
    Installation inst;
    ProcessOptions cached = run_with_cached_agent(server, AGENT_NAME, inst);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string whole = inst.work / "whole";
    sh("cp '" + inst.installer + "' '" + whole + "'");
    sh("mkdir '" + inst.work / "made" + "'");
    const std::vector<BadInstallerFile> rows = bad_installer_files(inst.work / "made", whole, inst.bundle);
    const std::string unzip_ran = inst.work / "unzip-ran";
    cached.env["UNZIP_RAN"] = unzip_ran;
    const std::string info_zip = recording_unzip(inst.work / "info-zip", "/usr/bin/unzip");
    const std::string busybox = recording_unzip(inst.work / "busybox", "/bin/busybox unzip");
    for (const BadInstallerFile& row : rows) {
        row.make(inst.installer);
        std::vector<std::pair<std::string, std::string>> unzips = {{"Info-ZIP", info_zip}};
        if (row.busybox)
            unzips.emplace_back("busybox", busybox);
        for (const auto& [unzip, path] : unzips) {
            inst.clear_record();
            sh("rm -f '" + unzip_ran + "'");
            server.clear_requests();
            ProcessOptions opts = cached;
            opts.env["PATH"] = path;
            const std::set<std::string> before = workspaces();
            ProcessResult r = inst.run({}, opts);
            EXPECT_TRUE(refused_before_anything_ran(r, inst, before, &server)) << row.what << " (" << unzip << ")";
            // None, or the payload's alone: the agent zip is refused before
            // its unzip.
            EXPECT_EQ(unzip_calls(unzip_ran), row.before_unzip ? 0 : 1)
                << row.what << " (" << unzip << ")";
        }
    }
}

namespace {

// Builds inst's installer file from its bundle, the unreachable URL and
// agent_zip as InstallAgent.zip, after running agent_dirs (shell) among the
// agent zip's unpacked files and payload_dirs among the payload's: modes
// made there are kept. top names what payload_dirs made at the top ("" for
// nothing). The installer file's directory is opened to everybody.
void build_with_modes(const Installation& inst, const std::string& agent_zip, const std::string& agent_dirs,
                      const std::string& payload_dirs, const std::string& top) {
    const std::string stage = inst.work / "stage";
    const std::string agent_stage = inst.work / "agent-stage";
    sh("mkdir '" + stage + "' '" + agent_stage + "' && cd '" + agent_stage + "' && unzip -qq '" + agent_zip +
       "' && " + (agent_dirs.empty() ? "true" : agent_dirs) +
       " && zip -qr ../stage/InstallAgent.zip . && cd ../stage && cp '" + inst.bundle +
       "' bundle.zip && printf '%s' '" + UNREACHABLE_URL + "' > installAgentURL.txt && " +
       (payload_dirs.empty() ? "true" : payload_dirs));
    std::vector<std::string> names = {"bundle.zip", "installAgentURL.txt", "InstallAgent.zip"};
    if (!top.empty())
        names.push_back(top);
    build_staged_installer(stage, names, inst.installer);
    sh("chmod 777 '" + inst.work.path() + "'");
}

const char* const READ_ONLY_DIRS = "mkdir -p ro/sub && echo x > ro/sub/f && chmod 555 ro/sub ro";

// A tree of read-only directories "d/d/...", a file in the deepest, as deep
// as names may go.
const char* const DEEP_READ_ONLY_TREE =
    "p=$(printf 'd/%.0s' $(seq 255)) && mkdir -p $p && echo x > ${p}f && find d -depth -type d -exec chmod 555 {} +";

}  // namespace

TEST(Hostile, AwkwardModesOfAnOrdinaryUsersRunLeaveNothing) {
    const struct {
        const char* what;
        std::string agent_dirs;    // made among the agent zip's files
        std::string payload_dirs;  // made among the payload's
        std::string top;           // what the latter made at the top
    } cases[] = {
        {"a read-only payload directory", "", READ_ONLY_DIRS, "ro"},
        {"a payload directory of mode 0111", "", "mkdir xo && echo y > xo/g && chmod 111 xo", "xo"},
        {"a payload directory its owner may read and write but not search", "",
         "mkdir nx && echo z > nx/h && chmod 600 nx", "nx"},
        {"a read-only directory in the payload's agent zip", READ_ONLY_DIRS, "", ""},
        {"a read-only tree as deep as names go in the payload", "", DEEP_READ_ONLY_TREE, "d"},
        {"a read-only tree as deep as names go in the payload's agent zip", DEEP_READ_ONLY_TREE, "", ""},
    };
    for (const auto& c : cases) {
        Installation inst;
        make_test_agent_zip(inst.work / "agent.zip", "payload");
        build_with_modes(inst, inst.work / "agent.zip", c.agent_dirs, c.payload_dirs, c.top);
        ProcessOptions nobody;
        nobody.user = "65534";
        const std::set<std::string> before = workspaces();
        // Fewer descriptors than the trees have levels: whatever walks them
        // must do with a bounded number.
        ProcessResult r = inst.run({"--nofile=128:128", inst.installer}, nobody, "/usr/bin/prlimit");
        EXPECT_EQ(r.exit_code(), 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(inst.agent_marker(), "payload") << c.what;
        EXPECT_EQ(new_workspaces(before), std::set<std::string>{}) << c.what;
    }
}

namespace {

// For the call $PHASE names ("payload" or "agent"), leaves a file where
// unzip will unpack $CLASH and runs the real unzip without -o, its standard
// input the FIFO $ANSWER that nobody writes and its question going to
// $ANSWER.asked: unzip asks whether to replace the file and waits for an
// answer until the signal comes. Other calls go straight on.
const char* const WAITING_UNZIP =
    "[ \"$call\" = \"$PHASE\" ] || exec /usr/bin/unzip \"$@\"\n"
    ": > \"$dest/$CLASH\"\n"
    "for a; do shift; [ \"$a\" = -o ] || set -- \"$@\" \"$a\"; done\n"
    "exec /usr/bin/unzip \"$@\" < \"$ANSWER\" 2> \"$ANSWER.asked\"\n";

}  // namespace

TEST(Hostile, CtrlCWhileUnzipRunsEndsTheRunByThatSignal) {
    const struct {
        const char* what;
        const char* phase;
        const char* clash;
        int sig;
        bool bash;         // bash, else dash, as /bin/sh
        bool term_before;  // a SIGTERM sent to the installer alone first
    } cases[] = {
        {"Ctrl-C while the payload is unpacked", "payload", "bundle.zip", SIGINT, false, false},
        {"Ctrl-C while the agent zip is unpacked", "agent", "install", SIGINT, false, false},
        {"Ctrl-\\ while the payload is unpacked", "payload", "bundle.zip", SIGQUIT, false, false},
        {"Ctrl-\\ while the agent zip is unpacked", "agent", "install", SIGQUIT, false, false},
        {"Ctrl-C while the payload is unpacked, bash as /bin/sh", "payload", "bundle.zip", SIGINT, true, false},
        {"Ctrl-C while the agent zip is unpacked, bash as /bin/sh", "agent", "install", SIGINT, true, false},
        // The SIGTERM is held while unzip runs and acted on once it returns:
        // the run ends by it, not by the Ctrl-C that ended unzip.
        {"Ctrl-C after a SIGTERM while the payload is unpacked", "payload", "bundle.zip", SIGINT, false, true},
        {"Ctrl-C after a SIGTERM while the agent zip is unpacked", "agent", "install", SIGINT, false, true},
    };
    for (const auto& c : cases) {
        Installation inst;
        make_test_agent_zip(inst.work / "InstallAgent.zip");
        inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
        const std::string answer = inst.work / "answer";
        sh("mkfifo '" + answer + "'");
        // Held open for writing and never written: unzip's read waits.
        const int held = open(answer.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (c.bash) {
            ASSERT_EQ(mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr), 0);
        }
        ProcessOptions opts;
        opts.env["PATH"] = standin_unzip(inst.work / "standin", WAITING_UNZIP);
        opts.env["PHASE"] = c.phase;
        opts.env["CLASH"] = c.clash;
        opts.env["ANSWER"] = answer;
        opts.cwd = inst.work.path();
        const std::set<std::string> before = workspaces();
        const int pid = inst.spawn({}, opts);
        // The real unzip's own question is the marker that it runs and waits.
        const std::string asked = answer + ".asked";
        EXPECT_TRUE(wait_until(
            [&] { return file_exists(asked) && read_file(asked).find("replace") != std::string::npos; }))
            << c.what << ": unzip did not ask";
        if (c.term_before)
            kill(pid, SIGTERM);
        // A terminal sends it to the whole foreground process group.
        kill(-pid, c.sig);
        const int status = wait_process(pid);
        close(held);
        if (c.bash)
            umount("/bin/sh");
        const int ended_by = c.term_before ? SIGTERM : c.sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ended_by) << c.what << ": status " << status;
        EXPECT_FALSE(WCOREDUMP(status)) << c.what;
        EXPECT_EQ(read_file(inst.work / "spawned.err"), "") << c.what;
        EXPECT_EQ(new_workspaces(before), std::set<std::string>{}) << c.what;
        EXPECT_EQ(inst.agent_marker(), "") << c.what << ": no agent may run";
    }
}

TEST(Hostile, AnOrdinaryUsersInterruptedRunRemovesReadOnlyDirectoriesToo) {
    Installation inst;
    // The agent says it started, then waits for the test.
    make_zip(inst.work / "agent.zip", {{"install", "echo started > \"$AGENT_RECORD.started\"\n"
                                                   "read go < \"$AGENT_RECORD.go\"\n"}});
    // The payload's own directories are made writable by the check after
    // unpacking; the agent zip's are unpacked after it.
    build_with_modes(inst, inst.work / "agent.zip", READ_ONLY_DIRS, "", "");
    sh("mkfifo -m 666 '" + inst.record + ".go'");
    ProcessOptions nobody;
    nobody.user = "65534";
    const std::set<std::string> before = workspaces();
    const int pid = inst.spawn({}, nobody);
    ASSERT_TRUE(wait_until([&] { return file_exists(inst.record + ".started"); })) << "the agent did not start";
    ASSERT_EQ(new_workspaces(before).size(), 1u);
    // Held until the agent ends, then acted on: the handler's own clean-up.
    kill(pid, SIGTERM);
    write_file(inst.record + ".go", "go\n");
    const int status = wait_process(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_EQ(read_file(inst.work / "spawned.err"), "");
    EXPECT_EQ(new_workspaces(before), std::set<std::string>{});
}

namespace {

// Runs the real unzip, then, for the payload's call, runs $EXTRA in its
// destination: what an unzip that read the installer file otherwise could
// have left there too.
const char* const ADDING_UNZIP =
    "/usr/bin/unzip \"$@\"; rc=$?\n"
    "[ \"$call\" = payload ] || exit $rc\n"
    "cd \"$dest\" && eval \"$EXTRA\" || exit 99\n"
    "exit $rc\n";

}  // namespace

TEST(Hostile, AnythingElseUnzipLeavesInTheWorkspaceStopsTheRun) {
    Installation inst;
    make_test_agent_zip(inst.work / "InstallAgent.zip", "payload");
    inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
    const std::string standin = standin_unzip(inst.work / "standin", ADDING_UNZIP);
    const struct {
        const char* what;
        const char* extra;  // run in the workspace after unzip
        bool refused;
    } cases[] = {
        {"nothing else", "true", false},
        {"a file", "echo x > extra", true},
        {"a directory", "mkdir extra", true},
        {"a link", "ln -s bundle.zip extra", true},
    };
    for (const auto& c : cases) {
        inst.clear_record();
        ProcessOptions opts;
        opts.env["PATH"] = standin;
        opts.env["EXTRA"] = c.extra;
        const std::set<std::string> before = workspaces();
        ProcessResult r = inst.run({}, opts);
        if (c.refused) {
            EXPECT_TRUE(refused_before_anything_ran(r, inst, before)) << c.what;
            continue;
        }
        EXPECT_EQ(r.exit_code(), 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(inst.agent_marker(), "payload") << c.what;
        EXPECT_EQ(new_workspaces(before), std::set<std::string>{}) << c.what;
    }
}
