// The ETag-validated download against a real HTTPS server on 127.0.0.1.
#include "agent/download.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>
#include <zlib.h>

#include "agent/key_record.h"
#include "agent/trust_store.h"
#include "host/dirs.h"
#include "host/paths.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "support/installer.h"
#include "support/minisign.h"
#include "support/process.h"
#include "support/report_log.h"
#include "support/scoped.h"

namespace {

const std::string ADVICE =
    "\n\n. Check your internet connectivity, proxy server, firewall, and virus scanner settings "
    "and rerun the installer.";

// Locations the tests use besides plain files of the docroot.
const char* const LOCATIONS = R"(
    location = /missing.zip { return 404; }
    location = /forbidden.zip { return 403; }
    location = /bad-request.zip { return 400; }
    location = /broken.zip { return 500; }
    location = /missing-brotli.zip { add_header Content-Encoding br always; return 404; }
    location = /unavailable-brotli.zip { add_header Content-Encoding br always; return 503; }
    location = /nohead.zip { if ($request_method = HEAD) { return 405; } return 200 "x"; }
    location = /moved.zip { return 302 https://127.0.0.1:@PORT@/agent.zip; }
    location = /to-http.zip { return 302 http://127.0.0.1:@HTTP_PORT@/agent.zip; }
    location = /loop.zip { return 302 https://127.0.0.1:@PORT@/loop.zip; }
    location = /tagged-redirect.zip {
        add_header ETag '"redirect-tag"' always;
        return 302 https://127.0.0.1:@PORT@/untagged/agent.zip;
    }
    location /untagged/ { etag off; alias @DOCROOT@/; }
    location = /flaky.zip {
        add_header ETag '"flaky-tag"' always;
        if ($request_method = HEAD) { return 200; }
        return 500 "an error page";
    }
    location = /flaky-retagged.zip {
        if ($request_method = HEAD) { add_header ETag '"flaky-tag"' always; return 200; }
        add_header ETag '"error-page-tag"' always;
        return 500 "an error page";
    }
    location = /flaky-untagged.zip {
        if ($request_method = HEAD) { add_header ETag '"flaky-tag"' always; return 200; }
        return 500 "an error page";
    }

    # Two copies of agent.zip behind one path, as a balancer in the middle of
    # a rolling deploy or a CDN edge may serve them: the HEAD reaches the
    # docroot's, the GET the one in get-origin/.
    location = /rolling.zip {
        if ($request_method = GET) { rewrite ^ /get-origin/agent.zip last; }
        alias @DOCROOT@/agent.zip;
    }
    # The HEAD answered with the zip's ETag, the GET without one.
    location = /head-tagged.zip {
        if ($request_method = GET) { rewrite ^ /untagged/agent.zip last; }
        alias @DOCROOT@/agent.zip;
    }
    # The GET answered with the zip's ETag, the HEAD without one.
    location = /get-tagged.zip {
        if ($request_method = HEAD) { rewrite ^ /untagged/agent.zip last; }
        alias @DOCROOT@/agent.zip;
    }
    location /long/ { etag off; add_header ETag '"@LONG_TAG@"'; alias @DOCROOT@/; }
    location = /long-redirect.zip {
        add_header ETag '"@LONG_TAG@"' always;
        return 302 https://127.0.0.1:@PORT@/long/agent.zip;
    }

    # Encoded zips: agent.zip.gz and agent.zip.zz (zlib) beside the zip.
    location /gzip-static/ { gzip_static always; alias @DOCROOT@/; }
    location = /x-gzip.zip { add_header Content-Encoding x-gzip; alias @DOCROOT@/agent.zip.gz; }
    location = /deflate.zip { add_header Content-Encoding deflate; alias @DOCROOT@/agent.zip.zz; }
    location = /identity-gzip.zip {
        add_header Content-Encoding "identity, gzip";
        alias @DOCROOT@/agent.zip.gz;
    }
    location = /brotli.zip { add_header Content-Encoding br; alias @DOCROOT@/agent.zip; }
    location = /brotli-redirect.zip {
        add_header Content-Encoding br always;
        return 302 https://127.0.0.1:@PORT@/agent.zip;
    }
    location = /identity-only.zip {
        if ($http_accept_encoding != "identity") { return 406; }
        alias @DOCROOT@/agent.zip;
    }
    location = /bomb.zip { add_header Content-Encoding gzip; alias @DOCROOT@/bomb.gz; }

    # The zip as it is, and its signature with an ETag line longer than the
    # installer keeps.
    location = /long-signature/agent.zip { alias @DOCROOT@/agent.zip; }
    location = /long-signature/agent.zip.minisig {
        etag off;
        add_header ETag '"@LONG_TAG@"';
        alias @DOCROOT@/agent.zip.minisig;
    }
)";

// An ETag value that makes a line longer than the installer keeps.
const std::string LONG_TAG(58, 'e');

// The ETag line nginx sends for a file of that mtime and size, as the
// callback keeps it.
std::string nginx_etag_line(time_t mtime, off_t size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "ETag: \"%lx-%lx\"\r", static_cast<long>(mtime),
                  static_cast<long>(size));
    return buf;
}

std::string locations() {
    std::string text = LOCATIONS;
    const std::string word = "@LONG_TAG@";
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at))
        text.replace(at, word.size(), LONG_TAG);
    return text;
}

// data in the zlib format (Content-Encoding: deflate).
std::string zlib_compressed(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

// The bytes deflate gives for in, with flush.
std::string deflate_step(z_stream& z, const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, flush);
    if ((rc != Z_OK && rc != Z_STREAM_END) || z.avail_in != 0)
        throw std::runtime_error("deflate failed");
    out.resize(out.size() - z.avail_out);
    return out;
}

