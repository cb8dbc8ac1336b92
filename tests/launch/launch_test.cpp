#include "launch/launch.h"

#include <gtest/gtest.h>
#include <vector>

#include "host/shell.h"
#include "support/scoped.h"
#include "support/installer.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> reported;
void record(const std::string& message, bool) { reported.push_back(message); }

struct Argv {
    std::vector<std::string> args;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        for (auto& s : args)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args.size()); }
    char** argv() { return ptrs.data(); }
};

}  // namespace

TEST(JoinArgs, QuotesEachArgumentAndEndsWithASpace) {
    Argv none({"setup"});
    EXPECT_EQ(join_args(none.argc(), none.argv()), "");
    Argv two({"setup", "a", "b c"});
    EXPECT_EQ(join_args(two.argc(), two.argv()), "'a' 'b c' ");
}

TEST(LaunchInstallAgent, CommandTheKernelCannotTakeIsAFailure) {
    TempDir t;
    write_file(t / "install", "echo ran > \"$0.ran\"\n");
    // Each argument fits; together, in the one argument "sh -c" gets, they
    // do not (131072 bytes with the terminating NUL).
    const std::string big(50 * 1024, 'x');
    Argv argv({"setup", big, big, big});
    reported.clear();
    EXPECT_FALSE(launch_install_agent("sh " + quote_arg(t / "install"), t.path(), argv.argc(),
                                      argv.argv(), record));
    EXPECT_EQ(reported, std::vector<std::string>{"Failed to start the install agent"});
    EXPECT_FALSE(file_exists(t / "install.ran"));
}

TEST(LaunchInstallAgent, RunsTheAgentAndIgnoresItsStatus) {
    TempDir t;
    make_test_agent_zip(t / "agent.zip");
    ASSERT_EQ(std::system(("unzip -qq " + quote_arg(t / "agent.zip") + " -d " + quote_arg(t / "it's here")).c_str()), 0);
    ScopedEnv record_env("AGENT_RECORD", t / "record");
    ScopedEnv exit_env("AGENT_EXIT", "3");
    Argv argv({"setup", "one", "two words"});
    reported.clear();
    EXPECT_TRUE(launch_install_agent("sh " + quote_arg(t / "it's here/install"), t.path(), argv.argc(),
                                     argv.argv(), record));
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(recorded_args(t / "record"),
              (std::vector<std::string>{"-installbundle", t / "bundle.zip", "one", "two words"}));
}
