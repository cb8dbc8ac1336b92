// A download server that stops answering. Slow by nature (the installer
// waits out its stall limit of 60 s), so it carries the CTest label "slow":
// `ctest -LE slow` leaves it out locally; CI always runs it.
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/e2e.h"
#include "support/https_server.h"

namespace {

// A socket on 127.0.0.1 that takes connections (the kernel completes them)
// and never reads or answers.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no silent peer");
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPeer() { close(fd_); }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

TEST(Stall, ServerThatStopsSendingEndsTheRunAfterTheStallLimit) {
    SilentPeer peer;
    // The HEAD is answered; the GET is passed to the silent peer, and nginx
    // itself would wait far longer than the installer's limit.
    HttpsServer server("location = /stall.zip {\n"
                       "  if ($request_method = HEAD) { return 200; }\n"
                       "  proxy_pass http://127.0.0.1:" + std::to_string(peer.port()) + ";\n"
                       "  proxy_read_timeout 600s;\n"
                       "}\n");
    Installation inst;
    inst.build(server.url("stall.zip"));
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = inst.run({});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code(), 255) << r.err;
    EXPECT_EQ(r.err.rfind("Error: Download process failed - Timeout was reached", 0), 0u) << r.err;
    EXPECT_EQ(last_lines(r.err, 1), std::vector<std::string>{"Installation failed."});
    // Given up by the stall limit, not by some shorter time-out.
    EXPECT_GE(waited, std::chrono::seconds(59));
    EXPECT_FALSE(file_exists(inst.record)) << "no agent may run";
    EXPECT_EQ(workspaces(), std::set<std::string>{});
    EXPECT_FALSE(file_exists(inst.cache_root() + "installagent/install"));
}