// A gzip file that inflates to size zero bytes, made without deflating them
// all: after a full flush deflate starts afresh, so each MiB of zeros gives
// the same bytes, which are repeated; the trailer's CRC-32 and size are
// those of the whole.
void write_gzip_of_zeros(const std::string& path, unsigned long long size) {
    const std::string mib(1 << 20, '\0');
    const std::string rest(size % mib.size(), '\0');
    const unsigned long long mibs = size / mib.size();
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const std::string first = deflate_step(z, mib, Z_FULL_FLUSH);  // the gzip header with it
    const std::string again = deflate_step(z, mib, Z_FULL_FLUSH);
    if (deflate_step(z, mib, Z_FULL_FLUSH) != again)
        throw std::runtime_error("deflate does not repeat itself after a full flush");
    std::string last = deflate_step(z, rest, Z_FINISH);
    deflateEnd(&z);
    last.resize(last.size() - 8);  // the trailer of what deflate saw
    uLong crc = crc32(0L, Z_NULL, 0);
    const uLong mib_crc = crc32(0L, reinterpret_cast<const Bytef*>(mib.data()), mib.size());
    for (unsigned long long i = 0; i < mibs; ++i)
        crc = crc32_combine(crc, mib_crc, static_cast<z_off_t>(mib.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), rest.size());
    for (unsigned long long word : {static_cast<unsigned long long>(crc), size & 0xffffffffULL})
        for (int byte = 0; byte < 4; ++byte)
            last += static_cast<char>((word >> (8 * byte)) & 0xff);
    std::string body = first;
    for (unsigned long long i = 1; i < mibs; ++i)
        body += again;
    write_file(path, body + last);
}

class Download : public ::testing::Test {
protected:
    HttpsServer server{locations()};
    TempDir home;
    TempDir workspace;
    std::string dest = workspace / "InstallAgent.zip";
    std::string agent_zip = server.docroot() + "/agent.zip";

    ScopedEnv home_env{"HOME", home.path()};
    ScopedEnv url_env{"KZ_INTERNAL_INSTALL_AGENT_URL", std::nullopt};

    void SetUp() override {
        make_test_agent_zip(agent_zip);
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        reported.clear();
    }

    std::string cache_dir() const { return cache_root() + AGENT_DIR_NAME; }
    std::string validation() const { return cache_root() + VALIDATE_FILE_NAME; }
    // The validation file's content, for a comparison that names the case
    // when it is missing.
    std::string stored_line() const {
        return file_exists(validation()) ? read_file(validation()) : "(no validation file)";
    }

    // The ETag line nginx sends for a static file, as the callback keeps it.
    std::string etag_line_of(const std::string& path) const {
        struct stat st;
        stat(path.c_str(), &st);
        return nginx_etag_line(st.st_mtime, st.st_size);
    }

    void install_cached_agent(const std::string& etag) {
        write_file(cache_dir() + "/install", "echo cached\n");
        write_file(validation(), etag);
    }

    bool download(const std::string& path) {
        return download_install_agent(dest, server.url(path), record);
    }

    // What the caller does with a downloaded zip: its agent takes the cache
    // directory's place (here the zip's bytes stand in for the unpacked
    // start script).
    void put_in_place() {
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        write_file(cache_dir() + "/install", read_file(dest));
    }
};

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

TEST(ValidationFile, FirstLineComparedExactly) {
    TempDir t;
    EXPECT_FALSE(stored_etag_matches(t.path(), "ETag: \"a\"\r")) << "missing file";
    store_etag(t.path(), "ETag: \"a\"\r");
    EXPECT_EQ(read_file(t / ".validatestring"), "ETag: \"a\"\r");
    EXPECT_TRUE(stored_etag_matches(t.path(), "ETag: \"a\"\r"));
    EXPECT_FALSE(stored_etag_matches(t.path(), "ETag: \"a\""));
    EXPECT_FALSE(stored_etag_matches(t.path(), "etag: \"a\"\r")) << "header name spelled differently";
    EXPECT_FALSE(stored_etag_matches(t.path(), ""));
    write_file(t / ".validatestring", "ETag: \"a\"\r\nmore\nlines");
    EXPECT_TRUE(stored_etag_matches(t.path(), "ETag: \"a\"\r"));
    store_etag(t.path(), "");
    EXPECT_EQ(read_file(t / ".validatestring"), "ETag: \"a\"\r\nmore\nlines") << "empty is not stored";
    store_etag(t.path(), "ETag: \"b\"\r");
    EXPECT_EQ(read_file(t / ".validatestring"), "ETag: \"b\"\r") << "a longer old content leaves no tail";
    write_file(t / ".validatestring", "\nETag: \"a\"\r");
    EXPECT_FALSE(stored_etag_matches(t.path(), "ETag: \"a\"\r")) << "empty first line";
    // A link of that name is not written through.
    write_file(t / "elsewhere", "not the cache's");
    sh("ln -sf elsewhere '" + t / ".validatestring" + "'");
    store_etag(t.path(), "ETag: \"b\"\r");
    EXPECT_EQ(read_file(t / "elsewhere"), "not the cache's");
    // Forgetting removes the link itself, not what it points to.
    forget_etag(t.path());
    EXPECT_FALSE(file_exists(t / ".validatestring"));
    EXPECT_EQ(read_file(t / "elsewhere"), "not the cache's");
    store_etag(t.path(), "ETag: \"b\"\r");
    forget_etag(t.path());
    EXPECT_FALSE(file_exists(t / ".validatestring"));
    forget_etag(t.path());  // nothing there: nothing happens
}

