// Which CA certificates the download trusts, chosen from the environment
// and the system's files. The system's files are replaced by mounts in the
// test process's own mount namespace. (The files of other distributions are
// tried for real in the old Debian root: tests/e2e/systems_test.cpp; the
// stores at work in a download: tests/agent/cached_agent_test.cpp.)
#include "agent/download/trust_store.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include <openssl/x509.h>

#include "support/process.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace {

std::string describe(const std::vector<TrustStore>& stores) {
    std::string text;
    for (const TrustStore& s : stores)
        text += "[" + s.ca_file + "|" + s.ca_dir + "]";
    return text;
}

}  // namespace

TEST(TrustStore, TheEnvironmentNamesTheStoreWhenSetAndNotEmpty) {
    const struct {
        std::optional<std::string> file, dir;
        std::string want_file, want_dir;
    } cases[] = {
        {"/opt/ca.pem", std::nullopt, "/opt/ca.pem", ""},
        {std::nullopt, "/opt/certs", "", "/opt/certs"},
        {"/opt/ca.pem", "/opt/certs", "/opt/ca.pem", "/opt/certs"},
        {"", "/opt/certs", "", "/opt/certs"},
        // A file that does not exist is still exactly what was asked for:
        // the download then fails rather than trusting something else.
        {"/nonexistent.pem", "", "/nonexistent.pem", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv file("SSL_CERT_FILE", c.file);
        ScopedEnv dir("SSL_CERT_DIR", c.dir);
        const std::vector<TrustStore> got = choose_trust_stores();
        ASSERT_EQ(got.size(), 1u) << "nothing else is tried: " << describe(got);
        EXPECT_EQ(got[0].ca_file, c.want_file) << c.want_file << "|" << c.want_dir;
        EXPECT_EQ(got[0].ca_dir, c.want_dir) << c.want_file << "|" << c.want_dir;
    }
}

TEST(TrustStore, EmptyOrUnsetVariablesLeaveTheChoiceToTheSystem) {
    ASSERT_TRUE(has_hashed_certificates(HASHED_CERT_DIR)) << "this machine is a Debian";
    ASSERT_EQ(access(CA_BUNDLE_CANDIDATES[0].c_str(), R_OK), 0) << "this machine is a Debian";
    for (const std::optional<std::string>& value : {std::optional<std::string>(""),
                                                    std::optional<std::string>()}) {
        ScopedEnv file("SSL_CERT_FILE", value);
        ScopedEnv dir("SSL_CERT_DIR", value);
        const std::vector<TrustStore> got = choose_trust_stores();
        ASSERT_EQ(got.size(), 2u) << describe(got);
        EXPECT_EQ(got[0].ca_file, "");
        EXPECT_EQ(got[0].ca_dir, HASHED_CERT_DIR);
        EXPECT_EQ(got[1].ca_file, CA_BUNDLE_CANDIDATES[0]);
        EXPECT_EQ(got[1].ca_dir, "");
    }
}

TEST(TrustStore, OnlyAReadableEntryNamedByTheSubjectHashMakesAHashedDirectory) {
    const struct {
        std::string entry;
        bool link_to_nothing;
        bool hashed;
    } cases[] = {
        {"5ad8a5d6.0", false, true},
        {"5ad8a5d6.12", false, true},
        {"5AD8A5D6.0", false, false},   // OpenSSL looks up lower-case names only
        {"5ad8a5d.0", false, false},    // seven digits
        {"5ad8a5d6a.0", false, false},  // nine
        {"5ad8g5d6.0", false, false},   // not hex
        {"5ad8a5dg.0", false, false},   // the eighth not hex
        {"5ad8a5d6", false, false},     // no number
        {"5ad8a5d6.", false, false},
        {"5ad8a5d6.r0", false, false},  // a revocation list
        {"5ad8a5d6.a", false, false},   // the number is decimal
        {"5ad8a5d6.0~", false, false},  // an editor's backup
        {"5ad8a5d6.0.pem", false, false},
        {"5ad8a5d6_0", false, false},
        {"ca-certificates.crt", false, false},
        {"5ad8a5d6.0", true, false},    // a link whose certificate is gone
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.link_to_nothing)
            sh("ln -s /nonexistent.pem '" + dir / c.entry + "'");
        else
            write_file(dir / c.entry, "a certificate\n");
        EXPECT_EQ(has_hashed_certificates(dir.path()), c.hashed)
            << c.entry << (c.link_to_nothing ? " (dangling)" : "");
    }
    EXPECT_FALSE(has_hashed_certificates("/nonexistent"));

    // A readable entry counts beside a dangling link, whichever of the two
    // the directory lists first: made in both orders, under both names.
    const std::vector<std::pair<std::string, bool>> mixed[] = {
        {{"5ad8a5d6.0", true}, {"5ad8a5d6.1", false}},
        {{"5ad8a5d6.0", false}, {"5ad8a5d6.1", true}},
    };
    for (const auto& entries : mixed) {
        TempDir dir;
        std::string names;
        for (const auto& [entry, link_to_nothing] : entries) {
            if (link_to_nothing)
                sh("ln -s /nonexistent.pem '" + dir / entry + "'");
            else
                write_file(dir / entry, "a certificate\n");
            names += entry + (link_to_nothing ? " (dangling) " : " ");
        }
        EXPECT_TRUE(has_hashed_certificates(dir.path())) << names;
    }
}

