// The appended payload, unpacked by real unzip from real installer files.
// (Files the installer refuses are a table of their own, run in
// hostile_test.cpp.)
#include <gtest/gtest.h>

#include "support/e2e.h"

TEST(Payload, WorksRenamedAndMovedToAnAwkwardDirectory) {
    Installation inst;
    make_test_agent_zip(inst.work / "InstallAgent.zip");
    inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
    const std::string dir = inst.work / "it's a \"dir\" $HOME";
    sh("mkdir '" + inst.work / "it'\\''s a \"dir\" $HOME" + "'");
    const std::string moved = dir + "/my setup (1)";
    ASSERT_EQ(rename(inst.installer.c_str(), moved.c_str()), 0);
    ProcessResult r = inst.run({}, {}, moved);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> args = recorded_args(inst.record);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(read_file(inst.record + ".bundle"), "yes\n") << "the bundle landed in the workspace";
}

TEST(Payload, UnzipThatCannotDoItsWorkFailsWith201) {
    const struct {
        const char* what;
        const char* unzip;  // the script that stands in for unzip, or none
    } cases[] = {
        {"unzip missing from the search path", nullptr},
        {"unzip killed by a signal", "#!/bin/sh\nkill -KILL $$\n"},
    };
    for (const auto& c : cases) {
        Installation inst;
        make_test_agent_zip(inst.work / "InstallAgent.zip");
        inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
        // A search path with the shell and rm, and no real unzip.
        const std::string path = inst.work / "path";
        sh("mkdir '" + path + "' && ln -s /bin/sh /bin/rm '" + path + "'");
        if (c.unzip)
            sh("printf '" + std::string(c.unzip) + "' > '" + path + "/unzip' && chmod 755 '" + path +
               "/unzip'");
        ProcessOptions opts;
        opts.env["PATH"] = path;
        const std::set<std::string> before = workspaces();
        ProcessResult r = inst.run({}, opts);
        EXPECT_TRUE(refused_before_anything_ran(r, inst, before)) << c.what;
    }
}

TEST(Payload, UnadjustedOffsetsStillRunTheAgent) {
    Installation inst;
    make_test_agent_zip(inst.work / "InstallAgent.zip", "payload");
    make_zip(inst.work / "payload.zip", {{"bundle.zip", read_file(inst.bundle)},
                                         {"installAgentURL.txt", UNREACHABLE_URL},
                                         {"InstallAgent.zip", read_file(inst.work / "InstallAgent.zip")}});
    // The executable's bytes and a plain zip, as cat leaves them: every
    // offset counts from the start of the zip.
    sh("cat '" + bootstrap_exe() + "' '" + inst.work / "payload.zip" + "' > '" + inst.installer +
       "' && chmod 755 '" + inst.installer + "'");
    ProcessResult r = inst.run({});
    // unzip's own warning about the leading bytes stays on stderr.
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(inst.agent_marker(), "payload");
    EXPECT_EQ(read_file(inst.record + ".bundle"), "yes\n");
}

TEST(Payload, LeftoverBesideTheExecutableOfAnotherSizeIsRefusedAndKept) {
    Installation inst;
    make_test_agent_zip(inst.work / "InstallAgent.zip");
    inst.build(UNREACHABLE_URL, inst.work / "InstallAgent.zip");
    write_file(inst.bin + "/bundle.zip", "an earlier run's bundle");
    ProcessOptions beside;
    beside.env["__KZ_BOOTSTRAP_INSTALLER_UNITTEST__"] = "1";
    const std::set<std::string> before = workspaces();
    ProcessResult r = inst.run({}, beside);
    EXPECT_TRUE(refused_before_anything_ran(r, inst, before));
    EXPECT_EQ(read_file(inst.bin + "/bundle.zip"), "an earlier run's bundle") << "nothing removed";
    // Once the leftover is gone, the same file runs.
    sh("rm '" + inst.bin + "/bundle.zip'");
    ProcessResult again = inst.run({}, beside);
    EXPECT_EQ(again.exit_code(), 0) << again.err;
    EXPECT_EQ(read_file(inst.record + ".bundle"), "yes\n");
}
