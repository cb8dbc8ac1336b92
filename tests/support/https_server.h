// A real HTTPS download server on 127.0.0.1 for the tests: Debian's nginx with
// a generated configuration and certificates from a test CA made at run time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// The name the server's certificate holds besides 127.0.0.1, for tests
// that resolve it through a system's own /etc/hosts.
extern const std::string TEST_SERVER_NAME;

// The test CA's certificate (PEM). Every test process trusts it through
// SSL_CERT_FILE; it exists once a server has been made.
std::string test_ca_file();

// The certificate (for 127.0.0.1 and TEST_SERVER_NAME, signed by the test
// CA) and its key, in PEM, for servers of other projects the tests start;
// made on first use, as HttpsServer makes them.
std::string test_server_certificate();
std::string test_server_key();
// The untrusted listener's self-signed certificate, and a PEM file that
// holds no certificate (the server's certificate request), in the test CA's
// directory: made with it.
std::string untrusted_server_certificate();
std::string pem_without_certificate();

// The body of a GET of url (https verified with the test CA, or unverified
// when verify is false; or plain http), with no proxy and a time-out of a
// second; "" when it fails or the status is not 200.
std::string fetch_body(const std::string& url, bool verify = true);

// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice; the
// kernel completes connections to it whether or not anyone accepts them.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on right now.
int free_loopback_port();

// Whether something accepts connections on 127.0.0.1 at port.
bool loopback_accepts(int port);

class HttpsServer {
public:
    // Starts nginx serving docroot() over https, plus a plain-http listener
    // and an https listener with a certificate from an untrusted CA, all on
    // 127.0.0.1. extra is put into the trusted https server block; "@PORT@"
    // and "@HTTP_PORT@" in it are replaced by the listeners' ports,
    // "@DOCROOT@" by docroot(). Started means that each listener answers
    // with a value of this instance's own (at "/.instance", which is not
    // logged); an nginx that cannot bind its ports is tried again on
    // others. pick_port gives each attempt its three ports, in the order
    // trusted, plain http, untrusted (the fixture's own tests hand it ports
    // someone else holds).
    explicit HttpsServer(const std::string& extra = "",
                         const std::function<int()>& pick_port = free_loopback_port);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string url(const std::string& path) const;            // trusted https
    std::string http_url(const std::string& path) const;       // plain http
    std::string untrusted_url(const std::string& path) const;  // https, unknown CA
    // trusted https addressed by TEST_SERVER_NAME
    std::string named_url(const std::string& path) const;
    std::string docroot() const { return root_ / "docroot"; }

    // The requests served so far, one "METHOD /path STATUS" per request, from
    // the access log of all listeners ("http " before plain-http ones).
    std::vector<std::string> requests() const;
    void clear_requests() const;

    // Returns once nginx's one worker has dealt with everything sent to it
    // so far, so that its logs hold it: it answers a request of its own
    // (not logged) only after.
    void settle() const;

    // Kills the worker processes at once, dropping every open connection
    // (the master starts new ones).
    void kill_workers() const;

private:
    void write_config(const std::string& extra) const;
    bool answers_on_every_port() const;
    // Waits until the nginx just spawned answers on every port; false when
    // it ended, or was killed after too long.
    bool started() const;

    std::string nonce_;
    TempDir root_;
    int pid_ = -1;
    int port_ = 0;
    int http_port_ = 0;
    int untrusted_port_ = 0;
};
