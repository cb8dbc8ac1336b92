// What the download keeps of a response's header lines, line by line as
// libcurl hands them over.
#include "agent/response_headers.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace {

// Hands line to the callback as an exactly sized heap copy, so that
// AddressSanitizer sees any read past it; checks the length returned.
void feed(HeaderCapture& capture, const std::string& line) {
    std::unique_ptr<char[]> copy(new char[line.size() ? line.size() : 1]);
    std::memcpy(copy.get(), line.data(), line.size());
    EXPECT_EQ(header_callback(copy.get(), 1, line.size(), &capture), line.size()) << line;
}

}  // namespace

TEST(HeaderCallback, KeepsTheEtagLineOfTheLatestResponseInAnyCaseIfItFits) {
    const std::string kept = "previous";
    const struct {
        std::string line;
        std::string after;  // the ETag afterwards; it held "previous"
    } cases[] = {
        {"ETag: \"abc\"\r\n", "ETag: \"abc\"\r"},
        {"etag: \"abc\"\r\n", "etag: \"abc\"\r"},
        {"ETAG: \"abc\"\n", "ETAG: \"abc\""},
        {"ETag:\"abc\"\r\n", kept},
        {"Content-Length: 3\r\n", kept},
        {"ETag: " + std::string(55, 'x') + "\r\n", "ETag: " + std::string(55, 'x') + "\r"},  // 63
        {std::string("ETag: a\0b\r\n", 11), "ETag: a"},  // cut at the NUL
        // A new response: what the one before (a redirect) captured goes.
        {"HTTP/1.1 200 OK\r\n", ""},
        {"HTTP/2 200 \r\n", ""},
        {"HTTP/1.1 200 Connection established\r\n", ""},  // a proxy's CONNECT answer
        {"HTTP/1.1 200 " + std::string(55, 'x') + "\r\n", ""},  // 70: longer than the buffer
        {"Via: HTTP/1.1 proxy\r\n", kept},
        {"HTTP2-Settings: AAMAAABkAAQAAP__\r\n", kept},  // a name that starts with HTTP
        {"\r\n", kept},  // the blank line that ends a response's header
        {"Content-Encoding: gzip\r\n", kept},
    };
    for (const auto& c : cases) {
        // Exactly sized, with the ETag last: AddressSanitizer sees a write
        // past it.
        std::unique_ptr<HeaderCapture> capture(new HeaderCapture());
        std::snprintf(capture->etag, ETAG_BUFFER_SIZE, "%s", kept.c_str());
        feed(*capture, c.line);
        EXPECT_EQ(std::string(capture->etag), c.after) << c.line;
    }
}

