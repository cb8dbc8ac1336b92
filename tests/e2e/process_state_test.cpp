// Runs started in an awkward process state: closed standard streams, a
// file-size limit, SIGQUIT from the terminal. None of them may break a run or
// leave anything behind.
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "host/closers.h"
#include "support/e2e.h"
#include "support/https_server.h"

namespace {

// 58 bytes of value: with "ETag: " and CRLF the line is longer than the
// installer keeps, so it warns and carries on without an ETag.
const std::string LONG_ETAG = "\"" + std::string(56, 'e') + "\"";

// Whether nginx has passed the HEAD of held.zip on to the listener. The
// listener's port came from the range every bind to port 0 draws from, so
// another test may connect to it meanwhile (a look at a port it chose
// before this listener took it): a connection that brings anything else is
// dropped. The one that brings the HEAD is kept, unanswered, in held.
bool held_head_arrived(const LoopbackListener& listener, std::unique_ptr<FileDescriptor>& held) {
    pollfd p{listener.fd(), POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        return false;
    auto connection = std::make_unique<FileDescriptor>(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char buf[512];
    pollfd in{connection->fd, POLLIN, 0};
    while (connection->fd >= 0 && request.find("\r\n\r\n") == std::string::npos &&
           poll(&in, 1, 1000) == 1) {
        const ssize_t n = read(connection->fd, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    if (request.rfind("HEAD /held.zip ", 0) != 0)
        return false;
    held = std::move(connection);
    return true;
}

// The signals ignored by the process whose /proc status file was saved at path.
unsigned long long ignored_signals(const std::string& status_file) {
    std::istringstream in(read_file(status_file));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigIgn:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    }
    throw std::runtime_error("no SigIgn line in " + status_file);
}

bool ignores(unsigned long long mask, int sig) {
    return (mask >> (sig - 1)) & 1;
}

class ProcessState : public ::testing::Test {
protected:
    // A held HEAD: nginx passes the request to a peer that never answers.
    LoopbackListener silent_peer;
    HttpsServer server{"location = /long-etag.zip { etag off; add_header ETag '" + LONG_ETAG +
                       "'; }\n"
                       "location = /held.zip {\n"
                       "  proxy_pass http://127.0.0.1:" + std::to_string(silent_peer.port()) + ";\n"
                       "  proxy_read_timeout 600s;\n"
                       "}\n"};
    Installation inst;

    void SetUp() override {
        make_test_agent_zip(server.docroot() + "/agent.zip", "downloaded");
        // This agent writes to the standard streams it was given first: they
        // must be open and writable even when the installer's were closed.
        make_zip(server.docroot() + "/long-etag.zip",
                 {{"install", "echo out && echo err >&2 && echo long-etag > \"$AGENT_RECORD.marker\"\n"}});
    }
    // Runs the installer through sh with the given redirections.
    ProcessResult run_redirected(const std::string& redirections, ProcessOptions opts = {}) const {
        return inst.run({"-c", "exec \"$0\" " + redirections, inst.installer}, opts, "sh");
    }
};

}  // namespace

TEST_F(ProcessState, ClosedStandardStreamsNeverReceiveAFileOfTheRun) {
    const struct {
        const char* name;
        const char* redirections;
        const char* path;      // what this run downloads
        bool cached_before;    // a first, ordinary run has filled the cache
        int exit_code;
        const char* marker;    // the agent that ran
    } cases[] = {
        {"failing update, stderr closed", "2>&-", "missing.zip", true, 255, "downloaded"},
        {"update with a long ETag, stderr closed", "2>&-", "long-etag.zip", true, 0, "long-etag"},
        {"long ETag, stdout and stderr closed", "1>&- 2>&-", "long-etag.zip", false, 0, "long-etag"},
    };
    inst.build(server.url("agent.zip"));
    for (const auto& c : cases) {
        sh("rm -rf '" + inst.home / ".corvid" + "' '" + inst.record + "'*");
        if (c.cached_before) {
            ASSERT_EQ(inst.run({}).exit_code(), 0) << c.name;
        }
        sh("rm -f '" + inst.record + "'*");
        ProcessOptions opts;
        opts.env["KZ_INTERNAL_INSTALL_AGENT_URL"] = server.url(c.path);
        ProcessResult r = run_redirected(c.redirections, opts);
        EXPECT_EQ(r.exit_code(), c.exit_code) << c.name;
        EXPECT_EQ(inst.agent_marker(), c.exit_code == 0 ? c.marker : "") << c.name;
        ASSERT_TRUE(file_exists(inst.cache_root() + ".lock")) << c.name;
        EXPECT_EQ(read_file(inst.cache_root() + ".lock"), "") << c.name;
        EXPECT_EQ(workspaces(), std::set<std::string>{}) << c.name;
    }
}

TEST_F(ProcessState, FileSizeLimitFailsTheDownloadWithItsMessage) {
    sh("head -c 1048576 /dev/urandom > '" + inst.work / "big" + "' && cd '" + inst.work.path() +
       "' && printf 'echo x\\n' > install && zip -q '" + server.docroot() + "/big.zip' install big");
    inst.build(server.url("big.zip"));
    // In bytes: the payload fits, the agent zip does not.
    ProcessResult r = inst.run({"--fsize=262144", "--", inst.installer}, {}, "prlimit");
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal();
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err.rfind("Error: Download process failed - Failed writing received data to "
                          "disk/application\n", 0), 0u) << r.err;
    EXPECT_EQ(last_lines(r.err, 1), std::vector<std::string>{"Installation failed."});
    EXPECT_EQ(workspaces(), std::set<std::string>{});
    EXPECT_FALSE(file_exists(inst.cache_root() + "installagent"));
    EXPECT_FALSE(file_exists(inst.cache_root() + ".validatestring"));
}

TEST_F(ProcessState, ProgramsStartedGetTheDefaultDispositions) {
    // unzip is reached through a wrapper that saves its signal state first.
    sh("mkdir '" + inst.work / "wrap" + "' && printf '%s\\n' '#!/bin/sh'"
       " 'cat /proc/$$/status > \"$AGENT_RECORD.unzip\"' 'exec /usr/bin/unzip \"$@\"'"
       " > '" + inst.work / "wrap/unzip" + "' && chmod 755 '" + inst.work / "wrap/unzip" + "'");
    make_zip(inst.work / "InstallAgent.zip",
             {{"install", "cat /proc/$$/status > \"$AGENT_RECORD.agent\"\n"}});
    inst.build(server.url("agent.zip"), inst.work / "InstallAgent.zip");
    ProcessOptions opts;
    opts.env["PATH"] = inst.work / "wrap" + ":" + DEFAULT_PATH;
    ProcessResult r = inst.run({}, opts);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    for (const char* program : {"unzip", "agent"}) {
        const unsigned long long mask = ignored_signals(inst.record + "." + program);
        for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ, SIGTERM, SIGHUP})
            EXPECT_FALSE(ignores(mask, sig)) << program << " ignores " << strsignal(sig);
    }
}

