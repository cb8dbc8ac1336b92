// The download's transfer against a real HTTPS server on 127.0.0.1: what it
// refuses, how a failed request or a full disk is told, what is left.
#include "agent/cached_agent.h"
#include "agent/download/transfer.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sys/mount.h>

#include "host/dirs.h"
#include "support/download_fixture.h"
#include "support/process.h"
#include "support/report_log.h"

// The return value is the verdict: libcurl takes anything other than size times count as a failed
// write and ends the transfer. The count is preset to four below the limit, so no huge file is
// needed. Four bytes bring it exactly to the limit and are accepted, so the limit itself is
// allowed; the fifth, "e", returns 0 and sets too_large, the flag that tells this refusal from a
// plain write error.
TEST(WriteBodyCallback, WritesUpToTheLimitAndNotAByteMore) {
    TempDir t;
    // This pointer owns the file and the sink only borrows it, so the sink must not be written
    // through after the reset below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen((t / "zip").c_str(), "wb"), std::fclose);
    ASSERT_TRUE(file);
    BodySink sink;
    sink.file = file.get();
    sink.written = MAX_AGENT_ZIP_BYTES - 4;  // as if that much had come before
    char data[] = "abcde";
    EXPECT_EQ(write_body_callback(data, 1, 4, &sink), 4u);
    EXPECT_EQ(sink.written, MAX_AGENT_ZIP_BYTES);
    EXPECT_FALSE(sink.too_large);
    EXPECT_EQ(write_body_callback(data + 4, 1, 1, &sink), 0u) << "past the limit";
    EXPECT_TRUE(sink.too_large);
    // Closing flushes the stdio buffer; before that the four bytes may not be in the file that is
    // read back.
    file.reset();
    EXPECT_EQ(read_file(t / "zip"), "abcd");
}

// Every row must end at the HEAD, with one report and nothing touched. The messages are compared
// whole, advice included. The two "missing" rows are worded without an HTTP code; the others name
// theirs.
TEST_F(Download, ErrorCodesOfTheHeadAreReported) {
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"missing.zip", "Could not reach the download server. Check your internet connectivity, proxy "
                        "server, firewall, and virus scanner settings and rerun the installer."},
        {"bad-request.zip", "Error: Download process failed. Received an HTTP code: 400. Check your "
                            "internet connectivity, proxy server, firewall, and virus scanner "
                            "settings and rerun the installer."},
        {"forbidden.zip", "Error: Download process failed. Received an HTTP code: 403. Check your "
                          "internet connectivity, proxy server, firewall, and virus scanner settings "
                          "and rerun the installer."},
        {"broken.zip", "Error: Download process failed. Received an HTTP code: 500. Check your "
                       "internet connectivity, proxy server, firewall, and virus scanner settings "
                       "and rerun the installer."},
        {"nohead.zip", "Error: Download process failed. Received an HTTP code: 405. Check your "
                       "internet connectivity, proxy server, firewall, and virus scanner settings "
                       "and rerun the installer."},
        // The coding of an error page says nothing of the zip: the status is
        // what went wrong.
        {"missing-brotli.zip", "Could not reach the download server. Check your internet "
                               "connectivity, proxy server, firewall, and virus scanner settings "
                               "and rerun the installer."},
        {"unavailable-brotli.zip", "Error: Download process failed. Received an HTTP code: 503. "
                                   "Check your internet connectivity, proxy server, firewall, and "
                                   "virus scanner settings and rerun the installer."},
    };
    // Installed once, before the loop: a failed HEAD has to leave the cache alone, so each row
    // finds what the one before it left. A row that damaged it would make the later rows fail as
    // well.
    install_cached_agent("ETag: \"old\"\r");
    for (const auto& c : cases) {
        reported.clear();
        server.clear_requests();
        EXPECT_FALSE(download(c.path));
        EXPECT_EQ(reported, std::vector<std::string>{c.message});
        // An ASSERT, because the next line indexes the first request.
        ASSERT_EQ(server.requests().size(), 1u) << "HEAD only";
        EXPECT_EQ(server.requests()[0].substr(0, 5), "HEAD ");
        EXPECT_TRUE(file_exists(cache_dir() + "/install")) << "the cache is untouched";
        EXPECT_EQ(read_file(validation()), "ETag: \"old\"\r");
        EXPECT_FALSE(file_exists(dest));
    }
}

