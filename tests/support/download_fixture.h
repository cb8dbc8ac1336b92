// The fixture of the download's tests (tests/agent/download/): a real HTTPS
// server whose locations answer as the tests need, a home with an agent
// cache, and a workspace the zip is downloaded into.
#pragma once

#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

// The advice that follows a failed transfer's text in its line.
extern const std::string CONNECTIVITY_ADVICE_LINE;

// The ETag line nginx sends for a file of that mtime and size, as the
// header callback keeps it.
std::string nginx_etag_line(time_t mtime, off_t size);

class Download : public ::testing::Test {
protected:
    Download();

    HttpsServer server;
    TempDir home;
    TempDir workspace;
    std::string dest = workspace / "InstallAgent.zip";
    std::string agent_zip = server.docroot() + "/agent.zip";  // a test agent, made first

    ScopedEnv home_env{"HOME", home.path()};
    ScopedEnv url_env{"KZ_INTERNAL_INSTALL_AGENT_URL", std::nullopt};

    void SetUp() override;

    std::string cache_dir() const;   // the agent's directory in the cache
    std::string validation() const;  // the validation file
    // The validation file's content, or "(no validation file)".
    std::string stored_line() const;
    // The ETag line nginx sends for a static file, as the callback keeps it.
    std::string etag_line_of(const std::string& path) const;
    // An agent in the cache, its start script only, and its line.
    void install_cached_agent(const std::string& etag);
    // download_install_agent of the server's path into dest, keyless.
    bool download(const std::string& path);
    // What the caller does with a downloaded zip: its agent takes the cache
    // directory's place (here the zip's bytes stand in for the unpacked
    // start script).
    void put_in_place();
    // The first line reported, or "" (for a failure's message).
    std::string first_report() const;
    // How many TLS handshakes with the trusted listener the client broke
    // off because it could not verify the certificate ("unknown ca"), since
    // clear_handshakes.
    long refused_handshakes() const;
    void clear_handshakes() const;
};
