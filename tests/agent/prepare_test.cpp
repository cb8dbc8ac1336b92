// Choosing and unpacking the install agent, with no network involved.
#include "agent/prepare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/cache/cache_access.h"
#include "host/dirs.h"
#include "host/paths.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/report_log.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace {

const std::string NO_SERVER = "https://127.0.0.1:9/InstallAgent.zip";

class Prepare : public ::testing::Test {
protected:
    TempDir home;
    TempDir dir;  // install_dir
    ScopedEnv home_env{"HOME", home.path()};
    ScopedEnv url_env{"KZ_INTERNAL_INSTALL_AGENT_URL", std::nullopt};
    void SetUp() override { reported.clear(); }
    std::string marker_of_unpacked_agent() const { return read_file(dir / "install"); }
};

}  // namespace

TEST(AgentZipName, MatchesPrefixAndSuffixExactly) {
    const struct {
        const char* name;
        bool match;
    } cases[] = {
        {"InstallAgent_V2044k_Update_2_tux64.zip", true},
        {"InstallAgent_.zip", true},  // the shortest: prefix and suffix alone
        {"InstallAgent.zip", false},
        {"installagent_x.zip", false},
        {"InstallAgent_x.ZIP", false},
        {"InstallAgent_x.zip.part", false},
        {"old-InstallAgent_x.zip", false},
        {"InstallAgent_zip", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_agent_zip_name(c.name), c.match) << c.name;
}

TEST_F(Prepare, FixedNameBeatsAScannedName) {
    make_zip(dir / "InstallAgent.zip", {{"install", "fixed"}});
    make_zip(dir / "InstallAgent_A.zip", {{"install", "scanned"}});
    EXPECT_EQ(prepare_install_agent(dir.path(), NO_SERVER, record), dir / "install");
    EXPECT_EQ(marker_of_unpacked_agent(), "fixed");
    EXPECT_TRUE(reported.empty());
}

TEST_F(Prepare, ThePayloadsAgentZipIsUnpackedThroughTheDescriptorItWasCheckedBy) {
    // The file was checked through a descriptor; what now stands at its name
    // (replaced meanwhile) is not what unzip gets. Another name in the same
    // directory is opened by its name as before.
    TempDir other;
    make_zip(other / "checked.zip", {{"install", "checked"}});
    const struct {
        const char* held_as;
        std::string marker;
    } cases[] = {
        {"InstallAgent.zip", "checked"},
        {"InstallAgent_A.zip", "at the name"},
    };
    for (const auto& c : cases) {
        sh("rm -f '" + dir / "install" + "'");
        make_zip(dir / "InstallAgent.zip", {{"install", "at the name"}});
        PayloadAgentZip checked;
        checked.hold(c.held_as, open((other / "checked.zip").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(checked.fd(), 0);
        EXPECT_EQ(prepare_install_agent(dir.path(), NO_SERVER, record, checked), dir / "install") << c.held_as;
        EXPECT_EQ(marker_of_unpacked_agent(), c.marker) << c.held_as;
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(Prepare, ScannedNameIsUsedWithoutTheNetwork) {
    make_zip(dir / "InstallAgent_.zip", {{"install", "scanned"}});
    make_zip(dir / "installagent_x.zip", {{"install", "wrong case"}});
    EXPECT_EQ(prepare_install_agent(dir.path() + "/", NO_SERVER, record), dir.path() + "/install");
    EXPECT_EQ(marker_of_unpacked_agent(), "scanned");
    EXPECT_FALSE(file_exists(home / ".corvid")) << "the cache is not touched";
}

TEST_F(Prepare, LocalZipThatDoesNotUnpackFailsWithBothMessages) {
    const std::vector<std::string> both = {"Failed to unzip the install agent",
                                           "Failed to initialize the install agent."};
    write_file(dir / "InstallAgent.zip", "not a zip");
    EXPECT_EQ(prepare_install_agent(dir.path(), NO_SERVER, record), "");
    EXPECT_EQ(reported, both);
    EXPECT_FALSE(file_exists(home / ".corvid")) << "no fallback to the cache or the network";

    // A directory whose name matches is taken like a file.
    TempDir other;
    ASSERT_EQ(mkdir((other / "InstallAgent_dir.zip").c_str(), 0700), 0);
    reported.clear();
    EXPECT_EQ(prepare_install_agent(other.path(), NO_SERVER, record), "");
    EXPECT_EQ(reported, both);
}

TEST_F(Prepare, WithoutALocalZipTheDownloadDecides) {
    // Port 9 on loopback refuses the connection: the download reports, this
    // step adds nothing, even though a usable agent is cached.
    make_dirs(cache_root() + "installagent", 0700);
    write_file(cache_root() + "installagent/install", "cached");
    EXPECT_EQ(prepare_install_agent(dir.path(), NO_SERVER, record), "");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind("Error: Download process failed - ", 0), 0u) << reported[0];
    EXPECT_FALSE(file_exists(dir / "InstallAgent.zip"));
}

TEST_F(Prepare, LeftoversAreSweptOnlyUnderTheLock) {
    // A leftover of a killed run is swept; one beside a lock that cannot be
    // taken may be another run's agent being unpacked, and stays.
    const std::string leftover = cache_root() + "installagent.new-Ab12Cd";
    for (bool lockable : {true, false}) {
        sh("rm -rf '" + home / ".corvid" + "'");
        make_dirs(leftover + "/lib", 0700);
        if (!lockable) {
            ASSERT_EQ(mkdir((cache_root() + ".lock").c_str(), 0700), 0);
        }
        reported.clear();
        EXPECT_EQ(prepare_install_agent(dir.path(), NO_SERVER, record), "");
        EXPECT_EQ(file_exists(leftover), !lockable) << (lockable ? "lock taken" : "no lock");
    }
}

TEST_F(Prepare, NoLockFileWhereNoCheckFindsTheCachePrivate) {
    // A relative home below a working directory too deep for getcwd(): the
    // cache is made, but no check can name it, so none vouches for it, and
    // it gets nothing more, just as a tree that appeared where the cache
    // could not be made would not.
    ScopedCwd cwd(home.path());
    descend_beyond_path_max();
    home_env.set(".");
    ASSERT_EQ(check_cache_path(cache_root()).trust, CacheTrust::Missing);
    EXPECT_EQ(prepare_install_agent(dir.path(), NO_SERVER, record), "");
    ASSERT_TRUE(file_exists(cache_root() + "installagent")) << "the cache was made";
    EXPECT_FALSE(file_exists(cache_root() + ".lock"));
}

TEST(UnzipArchive, MissingZipFailsSilently) {
    TempDir t;
    reported.clear();
    EXPECT_FALSE(unzip_archive(t / "none.zip", t.path(), "unzip", record));
    EXPECT_TRUE(reported.empty());
    make_zip(t / "a.zip", {{"install", "x"}});
    EXPECT_FALSE(unzip_archive(t / "a.zip", t / "out", "no-such-unzip-program", record));
    EXPECT_EQ(reported, std::vector<std::string>{"Failed to unzip the install agent"});
    EXPECT_TRUE(unzip_archive(t / "a.zip", t / "out", "unzip", record));
    write_file(t / "out/install", "changed");
    EXPECT_TRUE(unzip_archive(t / "a.zip", t / "out", "unzip", record)) << "overwrites";
    EXPECT_EQ(read_file(t / "out/install"), "x");
}

TEST(UnzipArchive, UnreadableZipIsReported) {
    TempDir t;
    make_zip(t / "a.zip", {{"install", "x"}});
    ASSERT_EQ(chmod((t / "a.zip").c_str(), 0600), 0);
    sh("mkdir -m 777 '" + t / "out" + "'");
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        reported.clear();
        return !unzip_archive(t / "a.zip", t / "out", "unzip", record) &&
               reported == std::vector<std::string>{"Failed to unzip the install agent"};
    }));
}

TEST(UnzipArchive, OpensExactlyTheFileNamed) {
    // unzip would take these names as patterns and open the look-alike.
    TempDir t;
    for (const std::string name : {"InstallAgent_[1].zip", "InstallAgent_?.zip",
                                    "InstallAgent_*.zip", "InstallAgent_\\1.zip"}) {
        sh("rm -rf '" + t.path() + "'/*");
        make_zip(t / "InstallAgent_1.zip", {{"install", "look-alike"}});
        make_zip(t / name, {{"install", "meant"}});
        EXPECT_TRUE(unzip_archive(t / name, t / "out", "unzip", record)) << name;
        EXPECT_EQ(read_file(t / "out/install"), "meant") << name;
    }
    // A directory that starts with "-" is not read as an option.
    ScopedCwd cwd(t.path());
    EXPECT_TRUE(unzip_archive("InstallAgent_1.zip", "-out", "unzip", record));
    EXPECT_EQ(read_file(t / "-out/install"), "look-alike");
}

TEST_F(Prepare, ForeignCacheDirectoriesAreRefusedBeforeAnythingIsCreated) {
    const std::string corvid = home / ".corvid";
    const std::string tux = cache_root();
    const std::string sub = home / "sub";
    const struct {
        std::string setup;
        std::string offender;
        std::string home_env;
    } cases[] = {
        {"mkdir -p '" + tux + "' && chown 65534 '" + corvid + "'", corvid, home.path()},
        {"mkdir -p '" + tux + "installagent' && chmod 777 '" + tux + "'", tux.substr(0, tux.size() - 1),
         home.path()},
        {"mkdir -p '" + tux + "installagent' && chmod 720 '" + tux + "installagent'", tux + "installagent",
         home.path()},
        // Above the cache: whoever can write there can swap the cache.
        {"chmod 777 '" + home.path() + "'", home.path(), home.path()},
        {"mkdir -p '" + sub + "' && chmod 777 '" + home.path() + "'", home.path(), sub},
        // A home through a directory not made yet, then "..": the first check
        // stops at that directory, the one after the cache is made goes on.
        {"mkdir -p '" + tux + "' && chown 65534 '" + corvid + "'", corvid, sub + "/.."},
    };
    for (const auto& c : cases) {
        sh("chmod 755 '" + home.path() + "' && rm -rf '" + corvid + "' '" + sub + "' && " + c.setup);
        home_env.set(c.home_env);
        reported.clear();
        EXPECT_EQ(prepare_install_agent(dir.path(), NO_SERVER, record), "");
        EXPECT_EQ(reported, std::vector<std::string>{
                                "Error: The installer cache directory " + c.offender +
                                " is not private to the current user. Remove it or correct its "
                                "owner and permissions, then rerun the installer."});
        EXPECT_FALSE(file_exists(dir / "InstallAgent.zip")) << "no download was tried";
        if (c.offender.find(".corvid") == std::string::npos) {
            EXPECT_FALSE(file_exists(c.home_env + "/.corvid")) << c.offender << ": nothing is made";
        }
    }
}

