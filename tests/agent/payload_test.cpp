#include "agent/payload.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/report_log.h"
#include "support/temp_dir.h"

TEST(ReadAgentUrl, FirstLineUntrimmed) {
    TempDir t;
    const struct {
        std::string content;
        std::string url;
    } cases[] = {
        {"https://h/InstallAgent_V2044k_Update_2_tux64.zip", "https://h/InstallAgent_V2044k_Update_2_tux64.zip"},
        {"https://h/a.zip\r\n", "https://h/a.zip\r"},
        {"https://h/first.zip\nhttps://h/second.zip\n", "https://h/first.zip"},
        {" \thttps://h/a.zip \n", " \thttps://h/a.zip "},
        {"", ""},
    };
    for (const auto& c : cases) {
        reported.clear();
        write_file(t / "installAgentURL.txt", c.content);
        EXPECT_EQ(read_agent_url(t / "installAgentURL.txt", record), c.url);
        EXPECT_TRUE(reported.empty());
    }
}

TEST(ReadAgentUrl, MissingFileIsSilent) {
    TempDir t;
    reported.clear();
    EXPECT_EQ(read_agent_url(t / "installAgentURL.txt", record), "");
    EXPECT_TRUE(reported.empty());
}

TEST(ReadAgentUrl, UnreadableFileIsReported) {
    TempDir t;
    const std::string path = t / "installAgentURL.txt";
    write_file(path, "https://h/a.zip");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        reported.clear();
        std::string url = read_agent_url(path, record);
        return url.empty() &&
               reported == std::vector<std::string>{"Failed to open install agent URL file"};
    }));
}

TEST(SelfExtract, StatusRules) {
    const struct {
        int status;
        bool ok;
    } cases[] = {
        {0, true},
        {1 << 8, true},     // unzip warnings only
        {2 << 8, false},    // archive errors
        {9 << 8, false},    // no zip archive found
        {50 << 8, false},   // disk full
        {127 << 8, false},  // unzip not found by the shell
        {SIGKILL, false},
        {-1, false},        // no shell at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(self_extract_succeeded(c.status), c.ok) << c.status;
}
