// The installer file on systems other than the build machine: a minimal
// root of the oldest Debian release the mirror carried when the roots were
// made (an older glibc, no libcurl, no OpenSSL; the test names carry its
// codename) and a root that holds nothing but busybox (no libc at all).
// Each case runs in a throwaway overlay of the root, with /proc and /dev as
// any real system has them.
#include <algorithm>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "support/connect_proxy.h"
#include "support/e2e.h"
#include "support/https_server.h"

#ifndef BOOTSTRAP_TEST_ROOTS
#define BOOTSTRAP_TEST_ROOTS ""
#endif

namespace {

const std::string ROOTS = BOOTSTRAP_TEST_ROOTS;
const std::string AGENT_NAME = "InstallAgent_V2044k_Update_2_tux64.zip";
const std::string HOME_IN_ROOT = "/root";
const std::string CACHE_IN_ROOT = HOME_IN_ROOT + "/.corvid/app_installer_cache/V2044k/tux64/";

// A writable copy of one of the test roots, gone with the test.
class SystemRoot {
public:
    explicit SystemRoot(const std::string& name) {
        const std::string base = scratch_.path();
        sh("mkdir '" + base + "/upper' '" + base + "/work' '" + merged() + "'");
        const std::string options =
            "lowerdir=" + ROOTS + "/" + name + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
        if (mount("overlay", merged().c_str(), "overlay", 0, options.c_str()) != 0)
            throw std::runtime_error("cannot mount an overlay of " + name);
        for (const char* dir : {"/proc", "/dev"}) {
            if (mount(dir, (merged() + dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                throw std::runtime_error(std::string("cannot bind ") + dir);
        }
        // Only this root knows the server's name.
        write_file(merged() + "/etc/hosts",
                   "127.0.0.1 localhost\n127.0.0.1 " + TEST_SERVER_NAME + "\n");
    }
    ~SystemRoot() {
        umount2((merged() + "/tmp").c_str(), MNT_DETACH);
        umount2((merged() + "/dev").c_str(), MNT_DETACH);
        umount2((merged() + "/proc").c_str(), MNT_DETACH);
        umount2(merged().c_str(), MNT_DETACH);
    }
    SystemRoot(const SystemRoot&) = delete;
    SystemRoot& operator=(const SystemRoot&) = delete;

    std::string merged() const { return scratch_ / "root"; }

    // The system as it is without /proc mounted.
    void unmount_proc() const {
        if (umount2((merged() + "/proc").c_str(), MNT_DETACH) != 0)
            throw std::runtime_error("cannot unmount /proc");
    }
    // A /tmp of only size bytes (a tmpfs size, like "256k").
    void small_tmp(const std::string& size) const {
        if (mount("tmpfs", (merged() + "/tmp").c_str(), "tmpfs", 0, ("mode=1777,size=" + size).c_str()) != 0)
            throw std::runtime_error("cannot mount a small /tmp");
    }
    // A path inside the root, seen from outside.
    std::string operator/(const std::string& inside) const { return merged() + inside; }

    // Copies the installer file in and runs it as root of this system (or as
    // the numeric user given), with nothing of this machine's environment.
    ProcessResult run(const Installation& inst, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& user = "") const {
        sh("cp '" + inst.installer + "' '" + merged() + "/setup'");
        std::vector<std::string> argv = {"/usr/sbin/chroot", merged(), "/setup"};
        if (!user.empty())
            argv.insert(argv.begin() + 1, "--userspec=" + user + ":" + user);
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts;
        opts.inherit_env = false;
        opts.env["PATH"] = "/usr/bin:/bin";
        opts.env["HOME"] = HOME_IN_ROOT;
        opts.env["AGENT_RECORD"] = "/record";
        for (const auto& [name, value] : env)
            opts.env[name] = value;
        return run_process(argv, opts);
    }

    std::vector<std::string> recorded() const { return recorded_args(merged() + "/record"); }
    std::string marker() const { return read_file(merged() + "/record.marker"); }
    std::set<std::string> leftovers_in_tmp() const {
        std::set<std::string> found;
        DIR* d = opendir((merged() + "/tmp").c_str());
        while (const dirent* e = d ? readdir(d) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                found.insert(name);
        }
        if (d)
            closedir(d);
        return found;
    }

private:
    TempDir scratch_;
};

// The Debian roots among the test roots, by codename (tools/make-test-roots
// names each after its release). When there is none, the one name
// "missing" makes the tests that need it fail rather than vanish ("none"
// where no roots are given: the sanitized build skips them).
std::vector<std::string> debian_roots() {
    std::vector<std::string> found;
    DIR* d = ROOTS.empty() ? nullptr : opendir(ROOTS.c_str());
    while (const dirent* e = d ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name[0] != '.' && file_exists(ROOTS + "/" + name + "/etc/debian_version"))
            found.push_back(name);
    }
    if (d)
        closedir(d);
    std::sort(found.begin(), found.end());
    if (found.empty())
        found.push_back(ROOTS.empty() ? "none" : "missing");
    return found;
}

std::vector<std::string> every_root() {
    std::vector<std::string> roots = debian_roots();
    roots.push_back("busybox");
    return roots;
}

class Systems : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (ROOTS.empty())
            GTEST_SKIP() << "the sanitized executable is dynamically linked: it cannot run in "
                            "another system's root";
        if (GetParam() == "missing")
            FAIL() << "no Debian root in " << ROOTS << ": make it with tools/make-test-roots";
    }
};

const std::vector<std::string> AWKWARD_ARGS = {"two words", "it's", "", "-installbundle"};

}  // namespace

