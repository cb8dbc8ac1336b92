// A real HTTPS download server on 127.0.0.1 for the tests: Debian's nginx with
// a generated configuration and certificates from a test CA made at run time.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

// Makes this process (and every child it starts afterwards) trust the test
// CA: the process moves into a private mount namespace in which the CA file
// is bound over libcurl's default CA bundle. Nothing outside changes. Safe
// to call more than once; must be called while the process has one thread.
void trust_test_ca();

class HttpsServer {
public:
    // Starts nginx serving docroot() over https, plus a plain-http listener
    // and an https listener with a certificate from an untrusted CA, all on
    // 127.0.0.1. extra is put into the trusted https server block; "@PORT@"
    // and "@HTTP_PORT@" in it are replaced by the listeners' ports,
    // "@DOCROOT@" by docroot().
    explicit HttpsServer(const std::string& extra = "");
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string url(const std::string& path) const;            // trusted https
    std::string http_url(const std::string& path) const;       // plain http
    std::string untrusted_url(const std::string& path) const;  // https, unknown CA
    std::string docroot() const { return root_ / "docroot"; }

    // The requests served so far, one "METHOD /path STATUS" per request, from
    // the access log of all listeners ("http " before plain-http ones).
    std::vector<std::string> requests() const;
    void clear_requests() const;

    // Kills the worker processes at once, dropping every open connection
    // (the master starts new ones).
    void kill_workers() const;

private:
    TempDir root_;
    int pid_ = -1;
    int port_ = 0;
    int http_port_ = 0;
    int untrusted_port_ = 0;
};
