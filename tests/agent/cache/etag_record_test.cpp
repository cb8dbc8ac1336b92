// The validation file: the ETag line that describes the cached agent.
#include "agent/cache/etag_record.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

// Takes one directory through storing, matching, replacing and forgetting. The steps build on each
// other: most checks depend on the file the previous step left, so their order matters.
TEST(ValidationFile, FirstLineComparedExactly) {
    TempDir t;
    EXPECT_FALSE(stored_etag_matches(t.path(), "ETag: \"a\"\r")) << "missing file";
    store_etag(t.path(), "ETag: \"a\"\r");
    EXPECT_EQ(read_file(t / ".validatestring"), "ETag: \"a\"\r");
    EXPECT_TRUE(stored_etag_matches(t.path(), "ETag: \"a\"\r"));
    // The carriage return belongs to the stored line, so the same tag without it is a different
    // value.
    EXPECT_FALSE(stored_etag_matches(t.path(), "ETag: \"a\""));
    EXPECT_FALSE(stored_etag_matches(t.path(), "etag: \"a\"\r")) << "header name spelled differently";
    EXPECT_FALSE(stored_etag_matches(t.path(), ""));
    // Only the text before the first line feed counts; what follows must not prevent a match.
    write_file(t / ".validatestring", "ETag: \"a\"\r\nmore\nlines");
    EXPECT_TRUE(stored_etag_matches(t.path(), "ETag: \"a\"\r"));
    store_etag(t.path(), "");
    EXPECT_EQ(read_file(t / ".validatestring"), "ETag: \"a\"\r\nmore\nlines") << "empty is not stored";
    // The old content is 21 bytes and the new 10, so a write without truncation would show here.
    store_etag(t.path(), "ETag: \"b\"\r");
    EXPECT_EQ(read_file(t / ".validatestring"), "ETag: \"b\"\r") << "a longer old content leaves no tail";
    // The right tag on the second line must not be found.
    write_file(t / ".validatestring", "\nETag: \"a\"\r");
    EXPECT_FALSE(stored_etag_matches(t.path(), "ETag: \"a\"\r")) << "empty first line";
    // A link of that name is not written through.
    write_file(t / "elsewhere", "not the cache's");
    // Replaces the regular file by a relative link, which leads to the file beside it.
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
