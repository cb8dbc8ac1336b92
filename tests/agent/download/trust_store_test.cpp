// Which CA certificates the download trusts: the choice, made from the
// environment and the system's files, as one table; then a download
// verified through each arrangement of this machine's real store, as a
// second. The system's files are replaced by mounts in the test process's
// own mount namespace (tests/support/system_trust_store). (Other
// distributions' files are tried for real in the old Debian root:
// tests/e2e/systems_test.cpp.)
#include "agent/download/trust_store.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "agent/cached_agent.h"
#include "agent/download/transfer.h"
#include "host/dirs.h"
#include "support/connect_proxy.h"
#include "support/download_fixture.h"
#include "support/process.h"
#include "support/report_log.h"
#include "support/scoped.h"
#include "support/system_trust_store.h"

namespace {

// Puts the stores into one string, in the order they are to be tried, so that a single comparison
// checks both content and order and a failure prints readably. A directory followed by a bundle
// gives "[|DIR][BUNDLE|]".
std::string describe(const std::vector<TrustStore>& stores) {
    std::string text;
    for (const TrustStore& s : stores)
        text += "[" + s.ca_file + "|" + s.ca_dir + "]";
    return text;
}

// Ends in a slash because entry names are appended to it directly.
const std::string CERTS = "/etc/ssl/certs/";
const std::string ELSEWHERE = "/etc/ssl/ca-bundle.pem";  // openSUSE's, outside the directory

// A store with a hash link named entry (a file, or a link to nothing) and
// the first bundle: the directory is chosen only when entry counts.
std::vector<StoreFile> hash_entry(const std::string& entry, StoreFile::Kind kind = StoreFile::Readable) {
    // The bundle is there in either case, so the result shows whether entry was accepted:
    // "[|DIR][BUNDLE|]" if it was, "[BUNDLE|]" if not. Without the bundle a refused entry would
    // lead to the TLS library's default directory instead.
    return {{CERTS + entry, kind}, {CA_BUNDLE_CANDIDATES[0]}};
}

}  // namespace

