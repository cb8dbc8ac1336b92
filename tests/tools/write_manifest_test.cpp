// The manifest writer, run on a record of a libcurl build made up for the
// test, and the build's own manifest: the libcurl line names the packages
// libcurl was built against, and a record that does not match what is
// installed now is refused with the reason.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/installer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

const std::string CURL_RECORD = "libcurl\t7.88.1-10+deb12u99 (Debian source package curl)\n";
const std::string CURL_LINE = "libcurl\tsource curl 7.88.1-10+deb12u99 (built by tools/build-libcurl";

std::string installed_version(const std::string& package) {
    return run_process({"dpkg-query", "-W", "-f=${Version}", package}).out;
}

// A line of the record as tools/build-libcurl writes it.
std::string built_against(const std::string& package, const std::string& version) {
    return package + "\t" + version + " (Debian package " + package + ")\n";
}

std::string built_against(const std::string& package) {
    return built_against(package, installed_version(package));
}

// The manifest's line that starts with prefix, or "" when there is none.
std::string line_starting(const std::string& text, const std::string& prefix) {
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0)
            return line;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

class WriteManifest : public ::testing::Test {
protected:
    TempDir t;
    std::string prefix = t / "prefix";
    std::string out = t / "out";
    std::string manifest = out + "/bootstrap-installer.manifest";

    void SetUp() override {
        sh("mkdir '" + prefix + "' '" + out + "'");
        write_file(prefix + "/curl.copyright", "curl's licence\n");
    }

    ProcessResult write_manifest(const std::string& record) const {
        write_file(prefix + "/versions", record);
        return run_process({source_dir() + "/tools/write-manifest", out, prefix, "1.2.3"});
    }
};

}  // namespace

TEST_F(WriteManifest, TheLibcurlLineNamesThePackagesItWasBuiltAgainst) {
    const struct {
        std::string record;  // after the libcurl line
        std::string with;
    } cases[] = {
        {built_against("libssl-dev") + built_against("libc-ares-dev") + built_against("libnghttp2-dev") +
             built_against("zlib1g-dev"),
         " with OpenSSL, c-ares, nghttp2 and zlib"},
        {built_against("libssl-dev") + built_against("zlib1g-dev"), " with OpenSSL and zlib"},
        {built_against("zlib1g-dev"), " with zlib"},
        {"", ""},  // a record from before the packages were written down
    };
    for (const auto& c : cases) {
        unlink(manifest.c_str());
        ProcessResult r = write_manifest(CURL_RECORD + c.record);
        ASSERT_EQ(r.exit_code(), 0) << c.with << ": " << r.err;
        EXPECT_EQ(line_starting(read_file(manifest), "libcurl\t"), CURL_LINE + c.with + ")");
    }
}

TEST_F(WriteManifest, ARecordThatDoesNotMatchWhatIsInstalledIsRefused) {
    const std::vector<std::string> packages = {"libssl-dev", "libc-ares-dev", "libnghttp2-dev", "zlib1g-dev"};
    struct Case {
        std::string what, record, error;
    };
    std::vector<Case> cases;
    // Each package alone at a version other than the one installed: libcurl
    // was built with other headers than those of the library linked in.
    for (const std::string& stale : packages) {
        std::string record = CURL_RECORD;
        for (const std::string& p : packages)
            record += p == stale ? built_against(p, "0.1-1") : built_against(p);
        cases.push_back({stale + " at another version", record,
                         "libcurl was built against " + stale + " 0.1-1, but " + installed_version(stale) +
                             " is installed: run make, whose tools/build-libcurl builds it again"});
    }
    cases.push_back({"a package that is no bundled component",
                     CURL_RECORD + built_against("zlib1g-dev") + built_against("libbrotli-dev", "1.0.9-2"),
                     "libcurl was built against libbrotli-dev, which is no bundled component"});
    cases.push_back({"no libcurl line", built_against("zlib1g-dev"), "no libcurl line in " + prefix + "/versions"});
    for (const auto& c : cases) {
        ProcessResult r = write_manifest(c.record);
        EXPECT_EQ(r.exit_code(), 1) << c.what;
        EXPECT_EQ(r.err, "write-manifest: " + c.error + "\n") << c.what;
        EXPECT_FALSE(file_exists(manifest)) << c.what;
    }
}

TEST(Manifest, TheBuildsLibcurlLineNamesEveryLibraryItsLibcurlReports) {
    // The libcurl linked here is the one the executable links: each library
    // it says it was built with must be in the record the manifest comes
    // from, or an upgrade of it would leave libcurl built against the old
    // one's headers, unnoticed.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::vector<std::string> names;
    if (info->ssl_version && std::string(info->ssl_version).rfind("OpenSSL/", 0) == 0)
        names.push_back("OpenSSL");
    if (info->ares)
        names.push_back("c-ares");
    if (info->nghttp2_version)
        names.push_back("nghttp2");
    if (info->libz_version)
        names.push_back("zlib");
    ASSERT_FALSE(names.empty());
    const std::string dir = bootstrap_exe().substr(0, bootstrap_exe().rfind('/'));
    const std::string line = line_starting(read_file(dir + "/bootstrap-installer.manifest"), "libcurl\t");
    const size_t with = line.find(" with ");
    ASSERT_NE(with, std::string::npos) << line;
    for (const std::string& name : names)
        EXPECT_NE(line.find(name, with), std::string::npos) << name << " is missing from: " << line;
}