TEST(WriteBodyCallback, WritesUpToTheLimitAndNotAByteMore) {
    TempDir t;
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
    file.reset();
    EXPECT_EQ(read_file(t / "zip"), "abcd");
}

TEST_F(Download, FirstDownloadFetchesTheZipAndStoresTheEtagLine) {
    write_file(cache_dir() + "/stale", "old agent");
    ASSERT_TRUE(download("agent.zip")) << (reported.empty() ? "" : reported[0]);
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
    install_cached_agent("ETag: \"old\"\r");
    for (const auto& c : cases) {
        reported.clear();
        server.clear_requests();
        EXPECT_FALSE(download(c.path));
        EXPECT_EQ(reported, std::vector<std::string>{c.message});
        ASSERT_EQ(server.requests().size(), 1u) << "HEAD only";
        EXPECT_EQ(server.requests()[0].substr(0, 5), "HEAD ");
        EXPECT_TRUE(file_exists(cache_dir() + "/install")) << "the cache is untouched";
        EXPECT_EQ(read_file(validation()), "ETag: \"old\"\r");
        EXPECT_FALSE(file_exists(dest));
    }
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
        EXPECT_EQ(reported, std::vector<std::string>{"Error: Download process failed - " + c.text + ADVICE})
            << c.url;
        EXPECT_TRUE(file_exists(cache_dir() + "/install"));
        EXPECT_FALSE(file_exists(dest));
    }
    for (const std::string& req : server.requests())
        EXPECT_NE(req.substr(0, 5), "http ") << "a plain-http request was sent: " << req;
    std::vector<std::string> reqs = server.requests();
    EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "HEAD /loop.zip 302"), 31) << "30 redirects, then stop";
}

TEST_F(Download, EnvironmentUrlReplacesTheGivenOne) {
    url_env.set(server.url("agent.zip"));
    ASSERT_TRUE(download_install_agent(dest, "https://127.0.0.1:9/elsewhere.zip", record));
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    // Set but empty: the empty URL is used, with no fallback.
    url_env.set("");
    server.clear_requests();
    EXPECT_FALSE(download("agent.zip"));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind("Error: Download process failed - ", 0), 0u) << reported[0];
    EXPECT_TRUE(server.requests().empty());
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
    ASSERT_TRUE(downloaded) << (reported.empty() ? "" : reported[0]);
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"HEAD /long-redirect.zip 302", "HEAD /long/agent.zip 200",
                                        "GET /long-redirect.zip 302", "GET /long/agent.zip 200"}));
    EXPECT_FALSE(file_exists(validation()));
}

TEST_F(Download, AnEncodedZipIsDecodedAndThenKeptByItsLine) {
    // The zip compressed beside itself, as gzip_static serves it and as an
    // object store serves a file uploaded with its Content-Encoding set;
    // identity-only.zip answers 406 to any Accept-Encoding but "identity".
    sh("gzip -k -n -9 '" + agent_zip + "'");
    write_file(agent_zip + ".zz", zlib_compressed(read_file(agent_zip)));
    const struct {
        std::string path;
        std::string served;  // the file whose ETag the server sends
    } cases[] = {
        {"gzip-static/agent.zip", agent_zip + ".gz"},
        {"x-gzip.zip", agent_zip + ".gz"},
        {"identity-gzip.zip", agent_zip + ".gz"},
        {"deflate.zip", agent_zip + ".zz"},
        {"identity-only.zip", agent_zip},
    };
    for (const auto& c : cases) {
        remove_tree(cache_dir());
        unlink(validation().c_str());
        reported.clear();
        server.clear_requests();
        ASSERT_TRUE(download(c.path)) << c.path << ": " << (reported.empty() ? "" : reported[0]);
        EXPECT_EQ(read_file(dest), read_file(agent_zip)) << c.path << ": not decoded";
        EXPECT_EQ(stored_line(), etag_line_of(c.served)) << c.path;
        EXPECT_EQ(server.requests().size(), 2u) << c.path;
        // A cache hit the next time.
        put_in_place();
        server.clear_requests();
        ASSERT_TRUE(download(c.path)) << c.path;
        EXPECT_EQ(server.requests(), std::vector<std::string>{"HEAD /" + c.path + " 200"}) << c.path;
    }
}

TEST_F(Download, ACodingThatCannotBeDecodedFailsAtTheHeadAndLeavesTheCache) {
    install_cached_agent("ETag: \"old\"\r");
    EXPECT_FALSE(download("brotli.zip"));
    EXPECT_EQ(reported, std::vector<std::string>{"Error: Download process failed - Content-Encoding "
                                                 "\"br\" of the agent zip cannot be decoded (only "
                                                 "gzip and deflate can)"});
    EXPECT_EQ(server.requests(), std::vector<std::string>{"HEAD /brotli.zip 200"});
    EXPECT_TRUE(file_exists(cache_dir() + "/install")) << "the cache is untouched";
    EXPECT_EQ(read_file(validation()), "ETag: \"old\"\r");
    EXPECT_FALSE(file_exists(dest));
    // The coding of a redirect says nothing of the zip it leads to.
    reported.clear();
    ASSERT_TRUE(download("brotli-redirect.zip")) << (reported.empty() ? "" : reported[0]);
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
}

