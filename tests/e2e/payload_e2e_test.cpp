// The appended payload, unpacked by real unzip from real installer files.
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
        std::set<std::string> before = workspaces();
        ProcessResult r = inst.run({}, opts);
        EXPECT_EQ(r.exit_code(), 255) << c.what;
        EXPECT_EQ(last_lines(r.err, 2), PAYLOAD_FAILED) << c.what;
        EXPECT_EQ(new_workspaces(before), std::set<std::string>{}) << c.what;
        EXPECT_FALSE(file_exists(inst.record)) << c.what;
    }
}
