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

TEST(AgentCommandLine, AddsTheBundleAndTheArguments) {
    Argv none({"setup"});
    EXPECT_EQ(agent_command_line("sh '/c/install'", "/tmp/kzAb12Cd", none.argc(), none.argv()),
              "sh '/c/install' -installbundle '/tmp/kzAb12Cd/bundle.zip'");
    Argv two({"setup", "a", "b c"});
    EXPECT_EQ(agent_command_line("sh '/c/install'", "/w/", two.argc(), two.argv()),
              "sh '/c/install' -installbundle '/w//bundle.zip' 'a' 'b c' ");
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