TEST_F(Download, AZipPastTheLimitIsRefusedAsAnnouncedAndAsDecoded) {
    // No byte of either reaches a disk: the destination is a link to
    // /dev/null, which a failed download removes (the link, not the device).
    sh("truncate -s " + std::to_string(MAX_AGENT_ZIP_BYTES + 1) + " '" + server.docroot() +
       "/huge.zip'");
    write_gzip_of_zeros(server.docroot() + "/bomb.gz", MAX_AGENT_ZIP_BYTES + 1);
    const struct {
        std::string path;
        bool head_only;  // refused on the HEAD's Content-Length, the cache untouched
    } cases[] = {
        {"huge.zip", true},
        {"bomb.zip", false},  // 1 MiB as sent
    };
    for (const auto& c : cases) {
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        install_cached_agent("ETag: \"old\"\r");
        ASSERT_EQ(symlink("/dev/null", dest.c_str()), 0);
        reported.clear();
        server.clear_requests();
        EXPECT_FALSE(download(c.path)) << c.path;
        EXPECT_EQ(reported, std::vector<std::string>{
                                "Error: Download process failed - Maximum file size exceeded" + ADVICE})
            << c.path;
        std::vector<std::string> expected = {"HEAD /" + c.path + " 200"};
        if (!c.head_only)
            expected.push_back("GET /" + c.path + " 200");
        EXPECT_EQ(server.requests(), expected) << c.path;
        EXPECT_EQ(file_exists(cache_dir() + "/install"), c.head_only) << c.path;
        struct stat st;
        EXPECT_NE(lstat(dest.c_str(), &st), 0) << c.path << ": the link is left";
        ASSERT_EQ(stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

TEST_F(Download, AZipOfTheDocumentedLimitIsTakenAsAnnouncedAndAsDecoded) {
    // Release engineers are told to keep the zip at most 1 GiB, as sent and
    // once decoded: one of exactly that size downloads. No byte of it reaches
    // a disk: the destination is a link to /dev/null.
    const unsigned long long documented = 1ULL << 30;
    sh("truncate -s " + std::to_string(documented) + " '" + server.docroot() + "/huge.zip'");
    write_gzip_of_zeros(server.docroot() + "/bomb.gz", documented);
    for (const std::string path : {"huge.zip", "bomb.zip"}) {
        unlink(dest.c_str());
        ASSERT_EQ(symlink("/dev/null", dest.c_str()), 0);
        reported.clear();
        server.clear_requests();
        EXPECT_TRUE(download(path)) << path << ": " << (reported.empty() ? "" : reported[0]);
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{"HEAD /" + path + " 200", "GET /" + path + " 200"}))
            << path;
    }
}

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
        sh("head -c " + std::to_string(c.body) + " /dev/urandom > '" + server.docroot() + "/big.zip'");
        // An older agent with its line: both go before the GET, so a failed
        // download leaves no line that describes an agent no longer there.
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        install_cached_agent("ETag: \"old\"\r");
        reported.clear();
        EXPECT_FALSE(download("big.zip")) << c.what;
        EXPECT_EQ(reported, std::vector<std::string>{
                                std::string("Error: Download process failed - ") + c.cause + ADVICE})
            << c.what;
        EXPECT_FALSE(file_exists(dest)) << c.what << ": no partial zip is left";
        EXPECT_FALSE(file_exists(cache_dir())) << c.what << ": the old agent is moved aside";
        EXPECT_FALSE(file_exists(validation())) << c.what << ": no ETag for a zip that is not there";
    }
    umount(workspace.path().c_str());
}

namespace {

// The keys of minisign's public key files, as an installer file carries
// them.
std::vector<AgentKey> keys_of(const std::vector<const MinisignKeyFiles*>& files) {
    std::string text;
    for (const MinisignKeyFiles* f : files)
        text += read_file(f->public_file);
    std::vector<AgentKey> keys;
    std::string why;
    if (!parse_agent_keys(text, keys, why))
        throw std::runtime_error("the key files minisign wrote are refused: " + why);
    return keys;
}

class KeyedDownload : public Download {
protected:
    TempDir key_dir;
    MinisignKeyFiles a = make_minisign_key(key_dir.path(), "a");
    MinisignKeyFiles b = make_minisign_key(key_dir.path(), "b");
    std::string signature = agent_zip + ".minisig";

    std::string key_record() const { return cache_root() + KEY_RECORD_FILE_NAME; }
    std::string recorded_key() const {
        return file_exists(key_record()) ? read_file(key_record()) : "(no key record)";
    }
};

}  // namespace

TEST_F(KeyedDownload, IsKeptWithItsKeyOnlyOnceItsSignatureVerified) {
    const struct {
        const char* what;
        const MinisignKeyFiles* by;
        std::vector<AgentKey> keys;
        bool kept;
        std::string recorded;
        size_t requests;
    } cases[] = {
        {"signed with the file's key", &a, keys_of({&a}), true, a.id, 3},
        {"signed with another key", &b, keys_of({&a}), false, "(no key record)", 3},
        {"a file without keys asks for no signature", &b, {}, true, "(no key record)", 2},
    };
    for (const auto& c : cases) {
        // An older agent, its line and the key that vouched for it: all go
        // before the GET, whatever comes of it.
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        install_cached_agent("ETag: \"old\"\r");
        store_key_record(cache_root(), keys_of({&a})[0].id);
        minisign_sign(*c.by, agent_zip, signature);
        reported.clear();
        server.clear_requests();
        EXPECT_EQ(download_install_agent(dest, server.url("agent.zip"), record, c.keys), c.kept) << c.what;
        EXPECT_EQ(server.requests().size(), c.requests) << c.what;
        EXPECT_EQ(recorded_key(), c.recorded) << c.what;
        EXPECT_FALSE(file_exists(cache_dir())) << c.what;
        EXPECT_EQ(stored_line(), c.kept ? etag_line_of(agent_zip) : "(no validation file)") << c.what;
        EXPECT_EQ(file_exists(dest), c.kept) << c.what;
        EXPECT_EQ(reported, c.kept ? std::vector<std::string>{}
                                   : std::vector<std::string>{"Error: The install agent is signed with an unknown key "
                                                              "(key ID " + b.id + "), not one of this installer's keys."})
            << c.what;
        unlink(dest.c_str());
    }
}