// The rows need different listeners, so they carry whole URLs and call download_install_agent
// directly. The text is libcurl's own and sits between the fixed prefix and the advice.
TEST_F(Download, RefusesAnythingButVerifiedHttps) {
    const std::string untrusted = server.untrusted_url("agent.zip");
    const struct {
        std::string url;
        std::string text;
    } cases[] = {
        {server.url("to-http.zip"), "Unsupported protocol"},
        {server.http_url("agent.zip"), "Unsupported protocol"},
        {untrusted, "SSL peer certificate or SSH remote key was not OK"},
        {server.url("loop.zip"), "Number of redirects hit maximum amount"},
    };
    install_cached_agent("ETag: \"old\"\r");
    for (const auto& c : cases) {
        reported.clear();
        EXPECT_FALSE(download_install_agent(dest, c.url, record)) << c.url;
        EXPECT_EQ(reported,
                  std::vector<std::string>{"Error: Download process failed - " + c.text + CONNECTIVITY_ADVICE_LINE})
            << c.url;
        EXPECT_TRUE(file_exists(cache_dir() + "/install"));
        EXPECT_FALSE(file_exists(dest));
    }
    // The log is not cleared between the rows, so this looks at the requests of all four: neither
    // the redirect to http nor the http URL may have led to a request there.
    for (const std::string& req : server.requests())
        EXPECT_NE(req.substr(0, 5), "http ") << "a plain-http request was sent: " << req;
    // One vector is held so that both iterators belong to it. The count is 31 because the first
    // HEAD is followed by 30 redirected ones; the redirect in the last answer is not followed.
    std::vector<std::string> reqs = server.requests();
    EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "HEAD /loop.zip 302"), 31) << "30 redirects, then stop";
}

// The URL passed in is not the test server's, so a zip equal to agent_zip can only have come from
// the variable.
TEST_F(Download, EnvironmentUrlReplacesTheGivenOne) {
    url_env.set(server.url("agent.zip"));
    ASSERT_TRUE(download_install_agent(dest, "https://127.0.0.1:9/elsewhere.zip", record));
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    // Set but empty: the empty URL is used, with no fallback.
    url_env.set("");
    // Only the request log is cleared. The reports are not, so the count of one below also shows
    // that the first download reported nothing.
    server.clear_requests();
    EXPECT_FALSE(download("agent.zip"));
    ASSERT_EQ(reported.size(), 1u);
    // rfind from position 0 tests for a prefix; libcurl's text for an empty URL is left open.
    EXPECT_EQ(reported[0].rfind("Error: Download process failed - ", 0), 0u) << reported[0];
    EXPECT_TRUE(server.requests().empty());
}

// The parent directory does not exist, so creating the file fails with ENOENT. The empty request
// log shows that the destination is opened before the HEAD is sent.
TEST_F(Download, DestinationThatCannotBeCreatedSendsNothing) {
    const std::string missing = workspace / "gone/InstallAgent.zip";
    EXPECT_FALSE(download_install_agent(missing, server.url("agent.zip"), record));
    EXPECT_EQ(reported, std::vector<std::string>{
                            "Internal Error: Failed to create local download cache - No such file or "
                            "directory.\n\nPlease rerun the installer."});
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, FullDiskFailsTheDownload) {
    // The test process has its own mount namespace, so a small tmpfs (four
    // pages) can go over the workspace without anyone else seeing it.
    ASSERT_EQ(mount("tmpfs", workspace.path().c_str(), "tmpfs", 0, "size=16k"), 0);
    const struct {
        const char* what;
        size_t body;
        const char* cause;
    } cases[] = {
        {"the disk fills while the body is written", 1048576,
         "Failed writing received data to disk/application"},
        // Room for every write of the body but not for the last, buffered
        // part, which reaches the disk only when the file is closed.
        {"the disk fills when the file is closed", 4 * 4096 + 10, "No space left on device"},
    };
    for (const auto& c : cases) {
        // The same name is rewritten at each row's size: first 1048576 bytes, 64 times what the
        // tmpfs holds, then 16394, just 10 more than its 16384.
        sh("head -c " + std::to_string(c.body) + " /dev/urandom > '" + server.docroot() + "/big.zip'");
        // An older agent with its line: both go before the GET, so a failed
        // download leaves no line that describes an agent no longer there.
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        // Installed again for each row, since the row before has had its old agent moved away.
        install_cached_agent("ETag: \"old\"\r");
        reported.clear();
        EXPECT_FALSE(download("big.zip")) << c.what;
        EXPECT_EQ(reported, std::vector<std::string>{
                                std::string("Error: Download process failed - ") + c.cause + CONNECTIVITY_ADVICE_LINE})
            << c.what;
        // The second row reaches this only if the result of closing the file is checked: by then
        // libcurl has seen every write succeed.
        EXPECT_FALSE(file_exists(dest)) << c.what << ": no partial zip is left";
        EXPECT_FALSE(file_exists(cache_dir())) << c.what << ": the old agent is moved aside";
        EXPECT_FALSE(file_exists(validation())) << c.what << ": no ETag for a zip that is not there";
    }
    umount(workspace.path().c_str());
}
