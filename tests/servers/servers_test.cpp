// Installer files against real download servers of other projects and a
// real proxy, each an instance of its own on 127.0.0.1: the same table of
// runs for every server, counted from the server's own access log; and a
// rolling deploy behind a real balancer.
#include <algorithm>
#include <ctime>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "servers/catalogue.h"
#include "support/e2e.h"
#include "support/https_server.h"
#include "support/process.h"

namespace {

enum class Route {
    Direct,   // no proxy variable
    Squid,    // https_proxy names squid
    Bypassed  // https_proxy names squid, no_proxy the server
};

struct Step {
    const char* what;
    int publish;       // the version of the zip published before the run; 0: none
    const char* path;  // of the agent URL
    Route route;
    std::vector<std::string> requests;  // that reach the server: "METHOD /path STATUS"
    int runs;           // the version of the agent that runs; 0: the run fails
    std::string error;  // with this line first
};

const std::string ADVICE =
    "Check your internet connectivity, proxy server, firewall, and virus scanner settings and "
    "rerun the installer.";

const std::vector<std::string> DOWNLOAD = {"HEAD /agent.zip 200", "GET /agent.zip 200"};
const std::vector<std::string> HEAD_ONLY = {"HEAD /agent.zip 200"};

// In this order, with one home (and so one cache) for all.
const std::vector<Step> STEPS = {
    {"first run: one HEAD, one GET", 1, "agent.zip", Route::Direct, DOWNLOAD, 1, ""},
    {"unchanged: the HEAD alone", 0, "agent.zip", Route::Direct, HEAD_ONLY, 1, ""},
    {"a new zip published: one download", 2, "agent.zip", Route::Direct, DOWNLOAD, 2, ""},
    {"the first zip again: one download", 1, "agent.zip", Route::Direct, DOWNLOAD, 1, ""},
    {"a 302 to another path, the zip unchanged", 0, "moved.zip", Route::Direct,
     {"HEAD /moved.zip 302", "HEAD /agent.zip 200"}, 1, ""},
    {"a new zip behind the 302", 3, "moved.zip", Route::Direct,
     {"HEAD /moved.zip 302", "HEAD /agent.zip 200", "GET /moved.zip 302", "GET /agent.zip 200"},
     3, ""},
    {"404", 0, "missing.zip", Route::Direct, {"HEAD /missing.zip 404"}, 0,
     "Could not reach the download server. " + ADVICE},
    {"403", 0, "forbidden.zip", Route::Direct, {"HEAD /forbidden.zip 403"}, 0,
     "Error: Download process failed. Received an HTTP code: 403. " + ADVICE},
    {"through squid: a new zip", 2, "agent.zip", Route::Squid, DOWNLOAD, 2, ""},
    {"through squid: unchanged", 0, "agent.zip", Route::Squid, HEAD_ONLY, 2, ""},
    {"no_proxy names the server: a new zip, not through squid", 1, "agent.zip", Route::Bypassed,
     DOWNLOAD, 1, ""},
};

// Markers of the agent versions, each longer than the last, so that every
// version's zip has a size of its own.
const char* const MARKERS[] = {"", "first", "second agent", "third agent, the largest"};

// One version of the zip: its bytes and its modification time. Servers make
// their ETags of mtime and size (Apache a weak one while the mtime is less
// than a second old), so every version has its own size and an mtime in the
// past, and the same version published again gives back both.
struct Published {
    std::string bytes;
    time_t mtime;
};

// The tunnels squid opened, as "LOCAL_PORT CONNECT HOST:PORT STATUS".
std::vector<std::string> tunnels_in(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find(" CONNECT ") != std::string::npos)
            found.push_back(line);
    return found;
}

std::string read_if_there(const std::string& path) {
    return file_exists(path) ? read_file(path) : "";
}

std::vector<std::string> server_names() {
    std::vector<std::string> names;
    for (const auto& [name, server] : origin_servers())
        names.push_back(name);
    return names;
}

OriginServer server_named(const std::string& name) {
    for (const auto& [known, server] : origin_servers())
        if (known == name)
            return server;
    throw std::invalid_argument("no server " + name);
}