TEST_F(KeyedDownload, TakesTheCacheOnlyWhenOneOfItsKeysVouchedForIt) {
    minisign_sign(a, agent_zip, signature);
    const std::string a_id = keys_of({&a})[0].id;
    const std::string b_id = keys_of({&b})[0].id;
    const struct {
        const char* what;
        std::string plant;  // run in the cache root after the record is written
        std::string recorded_id;  // "" for no record
        std::vector<AgentKey> keys;
        bool current;
    } cases[] = {
        {"the record names the file's key", "", a_id, keys_of({&a}), true},
        {"the record names one of the file's keys", "", a_id, keys_of({&b, &a}), true},
        {"the record names another key", "", b_id, keys_of({&a}), false},
        {"no record", "", "", keys_of({&a}), false},
        {"a link to a record of the file's key", "mv .agentkey elsewhere && ln -s elsewhere .agentkey", a_id,
         keys_of({&a}), false},
        {"a file without keys, a record of another key", "", b_id, {}, true},
        {"a file without keys, no record", "", "", {}, true},
    };
    for (const auto& c : cases) {
        sh("rm -rf '" + cache_root() + "' && mkdir -p '" + cache_dir() + "'");
        install_cached_agent(etag_line_of(agent_zip));
        if (!c.recorded_id.empty())
            store_key_record(cache_root(), c.recorded_id);
        if (!c.plant.empty())
            sh("cd '" + cache_root() + "' && " + c.plant);
        reported.clear();
        server.clear_requests();
        ASSERT_TRUE(download_install_agent(dest, server.url("agent.zip"), record, c.keys))
            << c.what << ": " << (reported.empty() ? "" : reported[0]);
        EXPECT_EQ(server.requests().size(), c.current ? 1u : 3u) << c.what;
        EXPECT_EQ(file_exists(cache_dir() + "/install"), c.current) << c.what;
        if (!c.current) {
            EXPECT_EQ(recorded_key(), a.id) << c.what;
        }
        unlink(dest.c_str());
    }
}

TEST_F(KeyedDownload, NoKeyRecordGoesIntoACacheNoCheckFindsPrivate) {
    // As for the validation line: a cache no check can name is left as it
    // was, its old record included; the verified zip is still handed on.
    minisign_sign(a, agent_zip, signature);
    ScopedCwd cwd(home.path());
    descend_beyond_path_max();
    home_env.set(".");
    ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
    install_cached_agent("ETag: \"old\"\r");
    write_file(key_record(), "7");
    ASSERT_TRUE(download_install_agent(dest, server.url("agent.zip"), record, keys_of({&a})))
        << (reported.empty() ? "" : reported[0]);
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    EXPECT_EQ(read_file(key_record()), "7");
    EXPECT_EQ(read_file(validation()), "ETag: \"old\"\r");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(KeyedDownload, TheSignaturesResponseIsNotReadForTheZipsHeaders) {
    // The signature is asked for on the GET's handle: the header callback
    // and its capture must be off by then. With the callback on, a
    // signature's ETag line too long to keep breaks the silence of a run
    // that succeeds; with the capture on alone, libcurl hands the headers to
    // the signature's body callback with the capture for its sink.
    minisign_sign(a, agent_zip, signature);
    const std::string told = "Internal Error: HTTP header data longer than expected\n";
    const struct {
        const char* what;
        std::string path;
        std::string stderr_text;
        std::string stored;
    } cases[] = {
        {"the signature's ETag line too long", "long-signature/agent.zip", "", etag_line_of(agent_zip)},
        {"every ETag line too long, told once for the zip's", "long/agent.zip", told, "(no validation file)"},
    };
    for (const auto& c : cases) {
        sh("rm -rf '" + cache_root() + "' && mkdir -p '" + cache_dir() + "'");
        reported.clear();
        server.clear_requests();
        testing::internal::CaptureStderr();
        const bool downloaded = download_install_agent(dest, server.url(c.path), record, keys_of({&a}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.what;
        ASSERT_TRUE(downloaded) << c.what << ": " << (reported.empty() ? "" : reported[0]);
        EXPECT_EQ(reported, std::vector<std::string>{}) << c.what;
        EXPECT_EQ(recorded_key(), a.id) << c.what;
        EXPECT_EQ(stored_line(), c.stored) << c.what;
        EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /" + c.path + " 200", "GET /" + c.path + " 200",
                                                               "GET /" + c.path + ".minisig 200"}))
            << c.what;
        unlink(dest.c_str());
    }
}

TEST_F(Download, TrustsTheTlsLibrarysDirectoryWhenNoBundleIsThere) {
    // The variables name nothing, and OpenSSL's own defaults would read
    // them: both unset.
    ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
    // No bundle anywhere: empty file systems over the places they live (this
    // test process has its own mount namespace). The CA goes, hashed, into
    // the compiled-in directory, wherever its links lead.
    const std::string dir = X509_get_default_cert_dir();
    sh("mount -t tmpfs tmpfs /etc/ssl && if [ -d /etc/pki ]; then mount -t tmpfs tmpfs /etc/pki; fi && "
       "d=$(readlink -m '" + dir + "') && mkdir -p \"$d\" && mount -t tmpfs tmpfs \"$d\" && "
       "cp '" + test_ca_file() + "' \"$d/$(openssl x509 -hash -noout -in '" + test_ca_file() + "').0\"");
    for (const std::string& bundle : CA_BUNDLE_CANDIDATES)
        ASSERT_NE(access(bundle.c_str(), R_OK), 0) << bundle;
    ASSERT_NE(access(X509_get_default_cert_file(), R_OK), 0)
        << "the default file must not be there for this test to show anything";
    ASSERT_TRUE(download("agent.zip")) << (reported.empty() ? "" : reported[0]);
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    sh("umount \"$(readlink -m '" + dir + "')\" && umount /etc/ssl && "
       "if [ -d /etc/pki ]; then umount /etc/pki; fi");
}

