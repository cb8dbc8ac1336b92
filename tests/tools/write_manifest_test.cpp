// The manifest writer, run on a record of a libcurl build made up for the
// test, and the build's own manifest: the libcurl line names the packages
// libcurl was built against, and a record that does not match what is
// installed now is refused with the reason. The versions themselves come
// from a stand-in dpkg-query on PATH whose every package has a source
// version that differs from its binary package's (as after a binary-only
// rebuild, "+b1"), so a source version taken for the binary one, or the
// other way round, shows: on the build machine the two are often equal and
// the real packages would hide it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdexcept>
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

namespace {

struct Package {
    const char* component;  // as the manifest names it
    const char* package;    // the binary package whose static library is linked
    const char* source;
    const char* source_version;
    const char* binary_version;
};

// Each version appears once, so a value from another package or field
// cannot pass for the right one.
const Package PACKAGES[] = {
    {"glibc", "libc6-dev", "glibc", "2.36-9+deb12u91", "2.36-9+deb12u91+b1"},
    {"libstdc++ and libgcc", "libstdc++-12-dev", "gcc-12", "12.2.0-14+deb12u92", "12.2.0-14+deb12u92+b2"},
    {"OpenSSL", "libssl-dev", "openssl", "3.0.93-1~deb12u1", "3.0.93-1~deb12u1+b3"},
    {"c-ares", "libc-ares-dev", "c-ares", "1.18.94-3", "1.18.94-3+b4"},
    {"nghttp2", "libnghttp2-dev", "nghttp2", "1.52.95-1+deb12u1", "1.52.95-1+deb12u1+b5"},
    {"zlib", "zlib1g-dev", "zlib", "1:1.2.96.dfsg-5", "1:1.2.96.dfsg-5+b6"},
};
const char* const CURL_VERSION = "7.88.97-10+deb12u9";
// What tools/build-libcurl builds against, in the order it records them.
const char* const CURL_DEVS[] = {"libssl-dev", "libc-ares-dev", "libnghttp2-dev", "zlib1g-dev"};

const Package& package(const std::string& name) {
    for (const Package& p : PACKAGES)
        if (name == p.package)
            return p;
    throw std::runtime_error("no package " + name);
}

// Answers `dpkg-query -W -f=FORMAT PACKAGE` from PACKAGES, filling in the
// three fields the writer asks for; any other question fails loudly, so a
// changed query cannot quietly read nothing.
std::string stand_in_dpkg_query() {
    std::string s =
        "#!/bin/sh\n"
        "[ $# -eq 3 ] && [ \"$1\" = -W ] && [ \"${2#-f=}\" != \"$2\" ] ||\n"
        "    { echo \"stand-in dpkg-query: unexpected arguments: $*\" >&2; exit 2; }\n"
        "case $3 in\n";
    for (const Package& p : PACKAGES)
        s += std::string("    ") + p.package + ") src=" + p.source + " sv=" + p.source_version +
             " bv=" + p.binary_version + " ;;\n";
    s += "    *) echo \"dpkg-query: no packages found matching $3\" >&2; exit 1 ;;\n"
         "esac\n"
         "out=$(printf '%s' \"${2#-f=}\" | sed -e \"s/\\${source:Package}/$src/g\" "
         "-e \"s/\\${source:Version}/$sv/g\" -e \"s/\\${Version}/$bv/g\")\n"
         "case $out in *'${'*) echo \"stand-in dpkg-query: unknown field in $2\" >&2; exit 2 ;; esac\n"
         "printf '%s' \"$out\"\n";
    return s;
}

class WriteManifestStandInQuery : public ::testing::Test {
protected:
    TempDir t;
    std::string curl = t / "curl";
    std::string out = t / "out";

    void SetUp() override {
        sh("mkdir '" + t / "bin" + "' '" + curl + "' '" + out + "'");
        write_file(t / "bin/dpkg-query", stand_in_dpkg_query());
        sh("chmod 755 '" + t / "bin/dpkg-query" + "'");
        write_file(curl + "/curl.copyright", "curl's copyright\n");
    }

    // The versions file of tools/build-libcurl, each package at the version
    // version_of gives.
    void write_curl_versions(const char* (*version_of)(const Package&)) {
        std::string versions = std::string("libcurl\t") + CURL_VERSION + " (Debian source package curl)\n";
        for (const char* dev : CURL_DEVS)
            versions += std::string(dev) + "\t" + version_of(package(dev)) + " (Debian package " + dev + ")\n";
        write_file(curl + "/versions", versions);
    }

    ProcessResult write_manifest() {
        ProcessOptions opts;
        opts.env = {{"PATH", t / "bin" + ":" + DEFAULT_PATH}};
        return run_process({source_dir() + "/tools/write-manifest", out, curl, "9.8.7"}, opts);
    }
};

const char* binary_version(const Package& p) { return p.binary_version; }
const char* source_version(const Package& p) { return p.source_version; }

}  // namespace

TEST_F(WriteManifestStandInQuery, NamesEachComponentsSourceVersionAndItsBinaryPackagesVersion) {
    write_curl_versions(binary_version);
    ProcessResult r = write_manifest();
    ASSERT_EQ(r.exit_code(), 0) << r.err;

    std::string manifest = "bootstrap-installer 9.8.7\n"
                           "# Components linked into bootstrap-installer (static-pie, x86-64)\n"
                           "libcurl\tsource curl " + std::string(CURL_VERSION) +
                           " (built by tools/build-libcurl with OpenSSL, c-ares, nghttp2 and zlib)\n";
    std::string components = std::string("{\"name\":\"libcurl\",\"source\":\"curl\",\"version\":\"") + CURL_VERSION + "\"}";
    for (const Package& p : PACKAGES) {
        manifest += std::string(p.component) + "\tsource " + p.source + " " + p.source_version +
                    " (Debian package " + p.package + " " + p.binary_version + ")\n";
        components += std::string(",{\"name\":\"") + p.component + "\",\"source\":\"" + p.source +
                      "\",\"version\":\"" + p.source_version + "\",\"package\":\"" + p.package +
                      "\",\"packageVersion\":\"" + p.binary_version + "\"}";
    }
    EXPECT_EQ(read_file(out + "/bootstrap-installer.manifest"), manifest);
    EXPECT_EQ(read_file(out + "/package-note.json"),
              "{\"type\":\"tarball\",\"name\":\"bootstrap-installer\",\"version\":\"9.8.7\","
              "\"architecture\":\"x86_64\",\"components\":[" + components + "]}\n");
}

TEST_F(WriteManifestStandInQuery, RefusesALibcurlBuiltAgainstAVersionThatIsNotTheInstalledPackages) {
    // build-libcurl records the binary package's version; the source version
    // of the same package is another version of it.
    write_curl_versions(source_version);
    ProcessResult r = write_manifest();
    EXPECT_EQ(r.exit_code(), 1);
    const Package& ssl = package("libssl-dev");
    EXPECT_EQ(r.err, std::string("write-manifest: libcurl was built against libssl-dev ") + ssl.source_version +
                         ", but " + ssl.binary_version +
                         " is installed: run make, whose tools/build-libcurl builds it again\n");
    EXPECT_FALSE(file_exists(out + "/bootstrap-installer.manifest"));
}
