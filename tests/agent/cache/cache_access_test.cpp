// The trust path of the per-user cache: every entry from "/" down to the
// agent cache directory, links followed and checked on the way.
#include "agent/cache/cache_access.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/dirs.h"
#include "host/paths.h"
#include "support/process.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace {

// Another user: the tests run as root, so "someone else" is this uid.
const std::string OTHER = "65534";

// The check of the agent cache directory, made by this process or, where
// root and the user must be told apart, by the unprivileged user OTHER;
// true when it gives want at entry.
bool check_gives(bool as_user, CacheTrust want, const std::string& entry) {
    // Only a bool leaves this closure, so it prints the actual result itself; the table's message
    // alone would name the case but not what the check returned.
    const auto same = [&] {
        // cache_root reads HOME at this moment, so the caller must have set it before calling
        // check_gives.
        const CacheCheck got = check_cache_path(cache_root() + AGENT_DIR_NAME);
        // The entry has to match as well: a Foreign result that blames the wrong directory is a
        // failure.
        if (got.trust == want && got.entry == entry)
            return true;
        std::fprintf(stderr, "got trust %d at '%s'\n", static_cast<int>(got.trust),
                     got.entry.c_str());
        return false;
    };
    return as_user ? holds_as_unprivileged_user(same) : same();
}

}  // namespace

// Runs the check over a table of layouts. Each case starts from a fresh private tree, setup then
// changes ownership, modes or links, and the result must give both the verdict and the entry that
// caused it, "" when the path is Private.
TEST(CacheTrustPath, EveryEntryFromTheRootDown) {
    // t is /tmp/bt-test-*: root-owned 0755 below the sticky /tmp.
    TempDir t;
    const std::string home = t / "home";
    // Ends in a separator like cache_root's result; the rows that expect this directory as the
    // entry cut that last character off, since entries are named without it.
    const std::string cache = home + "/.corvid/app_installer_cache/V2044k/tux64/";
    // Hands the home and all below it to OTHER while t stays root's, the usual layout of a user's
    // home, for the rows that are checked as that user.
    const std::string users_home = "chown -R " + OTHER + " '" + home + "'";
    // Where a link is followed, the expected entry is the directory it leads to, not the spelling
    // through the link: a .corvid linked to ../real is resolved from home, so the fault is
    // expected at t/real. The link itself is the expected entry when it loops or when someone else
    // owns it in a sticky directory others can write. In the setup strings, / binds tighter than
    // +, so each t / "name" is a finished path before it is joined.
    const struct {
        const char* what;
        std::string home_env;  // HOME, "" for unset
        std::string setup;     // run after the cache is made below t/home
        CacheTrust want;
        std::string entry;
        bool as_user = false;  // checked by OTHER instead of root
    } cases[] = {
        {"a private home", home, "", CacheTrust::Private, ""},
        {"a home others can write", home, "chmod 777 '" + home + "'", CacheTrust::Foreign, home},
        {"a home only others can write", home, "chmod 757 '" + home + "'", CacheTrust::Foreign, home},
        {"a home only its group can write", home, "chmod 775 '" + home + "'", CacheTrust::Foreign,
         home},
        {"a home someone else owns", home, "chown " + OTHER + " '" + home + "'",
         CacheTrust::Foreign, home},
        {"a parent others can write", home, "chmod 777 '" + t.path() + "'", CacheTrust::Foreign,
         t.path()},
        {"a sticky parent others can write", home, "chmod 1777 '" + t.path() + "'",
         CacheTrust::Private, ""},
        {"a cache directory others can write", home, "chmod 777 '" + cache + "'",
         CacheTrust::Foreign, cache.substr(0, cache.size() - 1)},
        {"a cache directory of someone else's", home,
         "chown " + OTHER + " '" + home + "/.corvid'", CacheTrust::Foreign, home + "/.corvid"},
        // The sticky bit excuses nothing from .corvid down.
        {"a sticky cache directory others can write", home, "chmod 1777 '" + cache + "'",
         CacheTrust::Foreign, cache.substr(0, cache.size() - 1)},
        // Root and the user are told apart only by the user.
        {"the user's own home below root's directories", home, users_home, CacheTrust::Private, "",
         true},
        {"a cache directory of root's in the user's home", home,
         users_home + " && chown 0 '" + home + "/.corvid'", CacheTrust::Foreign, home + "/.corvid",
         true},
        {"a home reached through a link", t / "link",
         "ln -s home '" + t / "link" + "'", CacheTrust::Private, ""},
        // The layout of systems whose /home links to /var/home.
        {"a home reached through an absolute link", t / "homes/u",
         "mkdir '" + t / "var" + "' && mv '" + home + "' '" + t / "var/u" + "' && ln -s '" +
             t / "var" + "' '" + t / "homes" + "'",
         CacheTrust::Private, ""},
        {"a link that leads to itself", t / "link", "ln -s link '" + t / "link" + "'",
         CacheTrust::Missing, t / "link"},
        {"a link to a home others can write", t / "link",
         "ln -s home '" + t / "link" + "' && chmod 777 '" + home + "'", CacheTrust::Foreign, home},
        {"someone else's link in a sticky directory others can write", t / "link",
         "chmod 1777 '" + t.path() + "' && ln -s home '" + t / "link" + "' && chown -h " + OTHER +
             " '" + t / "link" + "'",
         CacheTrust::Foreign, t / "link"},
        {"root's link in a sticky directory others can write", t / "link",
         "chmod 1777 '" + t.path() + "' && ln -s home '" + t / "link" + "'", CacheTrust::Private,
         ""},
        {"root's link in a sticky directory others can write, for the user", t / "link",
         users_home + " && chmod 1777 '" + t.path() + "' && ln -s home '" + t / "link" + "'",
         CacheTrust::Private, "", true},
        {"the user's own link in a sticky directory others can write", t / "link",
         users_home + " && chmod 1777 '" + t.path() + "' && ln -s home '" + t / "link" +
             "' && chown -h " + OTHER + " '" + t / "link" + "'",
         CacheTrust::Private, "", true},
        {"someone else's link in a directory others cannot write", t / "link",
         "ln -s home '" + t / "link" + "' && chown -h " + OTHER + " '" + t / "link" + "'",
         CacheTrust::Private, ""},
        {"a .corvid linked to a private directory", home,
         "mv '" + home + "/.corvid' '" + t / "real" + "' && ln -s ../real '" + home + "/.corvid'",
         CacheTrust::Private, ""},
        {"a .corvid linked to a directory others can write", home,
         "mv '" + home + "/.corvid' '" + t / "real" + "' && ln -s ../real '" + home +
             "/.corvid' && chmod 777 '" + t / "real" + "'",
         CacheTrust::Foreign, t / "real"},
        {"a .corvid linked to a sticky directory others can write", home,
         "mv '" + home + "/.corvid' '" + t / "real" + "' && ln -s ../real '" + home +
             "/.corvid' && chmod 1777 '" + t / "real" + "'",
         CacheTrust::Foreign, t / "real"},
        {"a missing agent cache directory", home, "rmdir '" + cache + "installagent'",
         CacheTrust::Missing, cache + "installagent"},
    };
    // The cases share one directory and run in order, so nothing may be carried over from one to
    // the next.
    for (const auto& c : cases) {
        // The star stands outside the quotes so that the shell expands it. The mode of t is set
        // back because some setups leave it at 777 or 1777, which would spoil the next case.
        sh("rm -rf '" + t.path() + "'/* && chmod 755 '" + t.path() + "' && mkdir -m 755 '" + home +
           "'");
        // Built with mode 0700 throughout, so that a Foreign verdict can come only from what setup
        // does next. Without this tree the remaining cases would mean nothing, hence ASSERT.
        ASSERT_EQ(make_dirs(cache + "installagent", 0700), 0);
        if (!c.setup.empty())
            sh(c.setup);
        // Set after setup has run and held until the end of this pass, so it covers the check
        // below.
        ScopedEnv env("HOME", c.home_env);
        // EXPECT lets the other rows run after a failure; c.what tells which row it was.
        EXPECT_TRUE(check_gives(c.as_user, c.want, c.entry)) << c.what;
    }
}

