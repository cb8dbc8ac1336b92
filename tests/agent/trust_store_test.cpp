// Which CA certificates the download trusts, chosen from the environment
// and the system's files. (The files of other distributions are tried for
// real in the old Debian root: tests/e2e/systems_test.cpp.)
#include "agent/trust_store.h"

#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "support/scoped.h"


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
        TrustStore got = choose_trust_store();
        EXPECT_EQ(got.ca_file, c.want_file) << c.want_file << "|" << c.want_dir;
        EXPECT_EQ(got.ca_dir, c.want_dir) << c.want_file << "|" << c.want_dir;
    }
}

TEST(TrustStore, EmptyOrUnsetVariablesFallBackToTheSystemBundle) {
    ASSERT_EQ(access(CA_BUNDLE_CANDIDATES[0].c_str(), R_OK), 0) << "this machine is a Debian";
    for (const std::optional<std::string>& value : {std::optional<std::string>(""),
                                                    std::optional<std::string>()}) {
        ScopedEnv file("SSL_CERT_FILE", value);
        ScopedEnv dir("SSL_CERT_DIR", value);
        TrustStore got = choose_trust_store();
        EXPECT_EQ(got.ca_file, CA_BUNDLE_CANDIDATES[0]);
        EXPECT_EQ(got.ca_dir, "");
    }
}
