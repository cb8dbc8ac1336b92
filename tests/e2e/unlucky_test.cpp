// Installer files on an unlucky machine: awkward file names, a closed
// console, a command line too long for the kernel, a home that looks like an
// option, a parent that ignores SIGCHLD. (A full disk with a console that
// never answers: tests/e2e/fault_test.cpp.)
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e.h"
#include "support/https_server.h"

namespace {

// The whole expected stderr, in order; it is compared with err_lines(), so a missing or additional
// line fails too.
const std::vector<std::string> START_FAILED = {"Failed to start the install agent",
                                               "Failed to start the install agent",
                                               "Installation failed."};

class Unlucky : public ::testing::Test {
protected:
    Installation inst;
    // The download address leads nowhere, so a run can succeed only with the zip packed into the
    // installer. The marker shows whose agent ran.
    void build_with_agent(const std::string& marker) {
        make_test_agent_zip(inst.work / "InstallAgent.zip", marker);
        inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
    }
};

}  // namespace

TEST_F(Unlucky, InstallerNamedLikeAPatternUnpacksItself) {
    build_with_agent("own");
    // Another installer file the name setup[1] would match as a pattern.
    Installation other;
    make_test_agent_zip(other.work / "InstallAgent.zip", "other");
    other.build(UNREACHABLE_URL, other.work / "InstallAgent.zip");
    // Kept outside the bin directory, which each round below empties.
    sh("mv '" + inst.installer + "' '" + inst.work / "own" + "'");
    // As shell patterns all four match setup1: by the set, by one character, by any run of
    // characters, and by the backslash standing for a plain 1. Reading the name as a pattern could
    // therefore pick the other installer.
    for (const std::string name : {"setup[1]", "setup?", "setup*", "setup\\1"}) {
        sh("rm -f '" + inst.bin + "'/* && cp '" + other.installer + "' '" + inst.bin + "/setup1' && "
           "cp '" + inst.work / "own" + "' '" + inst.bin + "/" + name + "'");
        ProcessResult r = inst.run({}, {}, inst.bin + "/" + name);
        EXPECT_EQ(r.exit_code(), 0) << name << ": " << r.err;
        EXPECT_EQ(inst.agent_marker(), "own") << name;
    }
}

TEST_F(Unlucky, ClosedConsoleStillCleansUp) {
    inst.build(UNREACHABLE_URL);  // fails: no agent and no server
    int fds[2];
    // The flag closes the original descriptors at exec; the copies dup2 makes on 1 and 2 do not
    // carry it and stay open.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);  // the reader is gone before the first message
    ProcessOptions opts;
    add_installer_env(opts, inst);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An ignored SIGPIPE would be inherited through exec and hide a death by signal, so the
        // default is restored first.
        signal(SIGPIPE, SIG_DFL);
        clearenv();
        for (const auto& [name, value] : opts.env)
            setenv(name.c_str(), value->c_str(), 1);
        setenv("PATH", DEFAULT_PATH.c_str(), 1);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execl(inst.installer.c_str(), inst.installer.c_str(), static_cast<char*>(nullptr));
        // 127 tells a failed exec from the expected 255, and _exit keeps the forked child from
        // running the test program's exit handlers.
        _exit(127);
    }
    close(fds[1]);
    int status = wait_process(pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(workspaces(), std::set<std::string>{}) << "the workspace holds the whole bundle";
}

TEST_F(Unlucky, CommandLineTooLongForTheKernelFails) {
    build_with_agent("agent");
    // Linux with 4 KiB pages allows 131072 bytes in one argument string. Each argument here is
    // well below that, but the three joined make 153600 bytes; three of 40 KiB make 122880 and
    // still fit.
    const std::string big(50 * 1024, 'x');
    ProcessResult r = inst.run({big, big, big});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err_lines(), START_FAILED);
    EXPECT_FALSE(file_exists(inst.record)) << "no agent ran";
    EXPECT_EQ(workspaces(), std::set<std::string>{});
    // Just below the limit, the agent gets every byte.
    const std::string fits(40 * 1024, 'y');
    r = inst.run({fits, fits, fits});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The three given here follow two the installer puts in front.
    EXPECT_EQ(recorded_args(inst.record).size(), 5u);
}