TEST(Executable, IsOneStaticPositionIndependentFile) {
    if (ROOTS.empty())
        GTEST_SKIP() << "the sanitized executable is dynamically linked by design";
    const std::string kind = run_process({"file", "-b", bootstrap_exe()}).out;
    EXPECT_NE(kind.find("static-pie linked"), std::string::npos) << kind;
    EXPECT_NE(kind.find("stripped"), std::string::npos) << kind;
    EXPECT_EQ(kind.find("not stripped"), std::string::npos) << kind;
    ProcessResult dynamic = run_process({"readelf", "-d", bootstrap_exe()});
    EXPECT_EQ(dynamic.exit_code(), 0);
    EXPECT_EQ(dynamic.out.find("NEEDED"), std::string::npos) << dynamic.out;
    EXPECT_EQ(dynamic.out.find("INTERP"), std::string::npos);
    const std::string manifest = read_file(bootstrap_exe() + ".manifest");
    for (const char* component : {"glibc", "libstdc++", "libcurl", "OpenSSL", "c-ares", "nghttp2"})
        EXPECT_NE(manifest.find(component), std::string::npos) << component;
}

TEST_P(Systems, AgentFromThePayloadGetsEveryArgument) {
    SystemRoot root(GetParam());
    Installation inst;
    make_test_agent_zip(inst.work / "InstallAgent.zip", "payload");
    inst.build("https://127.0.0.1:9/" + AGENT_NAME, inst.work / "InstallAgent.zip");
    ProcessResult r = root.run(inst, AWKWARD_ARGS);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = root.recorded();
    ASSERT_EQ(got.size(), 2 + AWKWARD_ARGS.size());
    EXPECT_EQ(got[0], "-installbundle");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), AWKWARD_ARGS);
    EXPECT_EQ(root.leftovers_in_tmp(), std::set<std::string>{});
}