class RealServers : public ::testing::TestWithParam<std::string> {
protected:
    const OriginServer& origin() const { return origin_; }

    void SetUp() override {
        for (const ServerSetup* setup : {&origin().setup, &squid})
            if (!installed(*setup))
                GTEST_SKIP() << not_installed_reason(*setup);
        for (int v : {1, 2, 3}) {
            make_test_agent_zip(inst.work / "v.zip", MARKERS[v]);
            versions[v] = {read_file(inst.work / "v.zip"), std::time(nullptr) - 100 + 10 * v};
            ASSERT_GT(versions[v].bytes.size(), versions[v - 1].bytes.size());
        }
        // Not readable by a server that reads files as an unprivileged user.
        write_file(docroot / "forbidden.zip", "forbidden");
        chmod((docroot / "forbidden.zip").c_str(), 0);
    }

    // The zip as a release engineer copies it to the docroot, with its gzip
    // beside it (as `gzip -k -n` makes it, of the same time) where the
    // server sends that.
    void publish(const Published& version) const {
        write_file_dated(docroot / "agent.zip", version.bytes, version.mtime);
        if (!origin().gzip_beside)
            return;
        sh("gzip -k -n -f '" + docroot / "agent.zip" + "'");
        write_file_dated(docroot / "agent.zip.gz", read_file(docroot / "agent.zip.gz"), version.mtime);
    }

    std::vector<std::string> served(const ServerInstance& server) const {
        return requests_in(read_if_there(server.path("access.log")), origin());
    }

    size_t tunnels(const ServerInstance& proxy) const {
        return tunnels_in(read_if_there(proxy.path("access.log"))).size();
    }

    // The requests of a step as the server logs them.
    std::vector<std::string> expected_requests(const Step& step) const {
        std::vector<std::string> expected;
        for (const std::string& request : step.requests)
            expected.push_back(request + " " + origin().protocol);
        return expected;
    }

    // The requests logged after the first `before`, once there are at least
    // `count` of them: some servers write a request's line after the
    // response, or hold their log back a while.
    std::vector<std::string> requests_since(const ServerInstance& server, size_t before,
                                            size_t count) const {
        wait_until([&] { return served(server).size() >= before + count; });
        const std::vector<std::string> now = served(server);
        return std::vector<std::string>(now.begin() + std::min(before, now.size()), now.end());
    }

    ProcessResult run(const Step& step, const ServerInstance& server, const ServerInstance& proxy) {
        const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/" + step.path;
        if (url != built_for) {
            inst.build(url);
            built_for = url;
        }
        ProcessOptions opts;
        if (step.route == Route::Squid)
            opts.env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port());
        if (step.route == Route::Bypassed) {
            opts.env["https_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port2());
            opts.env["no_proxy"] = "127.0.0.1";
        }
        unlink((inst.record + ".marker").c_str());
        return inst.run({}, opts);
    }

    void expect_outcome(const Step& step, const ProcessResult& r) const {
        if (step.runs) {
            EXPECT_EQ(r.exit_code(), 0) << step.what << ": " << r.err;
            EXPECT_EQ(inst.agent_marker(), MARKERS[step.runs]) << step.what;
            return;
        }
        EXPECT_EQ(r.exit_code(), 255) << step.what;
        EXPECT_EQ(r.err_lines(), (std::vector<std::string>{step.error, "Installation failed."}))
            << step.what;
    }

    const OriginServer origin_ = server_named(GetParam());
    const ServerSetup squid = squid_setup();
    Installation inst;
    TempDir docroot;
    Published versions[4] = {};
    std::string built_for;
};

}  // namespace

