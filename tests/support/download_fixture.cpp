/*
 * Prepares what a download test starts from and reads back what the download left behind. The
 * constructor brings up the HTTPS server with its special locations; SetUp then puts agent.zip in
 * the docroot, makes the cache directory and empties the list of reported lines. A test can seed
 * the cache with install_cached_agent, call download, and compare stored_line with etag_line_of.
 * Refused handshakes are counted from a log on disk, so clear_handshakes goes before the step to
 * be counted and refused_handshakes after it.
 */
#include "support/download_fixture.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/cached_agent.h"
#include "host/dirs.h"
#include "host/paths.h"
#include "support/installer.h"
#include "support/report_log.h"

const std::string CONNECTIVITY_ADVICE_LINE =
    "\n\n. Check your internet connectivity, proxy server, firewall, and virus scanner settings "
    "and rerun the installer.";

namespace {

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

    # Each TLS handshake of this listener the client broke off is logged.
    error_log @DOCROOT@/../handshakes.log info;
)";

// An ETag value that makes a line longer than the installer keeps.
const std::string LONG_TAG(58, 'e');

// @LONG_TAG@ has to be filled in here, because the server's own substitution knows only @PORT@,
// @HTTP_PORT@ and @DOCROOT@; left in, the marker itself would be sent as the tag. With 58 letters
// the line ETag: "eee..." has 66 characters before its line end.
std::string locations() {
    std::string text = LOCATIONS;
    const std::string word = "@LONG_TAG@";
    // The search goes on from the same place and still ends, since the letters put in never form
    // the marker again.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at))
        text.replace(at, word.size(), LONG_TAG);
    return text;
}

}  // namespace

// nginx builds the tag from the mtime and the size, both in hexadecimal: 1700000000 and 4096 give
// ETag: "6553f100-1000" and a carriage return. The carriage return belongs to the line, so a
// comparison without it fails. Two 16-digit numbers make 42 characters, which fit in buf.
std::string nginx_etag_line(time_t mtime, off_t size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "ETag: \"%lx-%lx\"\r", static_cast<long>(mtime), static_cast<long>(size));
    return buf;
}

// The server must be up before agent_zip is set, which takes its path from the docroot; the order
// of the members in the class sees to that. The locations go into the server block of url() alone,
// so http_url() and untrusted_url() serve just the plain files.
Download::Download() : server(locations()) {}

// A failed ASSERT here keeps the test body from running. The reported lines outlive one test's
// fixture, so they are emptied before each test, or first_report could return a line of the test
// before.
void Download::SetUp() {
    make_test_agent_zip(agent_zip);
    ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
    reported.clear();
}

std::string Download::cache_dir() const { return cache_root() + AGENT_DIR_NAME; }

std::string Download::validation() const { return cache_root() + VALIDATE_FILE_NAME; }

// A missing file gets a text of its own, so that a test can tell it from an empty one.
std::string Download::stored_line() const {
    return file_exists(validation()) ? read_file(validation()) : "(no validation file)";
}

// The line follows the file's present mtime and size: take it after the last write to the file,
// and keep the earlier result when a test replaces the zip and needs the old tag. The file must
// exist.
std::string Download::etag_line_of(const std::string& path) const {
    struct stat st;
    stat(path.c_str(), &st);
    return nginx_etag_line(st.st_mtime, st.st_size);
}

// The line is stored just as given, so pass a whole one as etag_line_of returns it, with the
// carriage return. The agent's directory must be there already, as SetUp leaves it.
void Download::install_cached_agent(const std::string& etag) {
    write_file(cache_dir() + "/install", "echo cached\n");
    write_file(validation(), etag);
}

bool Download::download(const std::string& path) {
    return download_install_agent(dest, server.url(path), record);
}

// Call it after a download that left a zip at dest. A failed ASSERT leaves this helper only; the
// calling test goes on.
void Download::put_in_place() {
    ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
    write_file(cache_dir() + "/install", read_file(dest));
}

std::string Download::first_report() const { return reported.empty() ? "" : reported[0]; }

// settle() sends one more request through nginx's single worker, so that it has dealt with the
// earlier connections before the log is read. That request accepts the test CA and so adds no
// refusal of its own.
long Download::refused_handshakes() const {
    server.settle();
    const std::string log = read_file(server.docroot() + "/../handshakes.log");
    long refused = 0;
    // Each search starts one past the last match; from the match itself it would find the same one
    // forever.
    for (size_t at = log.find("alert unknown ca"); at != std::string::npos; at = log.find("alert unknown ca", at + 1))
        ++refused;
    return refused;
}

// Settling first keeps a late line of an earlier handshake from landing in the emptied log and
// being counted for the next step. nginx appends to its logs, so it goes on writing in the emptied
// file.
void Download::clear_handshakes() const {
    server.settle();
    write_file(server.docroot() + "/../handshakes.log", "");
}
