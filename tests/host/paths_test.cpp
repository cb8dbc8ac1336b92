/*
 * Checks how the cache root, the running binary's path, the directory part of a path and the
 * cached agent's directory are worked out. Both cache tests set HOME themselves, so their results
 * don't depend on the account running them.
 */
#include "host/paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped.h"
#include "support/temp_dir.h"


TEST(CacheRoot, FollowsHome) {
    const struct {
        // No value stands for HOME unset, as distinct from set but empty; both fall back to /tmp.
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"/home/u", "/home/u/.corvid/app_installer_cache/V2044k/tux64/"},
        {"/home/u/", "/home/u/.corvid/app_installer_cache/V2044k/tux64/"},
        {"/", "/.corvid/app_installer_cache/V2044k/tux64/"},
        {std::nullopt, "/tmp/.corvid/app_installer_cache/V2044k/tux64/"},
        {"", "/tmp/.corvid/app_installer_cache/V2044k/tux64/"},
        // A one-character home still gets its separator, so the cache stays
        // inside it rather than in a sibling named "..corvid".
        {".", "./.corvid/app_installer_cache/V2044k/tux64/"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(cache_root(), c.expected) << "HOME=" << c.home.value_or("(unset)");
    }
}

TEST(ExecutablePath, NamesThisTestBinary) {
    std::string exe = executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    // Ties the test to the program's file name: a binary built under a name without "host_tests"
    // fails here.
    EXPECT_NE(exe.find("host_tests"), std::string::npos);
}

TEST(DirectoryPart, CutsAtTheLastSlashOrBackslash) {
    EXPECT_EQ(directory_part("/opt/inst/setup"), "/opt/inst");
    EXPECT_EQ(directory_part("/setup"), "");
    EXPECT_EQ(directory_part("/opt/inst/a\\b"), "/opt/inst/a");
    // With no separator the text comes back whole, while "/setup" above gives "", the part before
    // its only slash.
    EXPECT_EQ(directory_part("setup"), "setup");
    EXPECT_EQ(directory_part(""), "");
}

TEST(CachedAgentDir, PresentOnlyWithAStartScript) {
    TempDir home;
    ScopedEnv set_home("HOME", home.path());
    const std::string dir = home.path() + "/.corvid/app_installer_cache/V2044k/tux64/installagent/";
    EXPECT_EQ(cached_agent_dir(), "");
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    EXPECT_EQ(cached_agent_dir(), "") << "directory without install";
    // symlink() doesn't need its target to exist; a lookup that follows the link fails, so the
    // script counts as absent.
    ASSERT_EQ(symlink("/nonexistent/target", (dir + "install").c_str()), 0);
    EXPECT_EQ(cached_agent_dir(), "") << "install is a dangling link";
    // The link has to go first: mkdir fails with EEXIST on a name already taken, even by a
    // dangling link.
    unlink((dir + "install").c_str());
    ASSERT_EQ(mkdir((dir + "install").c_str(), 0700), 0);
    EXPECT_EQ(cached_agent_dir(), dir) << "any file type counts";
}