TEST(HttpsServerFixture, ANginxThatDiesAtStartIsTriedAgainAndItsLogReported) {
    // nginx stops at once on every attempt: each is reaped, none waited for
    // twice, and the last one's complaint ends up in the failure.
    try {
        HttpsServer server("no_such_directive on;");
        ADD_FAILURE() << "nginx started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unknown directive \"no_such_directive\""), std::string::npos)
            << e.what();
    }
}

namespace {

int port_of(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

}  // namespace

TEST(HttpsServerFixture, StartsOnlyOnPortsItAnswersOnItself) {
    // The ports of an attempt may be taken meanwhile, as the kernel hands
    // the same ones to every bind to port 0: here the first attempt gets
    // all three of another instance, which answers at "/.instance" as any
    // instance does, or one where a listener accepts and never answers. An
    // nginx that cannot bind them gives up; the server must start on ports
    // of its own all the same.
    HttpsServer other;
    write_file(other.docroot() + "/which", "the other instance's");
    LoopbackListener silent;
    const struct {
        const char* what;
        std::vector<int> first;
    } cases[] = {
        {"the ports of another instance",
         {port_of(other.url("")), port_of(other.http_url("")), port_of(other.untrusted_url(""))}},
        {"a port where nothing answers", {silent.port(), free_loopback_port(), free_loopback_port()}},
    };
    for (const auto& c : cases) {
        size_t given = 0;
        HttpsServer server("", [&] {
            return given < c.first.size() ? c.first[given++] : free_loopback_port();
        });
        write_file(server.docroot() + "/which", "its own");
        EXPECT_EQ(fetch_body(server.url("which")), "its own") << c.what;
        EXPECT_EQ(fetch_body(server.http_url("which")), "its own") << c.what;
        EXPECT_EQ(fetch_body(server.untrusted_url("which"), false), "its own") << c.what;
    }
}

TEST(HttpsServerFixture, StartsWhateverProxyTheTestsEnvironmentNames) {
    // A proxy named in the developer's environment does not reach this
    // machine's loopback: the start-up looks at the listeners directly.
    const std::string nowhere = "http://127.0.0.1:9";
    ScopedEnv proxies[] = {{"https_proxy", nowhere}, {"HTTPS_PROXY", nowhere}, {"http_proxy", nowhere},
                           {"all_proxy", nowhere},   {"ALL_PROXY", nowhere},   {"no_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt}};
    HttpsServer server;
    write_file(server.docroot() + "/which", "its own");
    EXPECT_EQ(fetch_body(server.url("which")), "its own");
}

namespace {

// The system's trust store as a download finds it with no SSL_* variable:
// the machine's own hashed directory and bundle, changed by mounts in the
// test process's own mount namespace.
enum class Links { NoDirectory, None, Machine, MachineAndCa };
enum class Bundle { None, NoCertificate, Ca, Machine, MachineAndCa, MachineAndRogue, MachineCaAndRogue };

class MachineTrustStore : public Download {
protected:
    ScopedEnv no_file{"SSL_CERT_FILE", std::nullopt};
    ScopedEnv no_dir{"SSL_CERT_DIR", std::nullopt};
    ScopedEnv no_proxy{"no_proxy", std::nullopt};
    ScopedEnv no_proxy_caps{"NO_PROXY", std::nullopt};
    ScopedEnv https_proxy{"https_proxy", std::nullopt};
    TlsConnectProxy proxy;  // after the server, whose CA signs its certificate

    // The test CA's link as update-ca-certificates names it.
    static std::string ca_link_name() {
        const std::string hash =
            run_process({"openssl", "x509", "-hash", "-noout", "-in", test_ca_file()}).out;
        return hash.substr(0, 8) + ".0";
    }

    // Lays out the system's store for one case. With no directory, a bundle
    // lies only at openSUSE's place, /etc/ssl/ca-bundle.pem. Otherwise the
    // directory is a copy of the machine's (its certificates and links as
    // they are) or holds no link at all, with the test CA's link added or
    // not; the bundle is the machine's, with the test CA, the untrusted
    // listener's self-signed certificate, both or neither added, or the test
    // CA alone, or, bound over the machine's bundle as over a system's own, a
    // PEM file with no certificate: loading it fails the transfer.
    void lay_out(ScopedMounts& mounts, const TempDir& copy, Links links, Bundle bundle) const {
        if (access("/etc/pki", F_OK) == 0)
            mounts.tmpfs("/etc/pki");
        const std::string ca = test_ca_file();
        if (links == Links::NoDirectory) {
            mounts.tmpfs("/etc/ssl");
            if (bundle == Bundle::Ca)
                sh("cp '" + ca + "' /etc/ssl/ca-bundle.pem");
            return;
        }
        const std::string bundle_copy = copy / "ca-certificates.crt";
        if (links == Links::None)
            sh("cp /etc/ssl/certs/ca-certificates.crt '" + bundle_copy + "' && echo 'no certificate' > '" +
               copy / "README" + "'");
        else
            sh("cp -a /etc/ssl/certs/. '" + copy.path() + "'");
        if (links == Links::MachineAndCa)
            sh("ln -s '" + ca + "' '" + copy / ca_link_name() + "'");
        if (bundle == Bundle::None)
            sh("rm '" + bundle_copy + "'");
        if (bundle == Bundle::Ca)
            sh("cp '" + ca + "' '" + bundle_copy + "'");
        if (bundle == Bundle::MachineAndCa || bundle == Bundle::MachineCaAndRogue)
            sh("cat '" + ca + "' >> '" + bundle_copy + "'");
        if (bundle == Bundle::MachineAndRogue || bundle == Bundle::MachineCaAndRogue)
            sh("cat /tmp/test-ca/rogue.crt >> '" + bundle_copy + "'");
        mounts.bind(copy.path(), "/etc/ssl/certs");
        if (bundle == Bundle::NoCertificate)
            mounts.bind("/tmp/test-ca/server.csr", CA_BUNDLE_CANDIDATES[0]);
    }
};

}  // namespace

TEST_F(MachineTrustStore, VerifiedThroughTheHashedDirectoryElseTheBundle) {
    const struct {
        const char* what;
        Links links;
        Bundle bundle;
        bool through_proxy;
    } cases[] = {
        {"the directory has the CA; the bundle is never loaded", Links::MachineAndCa,
         Bundle::NoCertificate, false},
        {"the directory has the CA; the bundle is never loaded, also for the proxy",
         Links::MachineAndCa, Bundle::NoCertificate, true},
        {"the directory lacks the CA, the bundle has it", Links::Machine, Bundle::MachineAndCa, false},
        {"the directory lacks the CA, the bundle has it, also for the proxy", Links::Machine,
         Bundle::MachineAndCa, true},
        {"a directory without hash links: the bundle", Links::None, Bundle::Ca, false},
        {"no directory, a bundle elsewhere", Links::NoDirectory, Bundle::Ca, false},
    };
    for (const auto& c : cases) {
        TempDir copy;
        ScopedMounts mounts;  // undone before the copy goes
        lay_out(mounts, copy, c.links, c.bundle);
        https_proxy.set(c.through_proxy ? std::optional<std::string>(proxy.url()) : std::nullopt);
        const size_t tunnels = proxy.tunnels().size();
        reported.clear();
        server.clear_requests();
        make_dirs(cache_dir(), 0700);
        if (!download("agent.zip")) {
            ADD_FAILURE() << c.what << ": " << (reported.empty() ? "" : reported[0]);
            continue;
        }
        EXPECT_EQ(read_file(dest), read_file(agent_zip)) << c.what;
        EXPECT_EQ(read_file(validation()), etag_line_of(agent_zip)) << c.what;
        EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /agent.zip 200", "GET /agent.zip 200"}))
            << c.what;
        EXPECT_EQ(proxy.tunnels().size() > tunnels, c.through_proxy) << c.what;
    }
}

TEST_F(MachineTrustStore, FailsClosedWithTheLastTrysText) {
    const struct {
        const char* what;
        Links links;
        Bundle bundle;
        std::string text;
    } cases[] = {
        {"no store at all", Links::NoDirectory, Bundle::None,
         "SSL peer certificate or SSH remote key was not OK"},
        {"the directory lacks the CA, no bundle", Links::Machine, Bundle::None,
         "SSL peer certificate or SSH remote key was not OK"},
        // The second try fails otherwise than the first: its text is told.
        {"the directory lacks the CA, the bundle cannot be loaded", Links::Machine,
         Bundle::NoCertificate, "Problem with the SSL CA cert (path? access rights?)"},
    };
    install_cached_agent("ETag: \"old\"\r");
    for (const auto& c : cases) {
        TempDir copy;
        ScopedMounts mounts;  // undone before the copy goes
        lay_out(mounts, copy, c.links, c.bundle);
        reported.clear();
        EXPECT_FALSE(download("agent.zip")) << c.what;
        EXPECT_EQ(reported, std::vector<std::string>{"Error: Download process failed - " + c.text + ADVICE})
            << c.what;
        EXPECT_TRUE(server.requests().empty()) << c.what << ": no request may get through";
        EXPECT_TRUE(file_exists(cache_dir() + "/install")) << c.what;
        EXPECT_FALSE(file_exists(dest)) << c.what;
    }
}

TEST_F(MachineTrustStore, OnlyAFailedVerificationIsTriedAgain) {
    // Both stores would verify; the server fails the HEAD otherwise.
    TempDir copy;
    ScopedMounts mounts;
    lay_out(mounts, copy, Links::MachineAndCa, Bundle::MachineAndCa);
    EXPECT_FALSE(download("loop.zip"));
    EXPECT_EQ(reported, std::vector<std::string>{
                            "Error: Download process failed - Number of redirects hit maximum amount" +
                            ADVICE});
    std::vector<std::string> reqs = server.requests();
    EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "HEAD /loop.zip 302"), 31) << "one try only";

    // A handshake that fails otherwise (the plain-http listener behind an
    // https URL) reaches that listener once. The request made after it
    // brings the access log up to date.
    std::string plain = server.http_url("agent.zip");
    plain.replace(0, 4, "https");
    server.clear_requests();
    reported.clear();
    EXPECT_FALSE(download_install_agent(dest, plain, record));
    EXPECT_EQ(reported, std::vector<std::string>{"Error: Download process failed - SSL connect error" + ADVICE});
    sh("curl -sS -o /dev/null '" + server.http_url("agent.zip") + "'");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"http - - 400", "http GET /agent.zip 200"}))
        << "one try only";
}

