// Installer files laid out so that unzip would unpack something other than
// what the installer checked, payloads with awkward modes run by an ordinary
// user, and a terminal's Ctrl-C while unzip runs.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e.h"
#include "support/https_server.h"
#include "support/minisign.h"

namespace {

const std::string AGENT_NAME = "InstallAgent_V2044k_Update_2_tux64.zip";

// A search path whose unzip notes each call in $UNZIP_RAN, then runs real
// (Info-ZIP's "/usr/bin/unzip" or "/bin/busybox unzip").
std::string recording_unzip_path(const TempDir& t, const std::string& name, const std::string& real) {
    const std::string dir = t / name;
    sh("mkdir -p '" + dir + "'");
    write_file(dir + "/unzip", "#!/bin/sh\necho \"$*\" >> \"$UNZIP_RAN\"\nexec " + real + " \"$@\"\n");
    sh("chmod 755 '" + dir + "/unzip'");
    return dir + ":" + DEFAULT_PATH;
}

}  // namespace

namespace {

// Agent zips for the hostile files, each leaving its own marker if it ran:
// one with a bundle.zip of its own, one with a link of that name, one
// without an install (and an install to carry beside it in the payload),
// and two plain ones.
struct HostileAgents {
    std::string with_bundle, with_link, without_install, script, a, b, damaged;
};

HostileAgents make_hostile_agents(const TempDir& t) {
    HostileAgents h{t / "with-bundle/InstallAgent.zip", t / "with-link/InstallAgent.zip",
                    t / "without-install/InstallAgent.zip", t / "install", t / "a.zip", t / "b.zip",
                    t / "damaged/InstallAgent.zip"};
    // A stored member one byte off its CRC-32 (busybox's unzip checks none).
    sh("mkdir '" + t / "damaged" + "'");
    make_test_agent_zip(h.damaged, "damaged");
    write_file(t / "damaged/data", "the agent's data\n");
    sh("cd '" + t / "damaged" + "' && zip -q0 InstallAgent.zip data");
    std::string damaged = read_file(h.damaged);
    damaged[damaged.find("the agent's data")] ^= 1;
    write_file(h.damaged, damaged);
    make_test_agent_zip(t / "a.zip", "a");
    make_test_agent_zip(t / "b.zip", "b");
    sh("mkdir '" + t / "with-bundle" + "' '" + t / "with-link" + "' '" + t / "without-install" + "'");
    make_test_agent_zip(h.with_bundle, "with-bundle");
    make_bundle(t / "with-bundle/bundle.zip");
    sh("cd '" + t / "with-bundle" + "' && zip -q InstallAgent.zip bundle.zip");
    make_test_agent_zip(h.with_link, "with-link");
    sh("cd '" + t / "with-link" + "' && ln -s install bundle.zip && zip -qy InstallAgent.zip bundle.zip");
    make_zip(h.without_install, {{"run.sh", "echo without-install > \"$AGENT_RECORD.marker\"\n"}});
    write_file(h.script, "echo payload-install > \"$AGENT_RECORD.marker\"\n");
    return h;
}

// A name of more than 4,096 bytes, in components of 200.
std::string long_name() {
    std::string name;
    for (int i = 0; i < 21; ++i)
        name += std::string(200, 'n') + "/";
    return name + "f";
}

}  // namespace