// The rows pin down an order of decisions. If either variable is set and not empty, the two values
// make up the one store and the system's files do not count. Otherwise the hashed directory comes
// first, if it has a readable hash link, then the first readable bundle of the candidates. If
// neither is found, the TLS library's compiled-in directory is the choice, so the list is not
// empty in any row.
TEST(TrustStore, TheChoiceFollowsTheEnvironmentThenTheSystemsFiles) {
    const TrustStore dir{"", HASHED_CERT_DIR};
    const TrustStore bundle{CA_BUNDLE_CANDIDATES[0], ""};
    const TrustStore elsewhere{ELSEWHERE, ""};
    // README stands for the ordinary files of such a directory: it must not make the directory
    // count, which the rows with README and no hash link check.
    const std::vector<StoreFile> debian = {{CERTS + "README"}, {CERTS + "5ad8a5d6.0"}, {CA_BUNDLE_CANDIDATES[0]}};
    // The two outcomes of the hash-link name rows: directory then bundle when the name is
    // accepted, the bundle alone when it is not.
    const std::vector<TrustStore> hashed = {dir, bundle};
    const std::vector<TrustStore> not_hashed = {bundle};
    const struct {
        const char* what;
        // nullopt unsets the variable and "" sets it to nothing. Both must lead to the system's
        // store, yet they are different states for getenv, so each has its row.
        std::optional<std::string> file_env, dir_env;  // SSL_CERT_FILE, SSL_CERT_DIR
        std::vector<StoreFile> files;
        // Needed because root can read a file whatever its mode: the same RootOnly files give the
        // directory and the first bundle to root, but only the later, readable bundle to the user.
        bool as_user;  // chosen as uid 65534, who cannot read what is root's alone
        // In the order of trying, which describe keeps: the same stores the other way round would
        // fail.
        std::vector<TrustStore> chosen;
        const char* why;
    } cases[] = {
        {"SSL_CERT_FILE", "/opt/ca.pem", std::nullopt, debian, false, {{"/opt/ca.pem", ""}},
         "a user who names a store gets that one alone"},
        {"SSL_CERT_DIR", std::nullopt, "/opt/certs", debian, false, {{"", "/opt/certs"}}, "the same"},
        {"both", "/opt/ca.pem", "/opt/certs", debian, false, {{"/opt/ca.pem", "/opt/certs"}}, "the same, both"},
        {"SSL_CERT_FILE empty, SSL_CERT_DIR set", "", "/opt/certs", debian, false, {{"", "/opt/certs"}},
         "an empty variable names nothing"},
        {"SSL_CERT_FILE naming no file", "/nonexistent.pem", "", debian, false, {{"/nonexistent.pem", ""}},
         "the download then fails rather than trusting something else"},
        {"both empty", "", "", debian, false, hashed, "empty is unset: the system's store"},
        {"both unset", std::nullopt, std::nullopt, debian, false, hashed, "the system's store"},
        {"hash links and the bundle", std::nullopt, std::nullopt, debian, false, hashed,
         "the directory first (cheaper), the bundle as a second try"},
        {"hash links, no bundle", std::nullopt, std::nullopt, {{CERTS + "5ad8a5d6.0"}}, false, {dir},
         "no second store without a bundle"},
        {"hash links, the bundle elsewhere", std::nullopt, std::nullopt, {{CERTS + "5ad8a5d6.0"}, {ELSEWHERE}}, false,
         {dir, elsewhere}, "the first readable bundle of the list"},
        {"the bundle, no hash links", std::nullopt, std::nullopt, {{CERTS + "README"}, {CA_BUNDLE_CANDIDATES[0]}}, false,
         not_hashed, "a directory without hash links is no store"},
        {"a bundle elsewhere, nothing in the directory", std::nullopt, std::nullopt, {{CERTS + "README"}, {ELSEWHERE}},
         false, {elsewhere}, "the bundle alone"},
        {"no directory, a bundle elsewhere", std::nullopt, std::nullopt, {{ELSEWHERE}}, false, {elsewhere},
         "the same"},
        {"no store at all", std::nullopt, std::nullopt, {{CERTS + "README"}}, false,
         {{"", X509_get_default_cert_dir()}}, "the TLS library's own directory, never no store"},
        {"a readable hash link; the first bundle root's, the next readable", std::nullopt, std::nullopt,
         {{CERTS + "5ad8a5d6.0"}, {CA_BUNDLE_CANDIDATES[0], StoreFile::RootOnly}, {ELSEWHERE}}, true,
         {dir, elsewhere}, "what the user cannot read is passed over"},
        {"a root's hash link; the first bundle root's, the next readable", std::nullopt, std::nullopt,
         {{CERTS + "5ad8a5d6.0", StoreFile::RootOnly}, {CA_BUNDLE_CANDIDATES[0], StoreFile::RootOnly}, {ELSEWHERE}},
         true, {elsewhere}, "the same, for the directory"},
        {"the same files as root", std::nullopt, std::nullopt,
         {{CERTS + "5ad8a5d6.0", StoreFile::RootOnly}, {CA_BUNDLE_CANDIDATES[0], StoreFile::RootOnly}, {ELSEWHERE}},
         false, hashed, "root reads them all: the first bundle"},
        // The hash-link name rule: "[0-9a-f]{8}.N", a readable entry.
        {"a hash link", std::nullopt, std::nullopt, hash_entry("5ad8a5d6.0"), false, hashed, "the name OpenSSL looks up"},
        {"a hash link of number 12", std::nullopt, std::nullopt, hash_entry("5ad8a5d6.12"), false, hashed,
         "any decimal number"},
        {"upper-case hex", std::nullopt, std::nullopt, hash_entry("5AD8A5D6.0"), false, not_hashed,
         "OpenSSL looks up lower-case names only"},
        {"seven hex digits", std::nullopt, std::nullopt, hash_entry("5ad8a5d.0"), false, not_hashed, "eight, no fewer"},
        {"nine hex digits", std::nullopt, std::nullopt, hash_entry("5ad8a5d6a.0"), false, not_hashed, "no more"},
        {"a letter past f", std::nullopt, std::nullopt, hash_entry("5ad8g5d6.0"), false, not_hashed, "hex only"},
        {"the eighth digit not hex", std::nullopt, std::nullopt, hash_entry("5ad8a5dg.0"), false, not_hashed,
         "every one of the eight"},
        {"no number", std::nullopt, std::nullopt, hash_entry("5ad8a5d6"), false, not_hashed, "the number is needed"},
        {"a dot and no number", std::nullopt, std::nullopt, hash_entry("5ad8a5d6."), false, not_hashed, "the same"},
        {"a revocation list", std::nullopt, std::nullopt, hash_entry("5ad8a5d6.r0"), false, not_hashed,
         "HASH.rN holds no certificate"},
        {"a hex number", std::nullopt, std::nullopt, hash_entry("5ad8a5d6.a"), false, not_hashed,
         "the number is decimal"},
        {"an editor's backup", std::nullopt, std::nullopt, hash_entry("5ad8a5d6.0~"), false, not_hashed,
         "every character of the number"},
        {"a .pem name", std::nullopt, std::nullopt, hash_entry("5ad8a5d6.0.pem"), false, not_hashed, "the same"},
        {"an underscore for the dot", std::nullopt, std::nullopt, hash_entry("5ad8a5d6_0"), false, not_hashed,
         "a dot, nothing else"},
        {"a bundle in the directory only", std::nullopt, std::nullopt, {{CA_BUNDLE_CANDIDATES[0]}}, false, not_hashed,
         "the bundle's own name is no hash link"},
        {"a hash link to nothing", std::nullopt, std::nullopt, hash_entry("5ad8a5d6.0", StoreFile::Dangling), false,
         not_hashed, "a link whose certificate is gone gives OpenSSL nothing"},
        {"a hash link to nothing beside a readable one", std::nullopt, std::nullopt,
         {{CERTS + "5ad8a5d6.0", StoreFile::Dangling}, {CERTS + "5ad8a5d6.1"}, {CA_BUNDLE_CANDIDATES[0]}}, false,
         hashed, "a readable entry counts, whichever the directory lists first"},
        {"a readable hash link beside one to nothing", std::nullopt, std::nullopt,
         {{CERTS + "5ad8a5d6.0"}, {CERTS + "5ad8a5d6.1", StoreFile::Dangling}, {CA_BUNDLE_CANDIDATES[0]}}, false,
         hashed, "the same, made the other way round"},
    };
    for (const auto& c : cases) {
        // These guards live for one pass of the loop, so a row's variables and files do not reach
        // the next one, also when the pass ends at the continue.
        ScopedEnv file("SSL_CERT_FILE", c.file_env);
        // Hides the TrustStore named dir above; the rows have already copied that one.
        ScopedEnv dir("SSL_CERT_DIR", c.dir_env);
        // Has to stay alive until the choice is made, since choose_trust_stores looks at the files
        // themselves.
        const SystemTrustStore store(c.files);
        const std::string want = describe(c.chosen);
        if (c.as_user) {
            // The choice is made and compared inside the callback, and only a yes or no comes
            // back. That is why the message prints the wanted stores and cannot show the ones
            // chosen.
            EXPECT_TRUE(holds_as_unprivileged_user([&] { return describe(choose_trust_stores()) == want; }))
                << c.what << ": not " << want << " (" << c.why << ")";
            continue;
        }
        EXPECT_EQ(describe(choose_trust_stores()), want) << c.what << " (" << c.why << ")";
    }
}

