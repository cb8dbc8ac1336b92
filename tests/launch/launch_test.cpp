/*
 * Checks how the installer's arguments become one shell command line and how launch_install_agent
 * runs it. The tests build an argv, launch a small script or a test agent, and then look at what
 * it left on disk and at the messages in reported, which the record callback fills. That log is
 * shared between tests, so it is cleared before each launch.
 */
#include "launch/launch.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include "host/shell.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/report_log.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace {

// Owns the strings behind a C-style argv. The pointers lead into args, so args must not change
// after construction, and a copy would still point into the original's strings.
struct Argv {
    std::vector<std::string> args;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        for (auto& s : args)
            ptrs.push_back(s.data());
        // argv ends with a null pointer as main's does; argc() counts args and so leaves it out.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args.size()); }
    char** argv() { return ptrs.data(); }
};

}  // namespace

TEST(JoinArgs, QuotesEachArgumentAndEndsWithASpace) {
    Argv none({"setup"});
    // The program's own name is skipped, so no arguments give an empty string without even the
    // closing space.
    EXPECT_EQ(join_args(none.argc(), none.argv()), "");
    Argv two({"setup", "a", "b c"});
    EXPECT_EQ(join_args(two.argc(), two.argv()), "'a' 'b c' ");
}

TEST(LaunchInstallAgent, CommandLineRunsUpToTheKernelsLimit) {
    // The kernel's limit for one argument, its terminating NUL counted
    // (MAX_ARG_STRLEN), measured on a program started directly.
    const size_t limit = 131072;
    EXPECT_EQ(run_process({"true", std::string(limit - 1, 'x')}).exit_code(), 0);
    EXPECT_EQ(run_process({"true", std::string(limit, 'x')}).exit_code(), 127) << "exec refused it";

    TempDir t;
    // $0 is the script's path, so a run leaves install.ran beside it as proof.
    write_file(t / "install", "echo ran > \"$0.ran\"\n");
    const std::string agent = "sh " + quote_arg(t / "install");
    Argv one({"setup", ""});
    // Measured with one empty argument, so its quotes are already counted and each x put between
    // them adds one byte.
    const size_t without = agent_command_line(agent, t.path(), one.argc(), one.argv()).size();
    // Sizes of the command line that "sh -c" gets, its NUL counted.
    const auto argument_for = [&](size_t command_size) {
        // If the rest takes 100 bytes, the limit of 131072 calls for 131072 - 1 - 100 = 130971
        // x's, the 1 being the NUL.
        return std::string(command_size - 1 - without, 'x');
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool runs;
    } cases[] = {
        {"exactly the limit", {argument_for(limit)}, true},
        {"one byte more", {argument_for(limit + 1)}, false},
        // Each argument fits; together, in the one argument "sh -c" gets,
        // they do not.
        {"arguments that fit only one by one", std::vector<std::string>(3, std::string(50 * 1024, 'x')),
         false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"setup"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        Argv argv(words);
        // A file left by an earlier case would make a refused launch look like a run.
        unlink((t / "install.ran").c_str());
        reported.clear();
        EXPECT_EQ(launch_install_agent(agent, t.path(), argv.argc(), argv.argv(), record), c.runs)
            << c.what;
        EXPECT_EQ(file_exists(t / "install.ran"), c.runs) << c.what;
        EXPECT_EQ(reported, c.runs ? std::vector<std::string>{}
                                   : std::vector<std::string>{"Failed to start the install agent"})
            << c.what;
    }
}

TEST(LaunchInstallAgent, RunsTheAgentAndIgnoresItsStatus) {
    TempDir t;
    make_test_agent_zip(t / "agent.zip");
    // The apostrophe and space in the directory's name make the launch below depend on correct
    // quoting.
    ASSERT_EQ(std::system(("unzip -qq " + quote_arg(t / "agent.zip") + " -d " + quote_arg(t / "it's here")).c_str()), 0);
    ScopedEnv record_env("AGENT_RECORD", t / "record");
    ScopedEnv exit_env("AGENT_EXIT", "3");
    Argv argv({"setup", "one", "two words"});
    reported.clear();
    EXPECT_TRUE(launch_install_agent("sh " + quote_arg(t / "it's here/install"), t.path(), argv.argc(),
                                     argv.argv(), record));
    EXPECT_TRUE(reported.empty());
    // The bundle option and its path, built from the directory passed in, come ahead of the user's
    // arguments, and "two words" arrives as one.
    EXPECT_EQ(recorded_args(t / "record"),
              (std::vector<std::string>{"-installbundle", t / "bundle.zip", "one", "two words"}));
}
