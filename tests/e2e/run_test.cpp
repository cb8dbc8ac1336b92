// Whole runs of real installer files: exit status, console output and the
// workspace's life.
#include <cstring>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

// Each test gets a fresh installer file that carries its agent zip in the payload and an
// unreachable URL, so a run can succeed only from what the file holds. A test runs it, then
// compares the exit status and streams with what the agent recorded under inst.record and with the
// directories left behind.
class Run : public ::testing::Test {
protected:
    Installation inst;
    void SetUp() override {
        make_test_agent_zip(inst.work / "InstallAgent.zip");
        inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
    }
};

}  // namespace

TEST_F(Run, SuccessIsSilentAndRemovesTheWorkspace) {
    ProcessResult r = inst.run({});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> args = recorded_args(inst.record);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "-installbundle");
    EXPECT_EQ(read_file(inst.record + ".bundle"), "yes\n");
    // Cuts the file name off the recorded path: "/tmp/kzAB/bundle.zip" gives "/tmp/kzAB".
    const std::string workspace = args[1].substr(0, args[1].size() - strlen("/bundle.zip"));
    EXPECT_TRUE(args[1].compare(0, 7, "/tmp/kz") == 0) << args[1];
    EXPECT_FALSE(file_exists(workspace));
}

TEST_F(Run, AgentOutcomeDoesNotChangeTheExitStatus) {
    for (const char* agent_exit : {"1", "255"}) {
        ProcessOptions opts;
        opts.env["AGENT_EXIT"] = agent_exit;
        ProcessResult r = inst.run({"x"}, opts);
        EXPECT_EQ(r.exit_code(), 0) << agent_exit;
        EXPECT_EQ(r.err, "");
    }
    // A start script the shell cannot run still counts as run.
    Installation broken;
    // The unclosed "((" is a shell syntax error, so the script fails without running a command.
    make_zip(broken.work / "InstallAgent.zip", {{"install", "exit ((\n"}});
    broken.build(UNREACHABLE_URL, broken.work / "InstallAgent.zip");
    ProcessResult r = broken.run({});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(Run, TestVariableUnpacksBesideTheExecutable) {
    // The empty value shows that setting the variable is enough. Each pass needs its own
    // installation because the unpacked files stay in bin.
    for (const char* value : {"1", ""}) {
        Installation beside;
        make_test_agent_zip(beside.work / "InstallAgent.zip");
        beside.build(UNREACHABLE_URL, beside.work / "InstallAgent.zip");
        ProcessOptions opts;
        opts.env["__KZ_BOOTSTRAP_INSTALLER_UNITTEST__"] = value;
        std::set<std::string> before = workspaces();
        ProcessResult r = beside.run({}, opts);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(recorded_args(beside.record).at(1), beside.bin + "/bundle.zip");
        EXPECT_TRUE(file_exists(beside.bin + "/installAgentURL.txt"));
        EXPECT_EQ(new_workspaces(before), std::set<std::string>{}) << "the empty workspace is removed";
    }
}

TEST_F(Run, WithoutAWritableTmpItWorksBesideTheExecutable) {
    // /tmp is made read-only in a private mount namespace, with the test's
    // own directory left writable.
    const std::string script =
        "mount --make-rprivate / && mount --bind \"$1\" \"$1\" && mount --rbind /tmp /tmp && "
        "mount -o remount,bind,ro /tmp && shift && exec \"$@\"";
    ProcessOptions opts;
    // run_process is called directly here, so the environment for the installer has to be added by
    // hand.
    add_installer_env(opts, inst);
    // The second "sh" becomes $0 and the work directory $1; after the shift, "$@" is the installer
    // alone. Bound onto itself first, the work directory is a separate mount, which the read-only
    // remount of /tmp does not touch.
    ProcessResult r = run_process(
        {"unshare", "--mount", "sh", "-c", script, "sh", inst.work.path(), inst.installer}, opts);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(recorded_args(inst.record).at(1), inst.bin + "/bundle.zip");
    EXPECT_TRUE(file_exists(inst.bin + "/bundle.zip")) << "the payload stays beside the executable";
    EXPECT_TRUE(file_exists(inst.bin + "/installAgentURL.txt"));
}
