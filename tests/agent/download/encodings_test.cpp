// Encoded agent zips: decoded when a server encodes them all the same,
// refused at the HEAD when they cannot be, and bounded as announced and as
// decoded.
#include "agent/cached_agent.h"
#include "agent/download/transfer.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "host/dirs.h"
#include "support/download_fixture.h"
#include "support/process.h"
#include "support/report_log.h"

namespace {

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

}  // namespace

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
        ASSERT_TRUE(download(c.path)) << c.path << ": " << first_report();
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
    ASSERT_TRUE(download("brotli-redirect.zip")) << first_report();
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
                                "Error: Download process failed - Maximum file size exceeded" + CONNECTIVITY_ADVICE_LINE})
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
        EXPECT_TRUE(download(path)) << path << ": " << first_report();
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{"HEAD /" + path + " 200", "GET /" + path + " 200"}))
            << path;
    }
}
