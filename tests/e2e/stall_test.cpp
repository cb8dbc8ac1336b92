// A download server that stops answering. Slow by nature (the installer
// waits out its stall limit of 60 s), so it carries the CTest label "slow":
// `ctest -LE slow` leaves it out locally; CI always runs it.
#include <chrono>
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/https_server.h"


TEST(Stall, ServerThatStopsSendingEndsTheRunAfterTheStallLimit) {
    // Takes connections (the kernel completes them) and never answers.
    LoopbackListener peer;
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
