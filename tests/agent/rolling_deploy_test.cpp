// The cache follows the agent the server serves, version after version: a
// redirect's line, a version without an ETag, an unpacking that failed, and
// a rolling deploy whose HEAD and GET reach two copies of the zip.
#include "agent/cached_agent.h"

#include <algorithm>
#include <ctime>
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/dirs.h"
#include "support/download_fixture.h"
#include "support/installer.h"
#include "support/process.h"

namespace {

// One version of the agent zip as the server publishes it: its bytes and
// its modification time, from which nginx makes the ETag.
struct Published {
    std::string bytes;
    time_t mtime;
};

// The ETag line nginx sends for a published version, as the callback keeps
// it.
std::string line_of(const Published& version) {
    return nginx_etag_line(version.mtime, static_cast<off_t>(version.bytes.size()));
}

}  // namespace

TEST_F(Download, TheCacheFollowsTheAgentTheServerServes) {
    // Two versions of the zip, published in turn as agent.zip: of different
    // sizes and mtimes, both in the past, so that their ETags differ.
    // Publishing a version again gives back its bytes and mtime, and so its
    // ETag, also in get-origin/ (a copy made as `rsync -a` makes it).
    // "untagged/" serves the same file without an ETag.
    const char* const markers[] = {"", "v1", "v2, with a longer marker"};
    std::vector<Published> versions(3);
    for (int v : {1, 2}) {
        make_test_agent_zip(workspace / "v.zip", markers[v]);
        versions[v] = {read_file(workspace / "v.zip"), std::time(nullptr) - 100 + 10 * v};
    }
    ASSERT_EQ(make_dirs(server.docroot() + "/get-origin", 0755), 0);
    struct Run {
        std::string path;
        int version;      // published before the run as agent.zip
        bool downloads;   // a GET is sent
        int stored;       // the version whose ETag line is stored after the run; 0: no file
        int in_place;     // the agent in the cache after the run; 0: none (unpacking failed)
        int get_version = 0;  // published in get-origin/, where rolling.zip's GET looks
    };
    const struct {
        const char* what;
        std::vector<Run> runs;
    } cases[] = {
        {"the same zip again: the HEAD alone", {{"agent.zip", 1, true, 1, 1}, {"agent.zip", 1, false, 1, 1}}},
        {"a 302 carrying an ETag before a 200 without one: nothing stored, the next run downloads",
         {{"tagged-redirect.zip", 1, true, 0, 1}, {"tagged-redirect.zip", 2, true, 0, 2}}},
        {"v1 with an ETag, v2 without, v1 again: v1 is back in place",
         {{"agent.zip", 1, true, 1, 1}, {"untagged/agent.zip", 2, true, 0, 2}, {"agent.zip", 1, true, 1, 1}}},
        // The unpacking of v1 failed (a damaged zip): its line stays with no
        // agent, and must not outlive the v2 that takes the agent's place.
        {"v1 with an ETag but not unpacked, v2 without, v1 again: v1 is back in place",
         {{"agent.zip", 1, true, 1, 0}, {"untagged/agent.zip", 2, true, 0, 2}, {"agent.zip", 1, true, 1, 1}}},
        // A rolling deploy behind a balancer: the HEAD reaches an origin that
        // has v2, the GET one that still has v1. v1's line goes with v1, so
        // once every origin has v2 the next run fetches it.
        {"mid-deploy, the HEAD sees v2 and the GET brings v1; then the deploy completes",
         {{"agent.zip", 1, true, 1, 1},
          {"rolling.zip", 2, true, 1, 1, 1},
          {"rolling.zip", 2, true, 2, 2, 2},
          {"rolling.zip", 2, false, 2, 2, 2}}},
        // The other order: the GET already brought v2, with its line, so the
        // completed deploy costs no second download.
        {"mid-deploy, the HEAD sees v1 and the GET brings v2; then the deploy completes",
         {{"rolling.zip", 1, true, 2, 2, 2}, {"rolling.zip", 2, false, 2, 2, 2}}},
        // A GET answered without an ETag: the HEAD's line is stored, as
        // nothing else describes the zip.
        {"the HEAD tagged, the GET not: the HEAD's line",
         {{"head-tagged.zip", 1, true, 1, 1}, {"head-tagged.zip", 1, false, 1, 1}}},
        // The other way round the GET's line is stored all the same: a later
        // HEAD that carries it finds the agent current.
        {"the GET tagged, the HEAD not: the GET's line",
         {{"get-tagged.zip", 1, true, 1, 1}, {"agent.zip", 1, false, 1, 1}}},
    };
    for (const auto& c : cases) {
        remove_tree(cache_dir());
        unlink(validation().c_str());
        for (size_t i = 0; i < c.runs.size(); ++i) {
            const Run& run = c.runs[i];
            const std::string where = std::string(c.what) + ", run " + std::to_string(i + 1);
            write_file_dated(agent_zip, versions[run.version].bytes, versions[run.version].mtime);
            if (run.get_version)
                write_file_dated(server.docroot() + "/get-origin/agent.zip",
                                 versions[run.get_version].bytes, versions[run.get_version].mtime);
            server.clear_requests();
            ASSERT_TRUE(download(run.path)) << where;
            const std::vector<std::string> reqs = server.requests();
            const bool got = std::any_of(reqs.begin(), reqs.end(), [](const std::string& r) {
                return r.rfind("GET ", 0) == 0;
            });
            EXPECT_EQ(got, run.downloads) << where;
            if (got && run.in_place)
                put_in_place();
            if (run.in_place)
                EXPECT_EQ(read_file(cache_dir() + "/install"), versions[run.in_place].bytes)
                    << where << ": the agent in place is not the one expected";
            else
                EXPECT_FALSE(file_exists(cache_dir())) << where;
            if (run.stored)
                EXPECT_EQ(stored_line(), line_of(versions[run.stored])) << where;
            else
                EXPECT_FALSE(file_exists(validation())) << where;
        }
    }
}
