#include "host/workspace.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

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
        ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
    }
    EXPECT_FALSE(file_exists(path));
}