TEST_F(ProcessState, QuitDuringTheDownloadCleansUpAndLeavesNoCore) {
    inst.build(server.url("held.zip"));
    std::set<std::string> before = workspaces();
    // Core dumps enabled for the installer, into its working directory.
    ProcessOptions opts;
    opts.cwd = inst.work.path();
    int pid = inst.spawn({"--core=unlimited", "--", inst.installer}, opts, "prlimit");
    std::unique_ptr<FileDescriptor> held;
    ASSERT_TRUE(wait_until([&] { return held_head_arrived(silent_peer, held); }))
        << "the HEAD did not reach the server; the installer wrote: "
        << read_file(inst.work / "spawned.err");
    std::set<std::string> during = new_workspaces(before);
    kill(pid, SIGQUIT);
    int status = wait_process(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
    EXPECT_FALSE(WCOREDUMP(status)) << "a core was dumped";
    EXPECT_EQ(run_process({"sh", "-c", "ls -A | grep core || true"}, opts).out, "");
    EXPECT_EQ(during.size(), 1u);
    EXPECT_EQ(new_workspaces(before), std::set<std::string>{});
    EXPECT_EQ(read_file(inst.work / "spawned.err"), "") << "no message";
}

TEST_F(ProcessState, QuitWhileTheAgentRunsIsIgnored) {
    make_zip(inst.work / "InstallAgent.zip",
             {{"install", "echo started > \"$AGENT_RECORD.started\";"
                          " while [ ! -f \"$AGENT_RECORD.go\" ]; do sleep 0.01; done;"
                          " [ -f \"$2\" ] && echo bundle-still-there > \"$AGENT_RECORD.done\"\n"}});
    inst.build(server.url("agent.zip"), inst.work / "InstallAgent.zip");
    int pid = inst.spawn({});
    ASSERT_TRUE(wait_until([&] { return file_exists(inst.record + ".started"); }));
    kill(pid, SIGQUIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_file(inst.record + ".go", "");
    int status = wait_process(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(read_file(inst.record + ".done"), "bundle-still-there\n");
    EXPECT_EQ(workspaces(), std::set<std::string>{});
}

TEST_F(ProcessState, SignalsIgnoredAtStartStayIgnoredForTheAgent) {
    make_zip(inst.work / "InstallAgent.zip",
             {{"install", "cat /proc/$$/status > \"$AGENT_RECORD.agent\"\n"}});
    inst.build(server.url("agent.zip"), inst.work / "InstallAgent.zip");
    ProcessResult r = inst.run({"-c", "trap '' PIPE XFSZ; exec \"$0\"", inst.installer}, {}, "sh");
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    const unsigned long long mask = ignored_signals(inst.record + ".agent");
    for (int sig : {SIGPIPE, SIGXFSZ})
        EXPECT_TRUE(ignores(mask, sig)) << "the agent no longer ignores " << strsignal(sig);
}
