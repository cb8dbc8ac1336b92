#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "host/closers.h"

namespace {

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The request head up to the empty line, or "" when the client went away.
std::string read_request(SSL* ssl) {
    std::string head;
    char c;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (SSL_read(ssl, &c, 1) != 1)
            return "";
        head += c;
    }
    return head;
}

// The port of a "CONNECT <host>:<port> HTTP/1.1" line whose host is the
// loopback server, else 0.
int loopback_port(const std::string& target) {
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos)
        return 0;
    const std::string host = target.substr(0, colon);
    if (host != "127.0.0.1" && host != TEST_SERVER_NAME)
        return 0;
    return std::atoi(target.c_str() + colon + 1);
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies bytes both ways until either side closes or stop is set.
void relay(SSL* ssl, int client, int upstream, const std::atomic<bool>& stop) {
    char buf[16384];
    while (!stop) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && poll(fds, 2, 100) <= 0)
            continue;
        if (SSL_pending(ssl) > 0 || fds[0].revents) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || !write_all(upstream, buf, static_cast<size_t>(n)))
                return;
        }
        if (fds[1].revents) {
            ssize_t n = read(upstream, buf, sizeof buf);
            if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n)
                return;
        }
    }
}

}  // namespace

TlsConnectProxy::TlsConnectProxy() {
    const std::string ca = test_ca_file();
    const std::string dir = ca.substr(0, ca.rfind('/'));
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ ||
        SSL_CTX_use_certificate_file(context_, (dir + "/server.crt").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the proxy's certificate cannot be loaded (make an HttpsServer first)");
    acceptor_ = std::thread([this] { serve(); });
}

TlsConnectProxy::~TlsConnectProxy() {
    stopping_ = true;
    shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : connections_)
        t.join();
    SSL_CTX_free(context_);
}

std::string TlsConnectProxy::url() const {
    return "https://127.0.0.1:" + std::to_string(listener_.port());
}

std::vector<std::string> TlsConnectProxy::tunnels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnels_;
}

void TlsConnectProxy::serve() {
    for (;;) {
        int client = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        connections_.emplace_back([this, client] { tunnel(client); });
    }
}

void TlsConnectProxy::tunnel(int client_fd) {
    FileDescriptor client(client_fd);
    // A client that goes away before the handshake is done (one whose own
    // CA file could not be loaded) gets a write that fails with EPIPE, not
    // a SIGPIPE that would end the whole test process: blocked for this
    // connection's thread, the signal stays pending there and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A client that stops talking during the handshake or the request
    // cannot hold the proxy's end of the test.
    timeval limit{10, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_));
    if (!ssl || SSL_set_fd(ssl.get(), client.fd) != 1 || SSL_accept(ssl.get()) != 1)
        return;
    const std::string head = read_request(ssl.get());
    const size_t target_start = head.find(' ') + 1;
    const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
    if (head.rfind("CONNECT ", 0) != 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tunnels_.push_back(target);
    }
    const int port = loopback_port(target);
    FileDescriptor upstream(port > 0 ? connect_loopback(port) : -1);
    const std::string answer = upstream.fd >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                                : "HTTP/1.1 403 Forbidden\r\n\r\n";
    if (SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())) <= 0 || upstream.fd < 0)
        return;
    relay(ssl.get(), client.fd, upstream.fd, stopping_);
    SSL_shutdown(ssl.get());
}
