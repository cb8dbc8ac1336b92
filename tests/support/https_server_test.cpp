// The test HTTPS server itself: it starts on ports of its own, whatever
// else holds ports or names proxies, and tells why when nginx will not.
#include "support/https_server.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scoped.h"
#include "support/temp_dir.h"

TEST(HttpsServerFixture, ANginxThatDiesAtStartIsTriedAgainAndItsLogReported) {
    // nginx stops at once on every attempt: each is reaped, none waited for
    // twice, and the last one's complaint ends up in the failure.
    try {
        HttpsServer server("no_such_directive on;");
        ADD_FAILURE() << "nginx started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unknown directive \"no_such_directive\""), std::string::npos)
            << e.what();
    }
}

namespace {

int port_of(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

}  // namespace

TEST(HttpsServerFixture, StartsOnlyOnPortsItAnswersOnItself) {
    // The ports of an attempt may be taken meanwhile, as the kernel hands
    // the same ones to every bind to port 0: here the first attempt gets
    // all three of another instance, which answers at "/.instance" as any
    // instance does, or one where a listener accepts and never answers. An
    // nginx that cannot bind them gives up; the server must start on ports
    // of its own all the same.
    HttpsServer other;
    write_file(other.docroot() + "/which", "the other instance's");
    LoopbackListener silent;
    const struct {
        const char* what;
        std::vector<int> first;
    } cases[] = {
        {"the ports of another instance",
         {port_of(other.url("")), port_of(other.http_url("")), port_of(other.untrusted_url(""))}},
        {"a port where nothing answers", {silent.port(), free_loopback_port(), free_loopback_port()}},
    };
    for (const auto& c : cases) {
        size_t given = 0;
        HttpsServer server("", [&] {
            return given < c.first.size() ? c.first[given++] : free_loopback_port();
        });
        write_file(server.docroot() + "/which", "its own");
        EXPECT_EQ(fetch_body(server.url("which")), "its own") << c.what;
        EXPECT_EQ(fetch_body(server.http_url("which")), "its own") << c.what;
        EXPECT_EQ(fetch_body(server.untrusted_url("which"), false), "its own") << c.what;
    }
}

TEST(HttpsServerFixture, StartsWhateverProxyTheTestsEnvironmentNames) {
    // A proxy named in the developer's environment does not reach this
    // machine's loopback: the start-up looks at the listeners directly.
    const std::string nowhere = "http://127.0.0.1:9";
    ScopedEnv proxies[] = {{"https_proxy", nowhere}, {"HTTPS_PROXY", nowhere}, {"http_proxy", nowhere},
                           {"all_proxy", nowhere},   {"ALL_PROXY", nowhere},   {"no_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt}};
    HttpsServer server;
    write_file(server.docroot() + "/which", "its own");
    EXPECT_EQ(fetch_body(server.url("which")), "its own");
}