TEST_P(RealServers, DownloadsOnlyWhatChangedAndReportsRefusals) {
    ServerInstance server(origin().setup, {{"DOCROOT", docroot.path()}});
    ServerInstance proxy(squid, {{"ORIGIN_PORT", std::to_string(server.port())}});
    std::vector<std::string> all_expected;
    size_t squid_runs = 0;
    for (const Step& step : STEPS) {
        if (step.publish)
            publish(versions[step.publish]);
        const size_t before = served(server).size();
        const size_t tunnels_before = tunnels(proxy);
        expect_outcome(step, run(step, server, proxy));
        const std::vector<std::string> expected = expected_requests(step);
        all_expected.insert(all_expected.end(), expected.begin(), expected.end());
        EXPECT_EQ(requests_since(server, before, expected.size()), expected) << step.what;
        if (step.route == Route::Squid) {
            ++squid_runs;
            EXPECT_TRUE(wait_until([&] { return tunnels(proxy) > tunnels_before; }))
                << step.what << ": no tunnel through squid";
        }
    }
    // Stopped, each has written its whole log: nothing more than counted
    // above reached the server, and squid tunnelled only the runs told to
    // use it, only to the server.
    server.stop();
    proxy.stop();
    EXPECT_EQ(served(server), all_expected);
    const std::vector<std::string> tunnel_lines = tunnels_in(read_if_there(proxy.path("access.log")));
    EXPECT_GE(tunnel_lines.size(), squid_runs);
    for (const std::string& tunnel : tunnel_lines)
        EXPECT_EQ(tunnel, std::to_string(proxy.port()) + " CONNECT 127.0.0.1:" +
                              std::to_string(server.port()) + " 200");
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServers, ::testing::ValuesIn(server_names()),
                         [](const auto& info) { return info.param; });

namespace {

// One run of a rolling deploy behind the balancer.
struct DeployRun {
    const char* what;
    int on_a, on_b;  // the versions origin a and origin b hold
    char head_to;    // the origin the run's HEAD reaches; the next request goes to the other
    int user;        // whose cache: 1 or 2
    std::vector<std::string> requests;  // "ORIGIN METHOD /agent.zip STATUS"
    int runs;        // the version of the agent that runs
};

// In this order: v1, then v2, then v3 rolled out to a first, then to b; the
// files copied with their times, as `rsync -a` copies them, so that both
// origins send the same ETag for the same zip. The first user runs through
// the first deploy, a second user with nothing cached comes in during the
// next.
const std::vector<DeployRun> DEPLOY = {
    {"v1 everywhere: the first run", 1, 1, 'a', 1, {"a HEAD /agent.zip 200", "b GET /agent.zip 200"}, 1},
    {"v2 on a only, the HEAD reaching v2 and the GET v1: v1 runs", 2, 1, 'a', 1,
     {"a HEAD /agent.zip 200", "b GET /agent.zip 200"}, 1},
    {"v2 everywhere: v2 is fetched", 2, 2, 'a', 1, {"a HEAD /agent.zip 200", "b GET /agent.zip 200"}, 2},
    {"v2 everywhere: the HEAD alone", 2, 2, 'b', 1, {"b HEAD /agent.zip 200"}, 2},
    {"v3 on a only, the first user's HEAD reaching v2: v2 stays", 3, 2, 'b', 1,
     {"b HEAD /agent.zip 200"}, 2},
    {"v3 on a only, a new user's HEAD reaching v2 and the GET v3: v3 runs", 3, 2, 'b', 2,
     {"b HEAD /agent.zip 200", "a GET /agent.zip 200"}, 3},
    {"v3 everywhere: the new user's HEAD alone", 3, 3, 'a', 2, {"a HEAD /agent.zip 200"}, 3},
    {"v3 everywhere: the first user fetches it", 3, 3, 'a', 1,
     {"a HEAD /agent.zip 200", "b GET /agent.zip 200"}, 3},
};

class RollingDeploy : public ::testing::Test {
protected:
    void SetUp() override {
        for (const ServerSetup* setup : {&origin_setup, &balancer_setup})
            if (!installed(*setup))
                GTEST_SKIP() << not_installed_reason(*setup);
        for (int v : {1, 2, 3}) {
            make_test_agent_zip(users[0].work / "v.zip", MARKERS[v]);
            versions[v] = {read_file(users[0].work / "v.zip"), std::time(nullptr) - 100 + 10 * v};
        }
        write_file(docroot_a / "origin.txt", "a");
        write_file(docroot_b / "origin.txt", "b");
        write_file(pem.path() + "/site.pem",
                   read_file(test_server_certificate()) + read_file(test_server_key()));
    }

