// Whether the cached agent is current, and what the download leaves in the
// cache: the ETag line of the response whose body was written, the old agent
// and its line gone before the GET, a cache no check vouches for untouched.
#include "agent/cached_agent.h"

#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "host/dirs.h"
#include "support/download_fixture.h"
#include "support/process.h"
#include "support/report_log.h"

TEST_F(Download, FirstDownloadFetchesTheZipAndStoresTheEtagLine) {
    write_file(cache_dir() + "/stale", "old agent");
    ASSERT_TRUE(download("agent.zip")) << first_report();
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    EXPECT_EQ(read_file(validation()), etag_line_of(agent_zip));
    EXPECT_FALSE(file_exists(cache_dir())) << "the old agent goes before the GET";
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /agent.zip 200", "GET /agent.zip 200"}));
}

TEST_F(Download, CurrentCacheSendsOnlyTheHead) {
    install_cached_agent(etag_line_of(agent_zip) + "\nsecond line");
    ASSERT_TRUE(download("agent.zip"));
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(server.requests(), std::vector<std::string>{"HEAD /agent.zip 200"});
    EXPECT_TRUE(file_exists(cache_dir() + "/install"));
    EXPECT_EQ(read_file(validation()), etag_line_of(agent_zip) + "\nsecond line") << "not rewritten";
    EXPECT_FALSE(file_exists(dest)) << "no empty zip left for a later run to pick up";
}

TEST_F(Download, DownloadsWhenTheCacheIsNotProvenCurrent) {
    const std::string current = etag_line_of(agent_zip);
    const struct {
        bool script;
        std::optional<std::string> stored;
        const char* why;
        std::string path = "agent.zip";
    } cases[] = {
        {true, std::nullopt, "start script present, validation file missing"},
        {false, current, "validation matches but there is no start script"},
        {true, "ETag: \"0-0\"\r", "the server's ETag changed"},
        {true, "etag" + current.substr(4), "same tag under another spelling of the name"},
        // An empty file, as a crash or a full disk leaves it, and a server
        // that sends no ETag: no line is no match, or the old agent would
        // stay for good.
        {true, "", "an empty validation file, a server without ETags", "untagged/agent.zip"},
        {true, "\nmore", "an empty first line, a server without ETags", "untagged/agent.zip"},
    };
    for (const auto& c : cases) {
        make_dirs(cache_dir(), 0700);
        if (c.script)
            write_file(cache_dir() + "/install", "echo cached\n");
        if (c.stored)
            write_file(validation(), *c.stored);
        else
            unlink(validation().c_str());
        server.clear_requests();
        ASSERT_TRUE(download(c.path)) << c.why;
        EXPECT_EQ(server.requests().size(), 2u) << c.why;
        EXPECT_FALSE(file_exists(cache_dir())) << c.why;
        if (c.path == "agent.zip")
            EXPECT_EQ(read_file(validation()), current) << c.why;
        else
            EXPECT_FALSE(file_exists(validation())) << c.why;
    }
}

TEST_F(Download, CacheNoCheckFindsPrivateIsLeftAsItWas) {
    // A relative home below a working directory too deep for getcwd(): no
    // check can name the cache, so none vouches for it. The zip is fetched,
    // but nothing in the cache is moved aside or written.
    ScopedCwd cwd(home.path());
    descend_beyond_path_max();
    home_env.set(".");
    ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
    install_cached_agent("ETag: \"old\"\r");
    ASSERT_TRUE(download("agent.zip"));
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    EXPECT_TRUE(file_exists(cache_dir() + "/install")) << "moved aside";
    EXPECT_EQ(read_file(validation()), "ETag: \"old\"\r");
}

TEST_F(Download, FollowsHttpsRedirectsAndKeepsOnlyTheFinalResponsesEtag) {
    ASSERT_TRUE(download("moved.zip"));
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    EXPECT_EQ(read_file(validation()), etag_line_of(agent_zip));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /moved.zip 302", "HEAD /agent.zip 200",
                                                           "GET /moved.zip 302", "GET /agent.zip 200"}));
    // The final response carries no ETag: the redirect's line, which never
    // changes, is not taken for it. Nothing is stored, so the next run
    // downloads again.
    put_in_place();
    ASSERT_TRUE(download("tagged-redirect.zip"));
    EXPECT_FALSE(file_exists(validation()));
    put_in_place();
    server.clear_requests();
    ASSERT_TRUE(download("tagged-redirect.zip"));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"HEAD /tagged-redirect.zip 302", "HEAD /untagged/agent.zip 200",
                                        "GET /tagged-redirect.zip 302", "GET /untagged/agent.zip 200"}));
    EXPECT_FALSE(file_exists(validation()));
}

TEST_F(Download, ErrorPageOfTheGetIsAccepted) {
    // The page is what was written: the line stored is the one that came
    // with it, or the HEAD's when it came with none. (Unpacking it fails
    // later, as a damaged zip does.)
    const struct {
        std::string path;
        std::string stored;
    } cases[] = {
        {"flaky.zip", "ETag: \"flaky-tag\"\r"},
        {"flaky-retagged.zip", "ETag: \"error-page-tag\"\r"},
        {"flaky-untagged.zip", "ETag: \"flaky-tag\"\r"},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        ASSERT_TRUE(download(c.path)) << c.path;
        EXPECT_EQ(read_file(dest), "an error page") << c.path;
        EXPECT_EQ(stored_line(), c.stored) << c.path;
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{"HEAD /" + c.path + " 200", "GET /" + c.path + " 500"}));
    }
}

TEST_F(Download, ATooLongEtagLineIsToldOnceHoweverManyResponsesCarryIt) {
    // The redirect and the final response of the HEAD and of the GET each
    // carry one: one line on stderr, nothing stored.
    testing::internal::CaptureStderr();
    const bool downloaded = download("long-redirect.zip");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Internal Error: HTTP header data longer than expected\n");
    ASSERT_TRUE(downloaded) << first_report();
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"HEAD /long-redirect.zip 302", "HEAD /long/agent.zip 200",
                                        "GET /long-redirect.zip 302", "GET /long/agent.zip 200"}));
    EXPECT_FALSE(file_exists(validation()));
}