TEST_F(Unlucky, HomeThatLooksLikeAnOption) {
    HttpsServer server;
    make_test_agent_zip(server.docroot() + "/agent.zip", "downloaded");
    inst.build(server.url("agent.zip"));
    sh("mkdir -m 700 '" + inst.work / "-home" + "'");
    ProcessOptions opts;
    opts.cwd = inst.work.path();
    // Relative, so it resolves against the cwd set above, and paths built from it begin with a
    // dash.
    opts.env["HOME"] = "-home";
    // The order matters: the first run fills the cache the later ones find.
    for (const char* run : {"download", "cache hit", "update"}) {
        // Same content, new modification time: the server now reports a different Last-Modified.
        if (std::string(run) == "update")
            sh("touch -d @1700000300 '" + server.docroot() + "/agent.zip'");
        // Every run leaves the same text, so an old marker would pass for a new one.
        sh("rm -f '" + inst.record + ".marker'");
        ProcessResult r = inst.run({}, opts);
        EXPECT_EQ(r.exit_code(), 0) << run << ": " << r.err;
        EXPECT_EQ(inst.agent_marker(), "downloaded") << run;
    }
    const std::string cache = inst.work / "-home/.corvid/app_installer_cache/V2044k/tux64/";
    EXPECT_TRUE(file_exists(cache + "installagent/install"));
    EXPECT_EQ(agent_leftovers(cache), std::vector<std::string>{}) << "the old agent is removed";
}

// While SIGCHLD is ignored, the kernel reaps children itself and waiting for one fails with
// ECHILD, losing its exit status. The setting survives exec, so the installer inherits it.
TEST_F(Unlucky, ParentThatIgnoresSigchld) {
    HttpsServer server;
    make_test_agent_zip(server.docroot() + "/agent.zip", "downloaded");
    make_test_agent_zip(inst.work / "InstallAgent.zip", "payload");
    Installation downloading;
    downloading.build(server.url("agent.zip"));
    // This one has both a payload and a working address, and the payload is expected to win; the
    // other has only the download.
    inst.build(server.url("agent.zip"), inst.work / "InstallAgent.zip");
    // dash's trap '' CHLD does not pass the setting on; perl's does.
    const std::vector<std::string> wrapper = {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"};
    for (const Installation* i : {&inst, &downloading}) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(i->installer);
        argv.push_back("arg");
        ProcessOptions opts;
        add_installer_env(opts, *i);
        ProcessResult r = run_process(argv, opts);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(i->agent_marker(), i == &inst ? "payload" : "downloaded");
        EXPECT_EQ(recorded_args(i->record).back(), "arg");
    }
}

TEST_F(Unlucky, AgentGetsTheDefaultSigpipe) {
    // The agent's shell tells which signals it was started with ignored.
    make_zip(inst.work / "InstallAgent.zip",
             {{"install", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status"
                          " > \"$AGENT_RECORD.sigign\"\n"}});
    inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
    ProcessOptions opts;
    add_installer_env(opts, inst);
    // Starts the installer with SIGPIPE at its default, so an ignored one in the agent can only
    // come from the installer.
    ProcessResult r = run_process({"env", "--default-signal=PIPE", inst.installer}, opts);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    const unsigned long long ignored = std::stoull(read_file(inst.record + ".sigign"), nullptr, 16);
    // The mask is hexadecimal with signal n at bit n - 1: SIGPIPE is 13, so an ignored one shows
    // as 0x1000.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u)
        << "the agent would not die of a closed pipe as programs expect";
}