TEST_P(Systems, DownloadByALocalHostNameThenACacheHit) {
    SystemRoot root(GetParam());
    HttpsServer server;
    make_test_agent_zip(server.docroot() + "/" + AGENT_NAME, "downloaded");
    Installation inst;
    inst.build(server.named_url(AGENT_NAME));
    sh("mkdir -p '" + root / "/etc/ssl" + "' && cp '" + test_ca_file() + "' '" +
       root / "/etc/ssl/cert.pem" + "'");

    ProcessResult first = root.run(inst, {"x"});
    ASSERT_EQ(first.exit_code(), 0) << first.err;
    EXPECT_EQ(root.marker(), "downloaded\n");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /" + AGENT_NAME + " 200",
                                                           "GET /" + AGENT_NAME + " 200"}));
    server.clear_requests();
    sh("rm -f '" + root / "/record.marker" + "'");
    ProcessResult second = root.run(inst, {"x"});
    ASSERT_EQ(second.exit_code(), 0) << second.err;
    EXPECT_EQ(root.marker(), "downloaded\n");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"HEAD /" + AGENT_NAME + " 200"});
    EXPECT_EQ(root.leftovers_in_tmp(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Roots, Systems, ::testing::ValuesIn(every_root()),
                         [](const auto& info) { return info.param; });

namespace {

// Bytes that deflate cannot shrink, the same on every run.
std::string incompressible(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

}  // namespace

// busybox's unzip exits 1 on fatal errors as on warnings: its status alone
// cannot tell a payload that was not unpacked.
TEST(Busybox, PayloadNotReadOrNotWrittenStopsWith201EvenWithACachedAgent) {
    if (ROOTS.empty())
        GTEST_SKIP() << "the sanitized executable is dynamically linked: it cannot run in "
                        "another system's root";
    HttpsServer server;
    make_test_agent_zip(server.docroot() + "/" + AGENT_NAME, "downloaded");
    Installation inst;
    // Larger than the small /tmp below.
    make_zip(inst.bundle, {{"data.bin", incompressible(1 << 20)}});
    inst.build(server.named_url(AGENT_NAME));
    const struct {
        const char* what;
        std::function<void(const SystemRoot&)> impair;
    } cases[] = {
        {"no /proc mounted", [](const SystemRoot& root) { root.unmount_proc(); }},
        {"a /tmp too small for the bundle", [](const SystemRoot& root) { root.small_tmp("256k"); }},
    };
    for (const auto& c : cases) {
        SystemRoot root("busybox");
        sh("mkdir -p '" + root / "/etc/ssl" + "' && cp '" + test_ca_file() + "' '" +
           root / "/etc/ssl/cert.pem" + "'");
        ProcessResult first = root.run(inst, {});
        ASSERT_EQ(first.exit_code(), 0) << c.what << ": " << first.err;
        ASSERT_EQ(root.marker(), "downloaded\n");
        sh("rm -f '" + root / "/record" + "' '" + root / "/record.marker" + "'");
        c.impair(root);
        ProcessResult r = root.run(inst, {}, {{"KZ_INTERNAL_INSTALL_AGENT_URL", server.named_url(AGENT_NAME)}});
        EXPECT_EQ(r.exit_code(), 255) << c.what << ": " << r.err;
        EXPECT_EQ(last_lines(r.err, 2), PAYLOAD_FAILED) << c.what;
        EXPECT_FALSE(file_exists(root / "/record")) << c.what << ": no agent may run";
        EXPECT_EQ(root.leftovers_in_tmp(), std::set<std::string>{}) << c.what;
    }
}

namespace {

class SystemTrustStore : public Systems {
protected:
    HttpsServer server;
    Installation inst;
    void SetUp() override {
        Systems::SetUp();
        if (IsSkipped())
            return;
        make_test_agent_zip(server.docroot() + "/" + AGENT_NAME, "downloaded");
        inst.build(server.named_url(AGENT_NAME));
    }
    void place_ca(const SystemRoot& root, const std::string& inside) const {
        const std::string path = root / inside;
        sh("mkdir -p \"$(dirname '" + path + "')\" && cp '" + test_ca_file() + "' '" + path + "'");
    }
};

}  // namespace

TEST_P(SystemTrustStore, EachDistributionsBundleIsFound) {
    for (const char* bundle :
         {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
          "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"}) {
        SystemRoot root(GetParam());
        place_ca(root, bundle);
        ProcessResult r = root.run(inst, {});
        EXPECT_EQ(r.exit_code(), 0) << bundle << ": " << r.err;
        EXPECT_EQ(root.marker(), "downloaded\n") << bundle;
    }
}

TEST_P(SystemTrustStore, SslCertFileNamesTheBundle) {
    SystemRoot root(GetParam());
    place_ca(root, "/opt/company/ca.pem");
    ProcessResult r = root.run(inst, {}, {{"SSL_CERT_FILE", "/opt/company/ca.pem"}});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(root.marker(), "downloaded\n");
}

TEST_P(SystemTrustStore, NoBundleFailsClosedAndLeavesNothing) {
    SystemRoot root(GetParam());
    ProcessResult r = root.run(inst, {});
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.err.rfind("Error: Download process failed - ", 0), 0u) << r.err;
    EXPECT_EQ(last_lines(r.err, 1), std::vector<std::string>{"Installation failed."});
    EXPECT_EQ(server.requests(), std::vector<std::string>{}) << "no request may get through";
    EXPECT_FALSE(file_exists(root / "/record")) << "no agent may run";
    EXPECT_EQ(root.leftovers_in_tmp(), std::set<std::string>{});
    EXPECT_FALSE(file_exists(root / (CACHE_IN_ROOT + "installagent/install")));
    EXPECT_FALSE(file_exists(root / (CACHE_IN_ROOT + ".validatestring")));
}

TEST_P(SystemTrustStore, AnUnreadableBundleIsPassedOverForALaterOne) {
    // Root reads anything: the choice is made by an ordinary user, whose home
    // and agent record lie where they may write.
    SystemRoot root(GetParam());
    place_ca(root, "/etc/ssl/certs/ca-certificates.crt");
    place_ca(root, "/etc/ssl/cert.pem");
    sh("chmod 600 '" + root / "/etc/ssl/certs/ca-certificates.crt" + "' && mkdir -p '" +
       root / "/home/user" + "' && chown 65534:65534 '" + root / "/home/user" + "'");
    ProcessResult r = root.run(inst, {}, {{"HOME", "/home/user"}, {"AGENT_RECORD", "/home/user/record"}},
                               "65534");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(read_file(root / "/home/user/record.marker"), "downloaded\n");
}

TEST_P(SystemTrustStore, HttpsProxyIsCheckedWithTheSameStore) {
    // OpenSSL's own default locations are gone, the test CA lies only at a
    // later candidate path, and nothing in the environment names it: the
    // proxy's certificate can only be checked against the store the
    // installer chose.
    SystemRoot root(GetParam());
    sh("rm -rf '" + root / "/usr/lib/ssl" + "' '" + root / "/etc/ssl/certs" + "'");
    place_ca(root, "/etc/ssl/cert.pem");
    TlsConnectProxy proxy;
    ProcessResult r = root.run(inst, {}, {{"https_proxy", proxy.url()}});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(root.marker(), "downloaded\n");
    // "https://<name>:<port>/" less the scheme and the slash.
    const std::string server_url = server.named_url("");
    const std::string target = server_url.substr(8, server_url.size() - 9);
    EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{target}) << "the download went through the proxy";
}

INSTANTIATE_TEST_SUITE_P(OldestDebian, SystemTrustStore, ::testing::ValuesIn(debian_roots()),
                         [](const auto& info) { return info.param; });
