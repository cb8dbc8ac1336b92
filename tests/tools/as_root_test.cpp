// What an ordinary user's `make` does without root, and the helpers through
// which it reaches root: tried as user 65534, whom a sudoers file bound over
// /etc/sudoers (in this test's own mount namespace only) lets use sudo
// without a password, or not at all.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/installer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

std::string tool(const std::string& name) {
    const std::string make_installer = make_installer_tool();
    return make_installer.substr(0, make_installer.rfind('/') + 1) + name;
}

class AsUser : public ::testing::Test {
protected:
    TempDir t;
    std::string dir = t / "build";
    ProcessOptions user;

    void SetUp() override {
        user.user = "65534";
        sh("mkdir '" + dir + "' && chown 65534:65534 '" + dir + "'");
    }
    void TearDown() override { umount("/etc/sudoers"); }

    // sudoers_line empty: the user may not use sudo.
    void sudoers(const std::string& line) {
        const std::string file = t / "sudoers";
        write_file(file, "Defaults !lecture\n" + line);
        sh("chmod 0440 '" + file + "'");
        ASSERT_EQ(mount(file.c_str(), "/etc/sudoers", nullptr, MS_BIND, nullptr), 0);
    }
};

}  // namespace

// What root leaves in DIR becomes the user's, and the command's status is
// the helper's.
TEST_F(AsUser, AsRootKeepsTheStatusAndGivesBackWhatRootLeft) {
    sudoers("#65534 ALL=(ALL:ALL) NOPASSWD: ALL\n");
    for (int status : {0, 3}) {
        sh("rm -rf '" + dir + "'/*");
        ProcessResult r = run_process(
            {tool("as-root"), dir, "sh", "-c",
             "[ \"$(id -u)\" = 0 ] && mkdir \"$0/sub\" && touch \"$0/sub/log\" && exit " +
                 std::to_string(status),
             dir},
            user);
        EXPECT_EQ(r.exit_code(), status) << r.err;
        ProcessResult owners = run_process({"sh", "-c", "find \"$0\" -printf '%u %P\\n' | sort", dir});
        EXPECT_EQ(owners.out, "nobody \nnobody sub\nnobody sub/log\n") << "status " << status;
    }
}

// The test discovery that runs while building lists each binary's tests.
TEST_F(AsUser, TestsAreListedWithoutRoot) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    ProcessResult r = run_process({std::string(self, n), "--gtest_list_tests"}, user);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.out.find("  TestsAreListedWithoutRoot\n"), std::string::npos) << r.out;
}

TEST_F(AsUser, AskSudoSaysYesOnlyWhenSudoCanBeUsed) {
    const std::string pid = std::to_string(getpid());
    sudoers("");
    ProcessResult refused = run_process({tool("ask-sudo"), pid}, user);
    EXPECT_EQ(refused.exit_code(), 0) << refused.err;
    EXPECT_EQ(refused.out, "");
    umount("/etc/sudoers");
    sudoers("#65534 ALL=(ALL:ALL) NOPASSWD: ALL\n");
    ProcessResult allowed = run_process({tool("ask-sudo"), pid}, user);
    EXPECT_EQ(allowed.exit_code(), 0) << allowed.err;
    EXPECT_EQ(allowed.out, "yes\n");
}
