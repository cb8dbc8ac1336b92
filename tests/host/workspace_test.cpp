/*
 * Checks that make_workspace creates a private directory under /tmp and that its guard removes the
 * whole tree at the end of its scope. Both tests copy the path out of the guard, so that they can
 * look for the directory once the guard is gone.
 */
#include "host/workspace.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

TEST(Workspace, IsAPrivateDirectoryRemovedByTheGuard) {
    std::string path;
    {
        WorkspaceGuard guard = make_workspace();
        path = guard.path();
        EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/kz[A-Za-z0-9]{6}"))) << path;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        write_file(path + "/payload", "data");
        // With a file and a subdirectory inside, a bare rmdir of the workspace would not be
        // enough.
        ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
    }
    EXPECT_FALSE(file_exists(path));
}

TEST(Workspace, GoesWhateverTheDepthOfWhatIsInIt) {
    // As an ordinary user, with busybox's rm (a descriptor per level) and
    // fewer descriptors than the tree has levels: rm leaves it, the guard
    // removes the rest.
    TempDir t;
    const std::string bin = t / "bin";
    sh("mkdir '" + bin + "' && ln -s /bin/busybox '" + bin + "/rm'");
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        // Soft and hard limit alike, so an unprivileged process can't raise it again; 48
        // descriptors are far fewer than the 300 levels made below.
        const rlimit limit = {48, 48};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1) != 0)
            return false;
        std::string path;
        {
            WorkspaceGuard guard = make_workspace();
            path = guard.path();
            std::string deepest = path;
            std::vector<std::string> levels;
            for (int i = 0; i < 300; ++i) {
                deepest += "/d";
                levels.push_back(deepest);
                if (mkdir(deepest.c_str(), 0755) != 0)
                    return false;
            }
            write_file(deepest + "/f", "x");
            // Without the write bit an ordinary user can't remove a directory's entries until the
            // mode is changed back.
            for (size_t i = levels.size(); i-- > 0;)
                chmod(levels[i].c_str(), 0555);
        }
        // An empty path would pass for a removed one, so it is ruled out first.
        return !path.empty() && !file_exists(path);
    }));
}
