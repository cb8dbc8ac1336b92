// A small HTTPS proxy on 127.0.0.1 for the tests: the client speaks TLS to
// the proxy itself (an https:// proxy URL), asks for a tunnel with CONNECT,
// and the proxy relays bytes to the download server on 127.0.0.1.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/https_server.h"

class TlsConnectProxy {
public:
    // Listens with the test CA's certificate for 127.0.0.1 (made by the
    // first HttpsServer of the test process; make one before). Tunnels
    // only to 127.0.0.1, also when asked for TEST_SERVER_NAME.
    TlsConnectProxy();
    ~TlsConnectProxy();
    TlsConnectProxy(const TlsConnectProxy&) = delete;
    TlsConnectProxy& operator=(const TlsConnectProxy&) = delete;

    // "https://127.0.0.1:<port>", for https_proxy.
    std::string url() const;
    // The tunnels asked for so far, one "host:port" each.
    std::vector<std::string> tunnels() const;

private:
    void serve();
    void tunnel(int client);

    LoopbackListener listener_;
    SSL_CTX* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> tunnels_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};