// With HOME unset the cache falls back to /tmp/.corvid, and there a link is refused even though it
// leads to a private directory, unlike a .corvid link inside a home.
TEST(CacheTrustPath, TmpCacheMayNotBeALink) {
    // /tmp is this test's own.
    ScopedEnv no_home("HOME", std::nullopt);
    // Has to come before the directories are made: it pins down that an absent cache is Missing,
    // not Foreign.
    EXPECT_EQ(check_cache_path(cache_root()).trust, CacheTrust::Missing);
    EXPECT_EQ(first_foreign_cache_dir(), "") << "nothing there yet is nothing foreign";
    // The target is complete and has mode 0700, so the link alone can be the reason for the
    // refusal below.
    ASSERT_EQ(make_dirs("/tmp/elsewhere/app_installer_cache/V2044k/tux64", 0700), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/.corvid"), 0);
    EXPECT_EQ(first_foreign_cache_dir(), "/tmp/.corvid");
    // Both functions must blame the link by its own name, not /tmp/elsewhere behind it.
    EXPECT_EQ(check_cache_path(cache_root()).entry, "/tmp/.corvid");
}

// A relative HOME gives a relative cache path, such as "./.corvid/..." for ".", yet the entry
// reported must be the absolute path, with "." and ".." resolved.
TEST(CacheTrustPath, RelativeHomeIsNamedAbsolutely) {
    TempDir t;
    ASSERT_EQ(make_dirs(t / ".corvid/app_installer_cache/V2044k/tux64", 0700), 0);
    // Makes .corvid foreign on purpose, so that there is an entry to be named.
    sh("chmod 777 '" + t / ".corvid" + "'");
    // The relative homes below are resolved against the current directory, which therefore has to
    // be t.
    ScopedCwd cwd(t.path());
    for (const char* relative : {".", "./", "./sub/.."}) {
        // "sub/.." can be resolved only while sub exists; the directory is made just for this last
        // spelling.
        if (std::string(relative) == "./sub/..")
            sh("mkdir -p '" + t / "sub" + "'");
        ScopedEnv home("HOME", std::string(relative));
        EXPECT_EQ(first_foreign_cache_dir(), t / ".corvid") << relative;
    }
}
