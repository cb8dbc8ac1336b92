// The release tarball's writer, run by an ordinary user on a build directory
// made up for the test: what the tarball records about its entries comes
// from the script's fixed choices, never from the user, the umask, the
// order the files were written in or their times.
#include <gtest/gtest.h>
#include <optional>

#include "support/installer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// Runs tools/make-dist as uid 65534 on a made-up build directory and reads back what lands in the
// output directory with tar, sha256sum and ls. SetUp creates the inputs and opens the output
// directory to that user; a test may then alter the manifest or seed the output before it calls
// make_dist. The name field must match what the script derives from the release version: it is
// both the tarball's base name and the directory at the top of the archive.
class Dist : public ::testing::Test {
protected:
    TempDir t;
    std::string build = t / "build";
    std::string out = t / "out";
    std::string name = "bootstrap-installer-" + release_version() + "-linux-x86_64";

    void SetUp() override {
        // Written so that the order of creation is not the order of names,
        // and writable by the unprivileged user only where the output goes.
        sh("mkdir '" + build + "' '" + out + "' && chmod 777 '" + out + "'");
        write_file(build + "/THIRD_PARTY_NOTICES", "notices\n");
        write_file(build + "/bootstrap-installer.manifest", "bootstrap-installer " + release_version() + "\n");
        write_file(build + "/bootstrap-installer", "#!/bin/sh\n");
        write_file(build + "/examine-installer", "#!/bin/sh\nexit 2\n");
        // Group-writable, while the listing expects rwxr-xr-x: modes merely copied from these
        // files would show.
        sh("chmod 775 '" + build + "/bootstrap-installer' '" + build + "/examine-installer'");
    }

    // An empty optional takes SOURCE_DATE_EPOCH out of the script's environment, so that it falls
    // back to the last commit's time.
    ProcessResult make_dist(std::optional<std::string> epoch = "1700000000") {
        ProcessOptions user;
        user.user = "65534";
        user.env = {{"SOURCE_DATE_EPOCH", epoch},
                    // git refuses a repository that another user owns unless told.
                    {"GIT_CONFIG_COUNT", "1"},
                    {"GIT_CONFIG_KEY_0", "safe.directory"},
                    {"GIT_CONFIG_VALUE_0", "*"}};
        // The shell sets the umask and then becomes the script ($0), with build and out as its
        // arguments, so the exit code is the script's own. Under umask 027 new files lose all
        // permissions for others, which the expected modes would reveal.
        return run_process({"sh", "-c", "umask 027 && exec \"$0\" \"$@\"",
                            source_dir() + "/tools/make-dist", build, out},
                           user);
    }
};

}  // namespace

TEST_F(Dist, EntriesAreSortedOwnedByRootWithFixedModesAndTheReleaseTime) {
    ProcessResult r = make_dist();
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // Without --numeric-owner, 0/0 also shows that no user or group name is stored. awk leaves out
    // the third column, the size.
    ProcessResult list = run_process(
        {"sh", "-c", "TZ=UTC tar -tvzf \"$0\" | awk '{ print $1, $2, $4, $5, $6 }'",
         out + "/" + name + ".tar.gz"});
    ASSERT_EQ(list.exit_code(), 0) << list.err;
    // 1700000000 seconds is 22:13:20 UTC on that day; this listing shows no seconds.
    const std::string when = " 2023-11-14 22:13 ";
    EXPECT_EQ(list.out, "drwxr-xr-x 0/0" + when + name + "/\n" +
                        "-rw-r--r-- 0/0" + when + name + "/RELEASE-GUIDE.md\n" +
                        "-rw-r--r-- 0/0" + when + name + "/THIRD_PARTY_NOTICES\n" +
                        "-rwxr-xr-x 0/0" + when + name + "/bootstrap-installer\n" +
                        "-rw-r--r-- 0/0" + when + name + "/bootstrap-installer.manifest\n" +
                        "-rwxr-xr-x 0/0" + when + name + "/examine-installer\n" +
                        "-rwxr-xr-x 0/0" + when + name + "/make-installer\n");
    ProcessResult sums = run_process({"sha256sum", "--quiet", "-c", "SHA256SUMS"},
                                     ProcessOptions{{}, true, out, ""});
    EXPECT_EQ(sums.exit_code(), 0) << sums.out << sums.err;
}

TEST_F(Dist, AManifestOfAnotherReleaseIsRefused) {
    write_file(build + "/bootstrap-installer.manifest", "bootstrap-installer 0.9\n");
    ProcessResult r = make_dist();
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.err.find("does not name release"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(out + "/" + name + ".tar.gz"));
    EXPECT_FALSE(file_exists(out + "/SHA256SUMS"));
}

TEST_F(Dist, OnlyThisReleasesTarballStaysAndTheSumsCoverEverythingLeft) {
    write_file(out + "/bootstrap-installer-0.9.1-linux-x86_64.tar.gz", "an earlier release");
    write_file(out + "/bootstrap-installer-0.9.1-linux-x86_64.tar.gz.asc", "its signature");
    write_file(out + "/NOTES.txt", "the release notes");
    // A hidden file stays and is not summed.
    write_file(out + "/.publish-lock", "");
    // Deleting the old tarball needs write permission on the directory, not on the file, but
    // summing the files that stay needs them readable. The glob skips the hidden file.
    sh("chmod 666 '" + out + "'/*");
    ProcessResult r = make_dist();
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ProcessResult listing = run_process({"ls", "-A", out});
    EXPECT_EQ(listing.out, ".publish-lock\nNOTES.txt\nSHA256SUMS\nbootstrap-installer-0.9.1-linux-x86_64.tar.gz.asc\n" +
                               name + ".tar.gz\n");
    // A line of SHA256SUMS is 64 hex digits and two separator characters, so the name starts at
    // column 67. With --quiet a passing check prints nothing, which leaves only names in the
    // output.
    ProcessResult sums = run_process({"sh", "-c", "cut -c67- SHA256SUMS && sha256sum --quiet -c SHA256SUMS"},
                                     ProcessOptions{{}, true, out, ""});
    EXPECT_EQ(sums.exit_code(), 0) << sums.err;
    EXPECT_EQ(sums.out, "NOTES.txt\nbootstrap-installer-0.9.1-linux-x86_64.tar.gz.asc\n" + name + ".tar.gz\n");
}

TEST_F(Dist, WithoutSourceDateEpochEveryTimeIsTheLastCommits) {
    if (run_process({"sh", "-c", "command -v git"}).exit_code() != 0)
        GTEST_SKIP() << "no git on this machine";
    if (!file_exists(source_dir() + "/.git"))
        GTEST_SKIP() << "the source at " << source_dir() << " has no .git";
    ProcessResult commit = run_process({"git", "-C", source_dir(), "log", "-1", "--format=%ct"});
    ASSERT_EQ(commit.exit_code(), 0) << commit.err;
    ProcessResult r = make_dist(std::nullopt);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // sort -u folds equal times into one line, so the output can equal git's single %ct line only
    // if all entries carry the same second.
    ProcessResult times = run_process(
        {"sh", "-c", "tar --full-time -tvzf \"$0\" | awk '{ print $4 \" \" $5 }' | sort -u | "
                     "while read -r t; do TZ=UTC date -d \"$t UTC\" +%s; done",
         out + "/" + name + ".tar.gz"});
    ASSERT_EQ(times.exit_code(), 0) << times.err;
    EXPECT_EQ(times.out, commit.out) << "one time for every entry: the last commit's";
}