    // Publishes version v on an origin, unless it is there already.
    void publish(const TempDir& docroot, int v) const {
        const std::string zip = docroot / "agent.zip";
        if (!file_exists(zip) || read_file(zip) != versions[v].bytes)
            write_file_dated(zip, versions[v].bytes, versions[v].mtime);
    }

    // Makes the balancer send the next request to origin `to`: each request
    // goes to the origin after the last one's, so probes are made until
    // one is answered by the other origin.
    void aim(const std::string& balancer, char to) const {
        for (int i = 0; i < 3; ++i) {
            const std::string answered = fetch_body(balancer + "origin.txt");
            ASSERT_FALSE(answered.empty()) << "the balancer does not answer";
            if (answered[0] != to)
                return;
        }
        FAIL() << "the balancer does not take turns";
    }

    // The requests for the zip in an origin's log, each as "NAME METHOD
    // /path STATUS".
    static std::vector<std::string> zip_requests(const ServerInstance& origin, const std::string& name) {
        std::vector<std::string> found;
        std::istringstream in(read_if_there(origin.path("access.log")));
        for (std::string line; std::getline(in, line);)
            if (line.find(" /origin.txt ") == std::string::npos)
                found.push_back(name + " " + line);
        return found;
    }

    const ServerSetup origin_setup = nginx_origin_setup();
    const ServerSetup balancer_setup = haproxy_setup();
    Installation users[2];
    TempDir docroot_a, docroot_b, pem;
    Published versions[4] = {};
};

}  // namespace

TEST_F(RollingDeploy, BehindARoundRobinBalancerTheAgentOfTheDeployRunsOnceItIsEverywhere) {
    ServerInstance a(origin_setup, {{"DOCROOT", docroot_a.path()}});
    ServerInstance b(origin_setup, {{"DOCROOT", docroot_b.path()}});
    ServerInstance balancer(balancer_setup, {{"PEM", pem.path() + "/site.pem"},
                                             {"ORIGIN_A", std::to_string(a.port())},
                                             {"ORIGIN_B", std::to_string(b.port())}});
    const std::string url = "https://127.0.0.1:" + std::to_string(balancer.port()) + "/";
    for (Installation& user : users)
        user.build(url + "agent.zip");
    size_t seen_a = 0, seen_b = 0;
    for (const DeployRun& run : DEPLOY) {
        publish(docroot_a, run.on_a);
        publish(docroot_b, run.on_b);
        aim(url, run.head_to);
        const Installation& user = users[run.user - 1];
        unlink((user.record + ".marker").c_str());
        const ProcessResult r = user.run({});
        EXPECT_EQ(r.exit_code(), 0) << run.what << ": " << r.err;
        EXPECT_EQ(user.agent_marker(), MARKERS[run.runs]) << run.what;
        // nginx logs a request after its response: wait for the count.
        std::vector<std::string> on_a, on_b;
        wait_until([&] {
            on_a = zip_requests(a, "a");
            on_b = zip_requests(b, "b");
            return on_a.size() + on_b.size() >= seen_a + seen_b + run.requests.size();
        });
        std::vector<std::string> made(on_a.begin() + std::min(seen_a, on_a.size()), on_a.end());
        made.insert(made.end(), on_b.begin() + std::min(seen_b, on_b.size()), on_b.end());
        seen_a = on_a.size();
        seen_b = on_b.size();
        std::vector<std::string> expected = run.requests;
        std::sort(expected.begin(), expected.end());
        std::sort(made.begin(), made.end());
        EXPECT_EQ(made, expected) << run.what;
    }
    // Stopped, each origin has written its whole log: nothing more reached
    // them than counted above.
    balancer.stop();
    a.stop();
    b.stop();
    EXPECT_EQ(zip_requests(a, "a").size(), seen_a);
    EXPECT_EQ(zip_requests(b, "b").size(), seen_b);
}