namespace {

// Starts each test with no certificate variable and no proxy variable set, so that the files a row
// arranges, and the proxy it names, are what decides. Members are built in the order they are
// declared, after the Download base: the server exists before the proxy, which needs its CA.
class MachineTrustStore : public Download {
protected:
    // Were either of these inherited from the caller's environment, it would be taken as the one
    // store and the mounted files would go unused.
    ScopedEnv no_file{"SSL_CERT_FILE", std::nullopt};
    ScopedEnv no_dir{"SSL_CERT_DIR", std::nullopt};
    ScopedEnv no_proxy{"no_proxy", std::nullopt};
    ScopedEnv no_proxy_caps{"NO_PROXY", std::nullopt};
    // The variables libcurl reads a proxy for an https URL from.
    ScopedEnv proxy_variables[4] = {{"https_proxy", std::nullopt},
                                    {"HTTPS_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},
                                    {"ALL_PROXY", std::nullopt}};
    TlsConnectProxy proxy;  // after the server, whose CA signs its certificate

    // Names the proxy in variable alone ("" for no proxy).
    void name_proxy(const std::string& variable) const {
        // All four are cleared first, so a proxy named by an earlier row does not stay in force.
        // With "" none of the names below matches and they remain unset.
        for (const ScopedEnv& v : proxy_variables)
            v.set(std::nullopt);
        // In the same order as proxy_variables: the index found here picks the guard that is set.
        const char* const names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        for (size_t i = 0; i < 4; ++i)
            if (variable == names[i])
                proxy_variables[i].set(proxy.url());
    }
};

// Where the download goes: the trusted listener (the test CA's
// certificate), the untrusted one (a self-signed certificate only "rogue"
// holds), a redirect loop on the trusted one, or the plain-http listener
// behind an https URL.
enum class Target { Trusted, Untrusted, Loop, PlainListener };

}  // namespace

// A download tries its first store and turns to the second, if there is one, when a certificate
// was not verified, or when the TLS connection failed behind a proxy. Other failures are final.
// Each row arranges the stores, downloads once, and tells the path taken by its traces: tunnels
// opened, handshakes refused, requests logged and the single report. A try refused during the
// handshake sends no HTTP request, so the counts are what shows it.
TEST_F(MachineTrustStore, ADownloadIsVerifiedWithEachStoreAtMostOnceAndFailsClosed) {
    using D = MachineStore;
    // The text of CURLE_PEER_FAILED_VERIFICATION. It appears when the server is reached directly,
    // and behind a proxy when the proxy's own certificate is the one refused.
    const std::string not_verified = "SSL peer certificate or SSH remote key was not OK";
    // libcurl tells a server certificate it cannot verify behind an https
    // proxy as a failed TLS connection; the proxy's own, as a failed
    // verification.
    const std::string connect_error = "SSL connect error";
    // What the bundle holds. "ca" verifies the trusted listener and the proxy, "rogue" the
    // untrusted listener, and "machine" neither of them, so a bundle of "machine" alone is a store
    // that loads but does not help.
    const std::vector<std::string> machine_and_ca = {"machine", "ca"};
    // The one bundle that verifies both the proxy and the untrusted listener, which a download of
    // Target::Untrusted through the proxy needs.
    const std::vector<std::string> all_three = {"machine", "ca", "rogue"};
    const struct {
        const char* what;
        // Read as: the kind of directory, whether it has the test CA, what the bundle holds (empty
        // for no bundle), and, where given, whether the TLS library's own directory has the CA.
        MachineStore store;
        Target target;
        std::string proxy_variable;  // names the proxy; "" for none
        std::string error;           // libcurl's text in the failure line; "" when it downloads
        // A download that succeeds at its first tunnel counts 1, as its HEAD and GET share it.
        // With Target::Untrusted and a bundle of all three, the directory's CA passes the proxy
        // but not the server, then the bundle passes both: 2. With "machine" and "rogue" the
        // second try stops at the proxy: 1.
        long tunnels;                // tries that got past the proxy (each asks for a tunnel)
        // Direct to the trusted listener this is the number of stores that failed: 0, 1 or 2.
        // Through the proxy it stays 0 even when the first store lacks the CA, since that try ends
        // at the proxy's certificate and does not reach the server.
        long refused;                // handshakes with the trusted listener refused; -1 not counted
        // Compared only in rows that expect an error; the successful ones share one fixed pair of
        // requests, checked at the end of the loop.
        std::vector<std::string> requests;  // the server's log of a failure
        const char* why;
    } cases[] = {
        {"the directory has the CA; the bundle is never loaded", {D::Machine, true, {"no certificate"}},
         Target::Trusted, "", "", 0, 0, {}, "the directory is tried first, alone"},
        {"the same, through the proxy", {D::Machine, true, {"no certificate"}}, Target::Trusted, "https_proxy", "", 1, 0,
         {}, "the proxy is verified with the same store"},
        {"the directory lacks the CA, the bundle has it", {D::Machine, false, machine_and_ca}, Target::Trusted, "", "",
         0, 1, {}, "a store that lacks a CA the bundle has costs one refused try"},
        {"the same, through the proxy", {D::Machine, false, machine_and_ca}, Target::Trusted, "https_proxy", "", 1, 0,
         {}, "the proxy's certificate refused, then the second store for both"},
        {"a directory without hash links: the bundle", {D::WithoutLinks, false, {"ca"}}, Target::Trusted, "", "", 0, 0,
         {}, "the bundle alone"},
        {"no directory, a bundle elsewhere", {D::None, false, {"ca"}}, Target::Trusted, "", "", 0, 0, {},
         "the bundle alone, at another distribution's place"},
        {"the CA only in the TLS library's own directory", {D::None, false, {}, true}, Target::Trusted, "", "", 0, 0,
         {}, "with no bundle anywhere, the compiled-in directory"},
        {"no store at all", {D::None, false, {}}, Target::Trusted, "", not_verified, 0, 1, {},
         "verification is never off"},
        {"the directory lacks the CA, no bundle", {D::Machine, false, {}}, Target::Trusted, "", not_verified, 0, 1, {},
         "no second store"},
        {"neither has the CA", {D::Machine, false, {"machine"}}, Target::Trusted, "", not_verified, 0, 2, {},
         "each store tried once"},
        {"the directory lacks the CA, the bundle cannot be loaded", {D::Machine, false, {"no certificate"}},
         Target::Trusted, "", "Problem with the SSL CA cert (path? access rights?)", 0, 1, {},
         "the last try's text is told"},
        {"a redirect loop", {D::Machine, true, machine_and_ca}, Target::Loop, "",
         "Number of redirects hit maximum amount", 0, 0, std::vector<std::string>(31, "HEAD /loop.zip 302"),
         "only a failed verification is tried again"},
        {"an https URL of the plain-http listener", {D::Machine, true, machine_and_ca}, Target::PlainListener, "",
         connect_error, 0, -1, {"http - - 400"}, "a failed TLS connection without a proxy is not tried again"},
        {"the bundle verifies the server and the proxy", {D::Machine, true, all_three}, Target::Untrusted,
         "https_proxy", "", 2, -1, {}, "behind a proxy a failed TLS connection brings the second store"},
        {"the same, the proxy in HTTPS_PROXY", {D::Machine, true, all_three}, Target::Untrusted, "HTTPS_PROXY", "", 2,
         -1, {}, "each variable alone names the proxy"},
        {"the same, the proxy in all_proxy", {D::Machine, true, all_three}, Target::Untrusted, "all_proxy", "", 2, -1,
         {}, "the same"},
        {"the same, the proxy in ALL_PROXY", {D::Machine, true, all_three}, Target::Untrusted, "ALL_PROXY", "", 2, -1,
         {}, "the same"},
        {"the bundle does not verify the server either", {D::Machine, true, machine_and_ca}, Target::Untrusted,
         "https_proxy", connect_error, 2, -1, {}, "each store tried once behind the proxy too"},
        {"the bundle verifies the server, not the proxy", {D::Machine, true, {"machine", "rogue"}}, Target::Untrusted,
         "https_proxy", not_verified, 1, -1, {}, "the second try uses the bundle alone for the proxy as well"},
        {"the directory verifies the proxy, no bundle", {D::Machine, true, {}}, Target::Untrusted, "https_proxy",
         connect_error, 1, -1, {}, "no second store"},
    };
    for (const auto& c : cases) {
        // A successful row before this one has had the cache directory moved away, so it is made
        // again, and an old agent put in it, for every row.
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        install_cached_agent("ETag: \"old\"\r");
        const SystemTrustStore store(c.store);
        name_proxy(c.proxy_variable);
        std::string url = c.target == Target::Untrusted ? server.untrusted_url("agent.zip")
                          : c.target == Target::Loop    ? server.url("loop.zip")
                                                        : server.url("agent.zip");
        if (c.target == Target::PlainListener)
            url = "https" + server.http_url("agent.zip").substr(4);
        // The proxy's list grows over the whole test, so the row's own tunnels are the difference
        // from this count.
        const size_t tunnels = proxy.tunnels().size();
        // The handshake count, the reports and the request log are emptied right before the
        // download, so that what is read afterwards belongs to this row alone.
        clear_handshakes();
        reported.clear();
        server.clear_requests();
        // Kept in a variable because the counts are checked for both outcomes before the result
        // is.
        const bool downloaded = download_install_agent(dest, url, record);
        // Comes before the server's counts and log are read: the client can be done with a
        // connection before the server has recorded its end of it.
        server.settle();
        EXPECT_EQ(static_cast<long>(proxy.tunnels().size() - tunnels), c.tunnels) << c.what;
        if (c.refused >= 0) {
            EXPECT_EQ(refused_handshakes(), c.refused) << c.what << " (" << c.why << ")";
        }
        // The expected error also selects the outcome: with a text the download must fail, and the
        // pass ends at the continue; without one the checks after this block apply.
        if (!c.error.empty()) {
            EXPECT_FALSE(downloaded) << c.what;
            // Exactly one report, even where two stores were tried: the first failure is not told
            // on its own, and the text is that of the last try. With a bundle that cannot be
            // loaded, that is the CA file problem and not the refused certificate before it.
            EXPECT_EQ(reported, std::vector<std::string>{"Error: Download process failed - " + c.error +
                                                         CONNECTIVITY_ADVICE_LINE})
                << c.what << " (" << c.why << ")";
            EXPECT_EQ(server.requests(), c.requests) << c.what;
            // Both tries belong to the HEAD, and the old agent is given up only before the GET, so
            // running out of stores costs the user nothing that was cached.
            EXPECT_TRUE(file_exists(cache_dir() + "/install")) << c.what << ": the cache is untouched";
            // Holds also for a row that comes right after a successful one, such as "no store at
            // all".
            EXPECT_FALSE(file_exists(dest)) << c.what;
            continue;
        }
        ASSERT_TRUE(downloaded) << c.what << ": " << first_report() << " (" << c.why << ")";
        EXPECT_EQ(read_file(dest), read_file(agent_zip)) << c.what;
        // The line kept is the ETag of the zip just fetched and no longer "old", also when it took
        // the second store to get it.
        EXPECT_EQ(stored_line(), etag_line_of(agent_zip)) << c.what;
        // One HEAD and one GET, even after a refused first try: the store that verified the HEAD
        // serves the GET too, without starting again from the first.
        EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /agent.zip 200", "GET /agent.zip 200"})) << c.what;
    }
}