TEST(HeaderCallback, RefusesALineOf64BytesWithOneLineOnStderrForAllResponses) {
    HeaderCapture capture;
    std::snprintf(capture.etag, ETAG_BUFFER_SIZE, "%s", "ETag: \"kept\"\r");
    const std::string line = "ETag: " + std::string(56, 'x') + "\r\n";  // 64 bytes
    ASSERT_EQ(line.size(), 64u);
    testing::internal::CaptureStderr();
    feed(capture, line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Internal Error: HTTP header data longer than expected\n");
    EXPECT_STREQ(capture.etag, "ETag: \"kept\"\r");
    // A later line that fits wins.
    feed(capture, "ETag: \"new\"\r\n");
    EXPECT_STREQ(capture.etag, "ETag: \"new\"\r");
    // More long lines, in this response and the next ones of the same
    // capture (a redirect, a request after clear_response): no second line.
    testing::internal::CaptureStderr();
    feed(capture, line);
    feed(capture, "HTTP/1.1 200 OK\r\n");
    feed(capture, line);
    clear_response(capture);
    feed(capture, line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(capture.etag, "");
}

TEST(HeaderCallback, KeepsTheFirstContentCodingItCannotDecodeOfTheLatestResponse) {
    const std::string long_name = std::string(50, 'c');
    const struct {
        std::string line;
        std::string undecodable;  // afterwards; it was ""
    } cases[] = {
        {"Content-Encoding: gzip\r\n", ""},
        {"content-encoding: x-gzip\r\n", ""},
        {"CONTENT-ENCODING: Deflate\r\n", ""},
        {"Content-Encoding: identity\r\n", ""},
        {"Content-Encoding: None\r\n", ""},
        {"Content-Encoding: identity, gzip\r\n", ""},
        {"Content-Encoding:gzip\r\n", ""},  // libcurl reads it without the space
        {"Content-Encoding: \r\n", ""},
        {"Content-Encoding: , ,\t\r\n", ""},
        {"Content-Encoding: br\r\n", "br"},
        {"content-encoding: zstd\n", "zstd"},  // as HTTP/2 is handed over
        {"Content-Encoding: gzip, br\r\n", "br"},
        {"Content-Encoding: compress , gzip\r\n", "compress"},
        {"Content-Encoding:\t, ,br \t\r\n", "br"},
        {"Content-Encoding:\tgzip\r\n", ""},  // a tab before the name, skipped as a blank
        {"Content-Encoding: br, zstd\r\n", "br"},  // the first of one line
        {"Content-Encoding: gzip2\r\n", "gzip2"},
        {"Content-Encoding: gzi\r\n", "gzi"},
        {"Content-Encoding: x gzip\r\n", "x gzip"},  // one name, blanks and all, as libcurl reads it
        {"Content-Encoding: a\x01z\r\n", "a\x01z"},
        {std::string("Content-Encoding: gzip\0br\r\n", 27), ""},  // libcurl's line ends at the NUL
        {"Content-Encoding: " + long_name + "\r\n", std::string(36, 'c') + "..."},
        {"Content-Encoding: " + std::string(39, 'c') + "\r\n", std::string(39, 'c')},  // fits exactly
        {"Content-Encodings: br\r\n", ""},  // another header
        {"Transfer-Encoding: chunked\r\n", ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<HeaderCapture> capture(new HeaderCapture());
        feed(*capture, c.line);
        EXPECT_EQ(std::string(capture->undecodable), c.undecodable) << c.line;
    }
    // The first one stays; a new response forgets it, as a redirect's
    // coding says nothing of the final response.
    HeaderCapture capture;
    feed(capture, "Content-Encoding: br\r\n");
    feed(capture, "Content-Encoding: zstd\r\n");
    EXPECT_STREQ(capture.undecodable, "br");
    feed(capture, "HTTP/1.1 200 OK\r\n");
    EXPECT_STREQ(capture.undecodable, "");
    feed(capture, "Content-Encoding: zstd\r\n");
    clear_response(capture);
    EXPECT_STREQ(capture.undecodable, "");
}

TEST(ContentCoding, NamesForAMessageShowEveryByteThatIsNotPrintable) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"br", "br"},
        {"x gzip", "x gzip"},
        {"a\x01z", "a\\x01z"},
        {"\x1b[31m", "\\x1b[31m"},
        {"q\"b\\", "q\\x22b\\x5c"},
        {"\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable_name(c.name), c.shown);
}

TEST(ContentCoding, TheListMatchesWhatTheBundledLibcurlDecodes) {
    // zlib's codings and no others: a libcurl built without zlib would fail
    // on the body a coding the HEAD let through, one built with brotli or
    // zstd would decode what the HEAD refuses.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
    EXPECT_FALSE(info->features & CURL_VERSION_BROTLI);
    EXPECT_FALSE(info->features & CURL_VERSION_ZSTD);
    for (const char* name : {"identity", "none", "gzip", "x-gzip", "deflate", "GZIP"})
        EXPECT_TRUE(coding_is_decodable(name)) << name;
    for (const char* name : {"br", "zstd", "compress", "x-compress", "", "gzip,"})
        EXPECT_FALSE(coding_is_decodable(name)) << name;
}