TEST_F(MachineTrustStore, EachStoreIsTriedOnce) {
    // A server that logs each TLS handshake a client broke off because its
    // store could not verify the certificate ("unknown ca"): one per refused
    // try. Its one worker logs that before it answers a later request, so a
    // request made after the download brings the log up to date.
    HttpsServer logged{"error_log @DOCROOT@/../handshakes.log info;"};
    make_test_agent_zip(logged.docroot() + "/agent.zip");
    const std::string handshakes = logged.docroot() + "/../handshakes.log";
    const struct {
        const char* what;
        Bundle bundle;
        bool downloaded;
        long refused;
    } cases[] = {
        {"the directory lacks the CA, the bundle has it", Bundle::MachineAndCa, true, 1},
        {"neither has the CA", Bundle::Machine, false, 2},
    };
    for (const auto& c : cases) {
        TempDir copy;
        ScopedMounts mounts;  // undone before the copy goes
        lay_out(mounts, copy, Links::Machine, c.bundle);
        write_file(handshakes, "");
        reported.clear();
        EXPECT_EQ(download_install_agent(dest, logged.url("agent.zip"), record), c.downloaded)
            << c.what << ": " << (reported.empty() ? "" : reported[0]);
        sh("curl -sSk -o /dev/null '" + logged.url("agent.zip") + "'");
        const std::string log = read_file(handshakes);
        long refused = 0;
        for (size_t at = log.find("alert unknown ca"); at != std::string::npos;
             at = log.find("alert unknown ca", at + 1))
            ++refused;
        EXPECT_EQ(refused, c.refused) << c.what << ":\n" << log;
    }
}

