// examine-installer reads files and does nothing else: none of libcurl's
// code, nor the libraries only libcurl needs (nghttp2, c-ares), is linked
// into it. Looked for in the executable, stripped as it is released, and in
// the command that links it.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "support/installer.h"
#include "support/process.h"

#ifndef BOOTSTRAP_BUILD_DIR
#error "BOOTSTRAP_BUILD_DIR must name the build directory"
#endif

namespace {

// Texts that every build of libcurl carries (its error strings, option
// names), as strings(1) lists them.
const char* const CURL_TEXTS[] = {"libcurl", "curl_easy", "CURLOPT"};

// The curl texts strings(1) finds in the executable at path.
std::string curl_texts_in(const std::string& path) {
    const ProcessResult r = run_process({"strings", "-a", path});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string found;
    for (const char* text : CURL_TEXTS)
        if (r.out.find(text) != std::string::npos)
            found += std::string(found.empty() ? "" : ", ") + text;
    return found;
}

// The last command ninja runs to make target: its link.
std::string link_command(const std::string& target) {
    const ProcessResult r = run_process({"ninja", "-C", BOOTSTRAP_BUILD_DIR, "-t", "commands", target});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    const std::string out = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    return out.substr(out.rfind('\n') + 1);
}

}  // namespace

TEST(ExamineInstaller, LinksNoNetworkCode) {
    // The search finds what it looks for: the installer holds libcurl.
    EXPECT_NE(curl_texts_in(bootstrap_exe()), "");
    EXPECT_EQ(curl_texts_in(examine_exe()), "");

    struct stat st;
    if (stat(BOOTSTRAP_BUILD_DIR "/build.ninja", &st) != 0)
        GTEST_SKIP() << "not a Ninja build: the link command is not looked at";
    const std::string installer_link = link_command("bootstrap-installer");
    EXPECT_NE(installer_link.find("libcurl"), std::string::npos) << installer_link;
    const std::string link = link_command("examine-installer");
    ASSERT_NE(link.find("-o examine-installer"), std::string::npos) << link;
    for (const char* library : {"curl", "nghttp2", "cares"})
        EXPECT_EQ(link.find(library), std::string::npos) << library << " in: " << link;
}