TEST(TrustStore, HashedDirectoryFirstThenTheBundleWhenTheEnvironmentNamesNone) {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    const std::string elsewhere = "/etc/ssl/ca-bundle.pem";  // openSUSE's, outside the directory
    const struct {
        const char* what;
        bool hash_link, bundle, other_bundle;
        std::vector<TrustStore> want;
    } cases[] = {
        {"hash links and the bundle", true, true, false,
         {{"", HASHED_CERT_DIR}, {CA_BUNDLE_CANDIDATES[0], ""}}},
        {"hash links, no bundle", true, false, false, {{"", HASHED_CERT_DIR}}},
        {"hash links, the bundle elsewhere", true, false, true,
         {{"", HASHED_CERT_DIR}, {elsewhere, ""}}},
        {"the bundle, no hash links", false, true, false, {{CA_BUNDLE_CANDIDATES[0], ""}}},
        {"a bundle elsewhere, nothing in the directory", false, false, true, {{elsewhere, ""}}},
        {"no store at all", false, false, false, {{"", X509_get_default_cert_dir()}}},
    };
    for (const auto& c : cases) {
        // Nothing of the machine's own store is left.
        ScopedMounts mounts;
        mounts.tmpfs("/etc/ssl");
        if (access("/etc/pki", F_OK) == 0)
            mounts.tmpfs("/etc/pki");
        sh("mkdir /etc/ssl/certs && echo 'not a certificate' > /etc/ssl/certs/README");
        if (c.hash_link)
            write_file("/etc/ssl/certs/5ad8a5d6.0", "a certificate\n");
        if (c.bundle)
            write_file(CA_BUNDLE_CANDIDATES[0], "certificates\n");
        if (c.other_bundle)
            write_file(elsewhere, "certificates\n");
        const std::vector<TrustStore> got = choose_trust_stores();
        EXPECT_EQ(describe(got), describe(c.want)) << c.what;
    }
}

TEST(TrustStore, WhatTheUserCannotReadIsPassedOver) {
    // Root reads anything: the choice is made as uid 65534, in this test
    // process's own mount namespace, where a bundle and a certificate link
    // of mode 0600 belong to root.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    const std::string elsewhere = "/etc/ssl/ca-bundle.pem";
    const struct {
        const char* what;
        bool hash_link_readable;
        std::vector<TrustStore> want;
    } cases[] = {
        {"a readable hash link; the first bundle unreadable, the next readable", true,
         {{"", HASHED_CERT_DIR}, {elsewhere, ""}}},
        {"an unreadable hash link; the first bundle unreadable, the next readable", false,
         {{elsewhere, ""}}},
    };
    for (const auto& c : cases) {
        ScopedMounts mounts;
        mounts.tmpfs("/etc/ssl");
        if (access("/etc/pki", F_OK) == 0)
            mounts.tmpfs("/etc/pki");
        sh("chmod 755 /etc/ssl && mkdir -m 755 /etc/ssl/certs");
        write_file("/etc/ssl/certs/5ad8a5d6.0", "a certificate\n");
        if (!c.hash_link_readable)
            sh("chmod 600 /etc/ssl/certs/5ad8a5d6.0");
        write_file(CA_BUNDLE_CANDIDATES[0], "certificates\n");
        sh("chmod 600 '" + CA_BUNDLE_CANDIDATES[0] + "'");
        write_file(elsewhere, "certificates\n");
        sh("chmod 644 '" + elsewhere + "'");
        const std::string want = describe(c.want);
        EXPECT_TRUE(holds_as_unprivileged_user([&] { return describe(choose_trust_stores()) == want; }))
            << c.what << ": not " << want;
        // As root, who reads them all, the same files give the first bundle.
        EXPECT_EQ(choose_trust_stores().back().ca_file, CA_BUNDLE_CANDIDATES[0]) << c.what;
    }
}