TEST_F(MachineTrustStore, EachStoreIsTriedOnceForTheServerAndTheProxyAlike) {
    // Through the https proxy, which the directory verifies, to the listener
    // whose self-signed certificate no directory holds. Each try that gets
    // past the proxy asks it for a tunnel, so the tunnels count the tries.
    // libcurl tells a server certificate it cannot verify behind an https
    // proxy as a failed TLS connection; the proxy's own, as a failed
    // verification.
    const std::string connect_error = "SSL connect error";
    const std::string not_verified = "SSL peer certificate or SSH remote key was not OK";
    const struct {
        const char* what;
        Bundle bundle;
        bool downloaded;
        size_t tunnels;
        std::string error;
    } cases[] = {
        {"the bundle verifies the server and the proxy", Bundle::MachineCaAndRogue, true, 2, ""},
        {"the bundle does not verify the server either", Bundle::MachineAndCa, false, 2, connect_error},
        // The second try uses the bundle alone for the proxy as well.
        {"the bundle verifies the server, not the proxy", Bundle::MachineAndRogue, false, 1, not_verified},
        {"no bundle", Bundle::None, false, 1, connect_error},
    };
    https_proxy.set(proxy.url());
    for (const auto& c : cases) {
        make_dirs(cache_dir(), 0700);
        install_cached_agent("ETag: \"old\"\r");
        TempDir copy;
        ScopedMounts mounts;  // undone before the copy goes
        lay_out(mounts, copy, Links::MachineAndCa, c.bundle);
        const size_t tunnels = proxy.tunnels().size();
        reported.clear();
        server.clear_requests();
        const bool downloaded = download_install_agent(dest, server.untrusted_url("agent.zip"), record);
        EXPECT_EQ(proxy.tunnels().size() - tunnels, c.tunnels) << c.what;
        if (downloaded != c.downloaded) {
            ADD_FAILURE() << c.what << ": " << (reported.empty() ? "downloaded" : reported[0]);
            continue;
        }
        if (downloaded) {
            EXPECT_EQ(read_file(dest), read_file(agent_zip)) << c.what;
            EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /agent.zip 200", "GET /agent.zip 200"}))
                << c.what;
            continue;
        }
        EXPECT_EQ(reported, std::vector<std::string>{"Error: Download process failed - " + c.error + ADVICE})
            << c.what;
        EXPECT_TRUE(server.requests().empty()) << c.what;
        EXPECT_TRUE(file_exists(cache_dir() + "/install")) << c.what;
        EXPECT_FALSE(file_exists(dest)) << c.what;
    }
}

TEST_F(MachineTrustStore, EachProxyVariableAloneBringsTheSecondTryBehindTheProxy) {
    // The proxy named by one variable at a time, as libcurl reads them for
    // an https URL: each alone must make the failed TLS connection behind
    // it count as a failed verification, so the bundle gets its try.
    ScopedEnv caps{"HTTPS_PROXY", std::nullopt};
    ScopedEnv all{"all_proxy", std::nullopt};
    ScopedEnv all_caps{"ALL_PROXY", std::nullopt};
    const ScopedEnv* variables[] = {&https_proxy, &caps, &all, &all_caps};
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (size_t i = 0; i < 4; ++i) {
        for (const ScopedEnv* v : variables)
            v->set(std::nullopt);
        variables[i]->set(proxy.url());
        make_dirs(cache_dir(), 0700);
        install_cached_agent("ETag: \"old\"\r");
        TempDir copy;
        ScopedMounts mounts;  // undone before the copy goes
        lay_out(mounts, copy, Links::MachineAndCa, Bundle::MachineCaAndRogue);
        const size_t tunnels = proxy.tunnels().size();
        reported.clear();
        const bool downloaded = download_install_agent(dest, server.untrusted_url("agent.zip"), record);
        EXPECT_TRUE(downloaded) << names[i] << ": " << (reported.empty() ? "" : reported[0]);
        EXPECT_EQ(proxy.tunnels().size() - tunnels, 2u) << names[i];
    }
}