TEST(Hostile, FilesUnzipWouldReadOtherwiseStopBeforeAnythingRuns) {
    HttpsServer server;
    Installation inst;
    ProcessOptions cached = run_with_cached_agent(server, AGENT_NAME, inst);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string whole = inst.work / "whole";
    sh("cp '" + inst.installer + "' '" + whole + "'");
    // An agent that would run if unzip unpacked it, and a bundle of the same
    // size as the real one.
    make_test_agent_zip(inst.work / "hidden-agent.zip", "hidden");
    std::string swapped = read_file(inst.bundle);
    swapped[swapped.size() / 2] ^= 1;
    write_file(inst.work / "swapped.zip", swapped);
    const std::string hidden = inst.work / "hidden-agent.zip";
    const std::string swapped_bundle = inst.work / "swapped.zip";
    const HostileAgents agents = make_hostile_agents(inst.work);
    // Key files the installer cannot read: a file that carries one must not
    // be taken for one without keys (here it would run the cached agent).
    const MinisignKeyFiles key = make_minisign_key(inst.work.path(), "key");
    const std::string empty_key = inst.work / "empty.pub";
    const std::string key_twice = inst.work / "twice.pub";
    const std::string huge_key = inst.work / "huge.pub";
    write_file(empty_key, "");
    write_file(key_twice, read_file(key.public_file) + read_file(key.public_file));
    write_file(huge_key, "untrusted comment: " + std::string(32768, 'c') + "\n" +
                             read_file(key.public_file).substr(read_file(key.public_file).find('\n') + 1));
    const std::string no_keys = "installAgentKey.pub does not hold minisign public keys: ";
    const std::string in_agent = "the agent zip InstallAgent.zip: ";
    const std::string collides = in_agent + "an entry of the agent zip is, or lies below, a name of the payload: ";
    const std::string disagree = "an entry's local header and directory record disagree on its ";
    const struct {
        const char* what;
        std::string kind;
        std::vector<std::string> args;
        bool busybox;        // tried with busybox's unzip too
        int unzip_calls;     // before the refusal: none, or the payload's (an agent zip's case)
        std::string reason;  // what examine-installer says; "" for any
    } cases[] = {
        {"a zip in the end record's comment", "zip-in-comment", {hidden}, true, 0,
         "a later end record follows the one that ends the file"},
        {"a zip in the end record's comment with another bundle.zip", "zip-in-comment",
         {hidden, swapped_bundle}, true, 0, "a later end record follows the one that ends the file"},
        {"a local extra length pointing unzip past the directory", "local-extra-past-directory",
         {swapped_bundle}, true, 0, ""},
        {"a local name that differs from the directory's", "local-name-differs", {}, true, 0,
         "an entry's local header does not match its directory record: installAgentURL.txt"},
        {"a bit flipped in the deflated URL file", "url-crc-flip", {}, true, 1, ""},
        {"an empty name component", "odd-entry", {bootstrap_exe(), "a//b"}, true, 0,
         "an entry's name is not plain: a//b"},
        {"a control character in a name", "odd-entry", {bootstrap_exe(), "a\x01" "b"}, true, 0,
         "an entry's name is not plain: a\\x01b"},
        {"a link entry made on host 0", "odd-entry", {bootstrap_exe(), "bundle.lnk", "link"}, false, 0,
         "an entry is a symbolic link: bundle.lnk"},
        {"an agent zip holding a bundle.zip of its own", "payload-with",
         {"InstallAgent.zip=@" + agents.with_bundle}, true, 1, collides + "bundle.zip"},
        {"an agent zip holding a link named bundle.zip", "payload-with",
         {"InstallAgent.zip=@" + agents.with_link}, true, 1, collides + "bundle.zip"},
        {"a damaged member in the agent zip", "payload-with", {"InstallAgent.zip=@" + agents.damaged}, true, 1,
         in_agent + "an entry's CRC-32 does not match the directory's: data"},
        {"an install beside an agent zip without one", "payload-with",
         {"install=@" + agents.script, "InstallAgent.zip=@" + agents.without_install}, true, 1,
         in_agent + "the agent zip holds no regular file install at its top level"},
        {"bundle.zip stored in the directory and deflated in its local header", "local-method-differs", {}, true,
         0, disagree + "method: bundle.zip"},
        {"a second directory named by zip64 end records", "zip64-second-directory", {swapped_bundle}, true, 0,
         "the zip64 end record disagrees with the end record"},
        {"Unicode path fields swapping two names", "unicode-path-swap", {}, true, 0,
         "an entry carries a Unicode path or comment field, which Info-ZIP's unzip would use: bundle.zip"},
        {"two entries named bundle.zip", "duplicate-bundle", {swapped_bundle}, true, 0,
         "two entries have the same name: bundle.zip"},
        {"two agent zips", "payload-with",
         {"InstallAgent_a.zip=@" + agents.a, "InstallAgent_b.zip=@" + agents.b}, true, 0,
         "the payload holds more than one agent zip: InstallAgent_b.zip"},
        {"a directory named like an agent zip beside one", "payload-with",
         {"InstallAgent_a.zip/install=@" + agents.script, "InstallAgent_b.zip=@" + agents.b}, true, 0,
         "the payload holds more than one agent zip: InstallAgent_b.zip"},
        {"a read-only tree 1100 levels deep", "deep-tree", {"1100"}, true, 0, ""},
        {"a read-only tree 1100 levels deep in the agent zip", "deep-tree", {"1100", hidden}, true, 1, ""},
        {"the encryption flag in the URL file's local header only", "url-flag", {"0", "local"}, true, 0,
         disagree + "flags: installAgentURL.txt"},
        {"the encryption flag in both of the URL file's headers", "url-flag", {"0", "both"}, true, 0,
         "an entry is encrypted: installAgentURL.txt"},
        {"another CRC-32 in the URL file's local header", "local-crc-differs", {}, true, 0,
         disagree + "CRC-32: installAgentURL.txt"},
        {"an entry bundle.zip;1", "odd-entry", {bootstrap_exe(), "bundle.zip;1"}, true, 0,
         "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: bundle.zip;1"},
        {"a name of more than 4,096 bytes", "odd-entry", {bootstrap_exe(), long_name()}, true, 0,
         "an entry's name is longer than 3072 bytes: " + long_name()},
        {"a secret key as the key file", "payload-with", {"installAgentKey.pub=@" + key.secret_file}, true, 0,
         no_keys + "key 1: its key line is not the base64 of 42 bytes"},
        {"an empty key file", "payload-with", {"installAgentKey.pub=@" + empty_key}, true, 0,
         no_keys + "it holds no key"},
        {"one key twice in the key file", "payload-with", {"installAgentKey.pub=@" + key_twice}, true, 0,
         no_keys + "key ID " + key.id + " appears twice"},
        {"a key file below a directory of its name", "payload-with",
         {"installAgentKey.pub/key.pub=@" + key.public_file}, true, 0,
         "the payload's key file is not a file: installAgentKey.pub/key.pub"},
        {"a key file larger than 32 KiB", "payload-with", {"installAgentKey.pub=@" + huge_key}, true, 0,
         "the payload's key file is larger than 32768 bytes: installAgentKey.pub"},
    };
    const std::string info_zip = recording_unzip_path(inst.work, "info-zip", "/usr/bin/unzip");
    const std::string busybox = recording_unzip_path(inst.work, "busybox", "/bin/busybox unzip");
    const std::string unzip_ran = inst.work / "unzip-ran";
    cached.env["UNZIP_RAN"] = unzip_ran;
    for (const auto& c : cases) {
        make_hostile_installer(c.kind, whole, inst.installer, c.args);
        ProcessResult examined = run_process({examine_exe(), inst.installer});
        EXPECT_EQ(examined.exit_code(), 1) << c.what << ": " << examined.out << examined.err;
        EXPECT_EQ(examined.out.compare(0, 11, "whole: no ("), 0) << c.what << ": " << examined.out;
        if (!c.reason.empty()) {
            EXPECT_EQ(examined.out.substr(0, examined.out.find('\n')), "whole: no (" + c.reason + ")") << c.what;
        }
        std::vector<std::pair<std::string, std::string>> unzips = {{"Info-ZIP", info_zip}};
        if (c.busybox)
            unzips.emplace_back("busybox", busybox);
        for (const auto& [unzip, path] : unzips) {
            sh("rm -f '" + inst.record + "' '" + inst.record + ".marker' '" + unzip_ran + "'");
            server.clear_requests();
            ProcessOptions opts = cached;
            opts.env["PATH"] = path;
            const std::set<std::string> before = workspaces();
            ProcessResult r = inst.run({}, opts);
            EXPECT_EQ(r.exit_code(), 255) << c.what << " (" << unzip << "): " << r.err;
            EXPECT_EQ(last_lines(r.err, 2), PAYLOAD_FAILED) << c.what << " (" << unzip << ")";
            EXPECT_EQ(inst.agent_marker(), "") << c.what << " (" << unzip << "): no agent may run";
            EXPECT_EQ(server.requests(), std::vector<std::string>{}) << c.what << " (" << unzip << ")";
            EXPECT_EQ(new_workspaces(before), std::set<std::string>{}) << c.what << " (" << unzip << ")";
            const std::string ran = file_exists(unzip_ran) ? read_file(unzip_ran) : "";
            EXPECT_EQ(static_cast<int>(std::count(ran.begin(), ran.end(), '\n')), c.unzip_calls)
                << c.what << " (" << unzip << "): unzip ran: " << ran;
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

// Stands in for unzip on PATH. For the call $PHASE names ("payload", or
// "agent": the call with -o), it leaves a file where unzip will unpack
// $CLASH and runs the real unzip without -o, its standard input the FIFO
// $ANSWER that nobody writes and its question going to $ANSWER.asked: unzip
// asks whether to replace the file and waits for an answer until the signal
// comes. Other calls go straight on.
const char* const WAITING_UNZIP =
    "#!/bin/sh\n"
    "case \" $* \" in *' -o '*) call=agent;; *) call=payload;; esac\n"
    "[ \"$call\" = \"$PHASE\" ] || exec /usr/bin/unzip \"$@\"\n"
    "dest=; prev=; for a; do [ \"$prev\" = -d ] && dest=$a; prev=$a; done\n"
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
        const std::string bin = inst.work / "standin";
        const std::string answer = inst.work / "answer";
        sh("mkdir '" + bin + "' && mkfifo '" + answer + "'");
        write_file(bin + "/unzip", WAITING_UNZIP);
        sh("chmod 755 '" + bin + "/unzip'");
        // Held open for writing and never written: unzip's read waits.
        const int held = open(answer.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (c.bash) {
            ASSERT_EQ(mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr), 0);
        }
        ProcessOptions opts;
        opts.env["PATH"] = bin + ":" + DEFAULT_PATH;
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

// Stands in for unzip on PATH: runs the real unzip, then, for the payload's
// call (the one without -o), runs $EXTRA in its destination: what an unzip
// that read the installer file otherwise could have left there too.
const char* const ADDING_UNZIP =
    "#!/bin/sh\n"
    "/usr/bin/unzip \"$@\"; rc=$?\n"
    "case \" $* \" in *' -o '*) exit $rc;; esac\n"
    "dest=; prev=; for a; do [ \"$prev\" = -d ] && dest=$a; prev=$a; done\n"
    "cd \"$dest\" && eval \"$EXTRA\" || exit 99\n"
    "exit $rc\n";

}  // namespace

TEST(Hostile, AnythingElseUnzipLeavesInTheWorkspaceStopsTheRun) {
    Installation inst;
    make_test_agent_zip(inst.work / "InstallAgent.zip", "payload");
    inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
    const std::string bin = inst.work / "standin";
    sh("mkdir '" + bin + "'");
    write_file(bin + "/unzip", ADDING_UNZIP);
    sh("chmod 755 '" + bin + "/unzip'");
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
        sh("rm -f '" + inst.record + ".marker'");
        ProcessOptions opts;
        opts.env["PATH"] = bin + ":" + DEFAULT_PATH;
        opts.env["EXTRA"] = c.extra;
        const std::set<std::string> before = workspaces();
        ProcessResult r = inst.run({}, opts);
        if (c.refused) {
            EXPECT_EQ(r.exit_code(), 255) << c.what << ": " << r.err;
            EXPECT_EQ(last_lines(r.err, 2), PAYLOAD_FAILED) << c.what;
            EXPECT_EQ(inst.agent_marker(), "") << c.what << ": no agent may run";
        } else {
            EXPECT_EQ(r.exit_code(), 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_EQ(inst.agent_marker(), "payload") << c.what;
        }
        EXPECT_EQ(new_workspaces(before), std::set<std::string>{}) << c.what;
    }
}
