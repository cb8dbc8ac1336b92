// The manifest and release-note writer, asking a stand-in dpkg-query on PATH:
// every package answers with a source version that differs from its binary
// package's version (as after a binary-only rebuild, "+b1"), so a source
// version taken for the binary one, or the other way round, shows. On the
// build machine the two are often equal and the real packages would hide it.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "support/installer.h"
#include "support/process.h"
#include "support/temp_dir.h"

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

class WriteManifest : public ::testing::Test {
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

TEST_F(WriteManifest, NamesEachComponentsSourceVersionAndItsBinaryPackagesVersion) {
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

TEST_F(WriteManifest, RefusesALibcurlBuiltAgainstAVersionThatIsNotTheInstalledPackages) {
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
