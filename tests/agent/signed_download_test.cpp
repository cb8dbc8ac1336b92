// A download for an installer file that carries keys: the zip kept, with
// the key that verified it, only once its signature verified; a cached
// agent taken only when one of the file's keys vouched for it.
#include "agent/cached_agent.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

#include "agent/cache/etag_record.h"
#include "agent/cache/key_record.h"
#include "host/dirs.h"
#include "host/paths.h"
#include "support/download_fixture.h"
#include "support/minisign.h"
#include "support/process.h"
#include "support/report_log.h"
#include "support/scoped.h"

namespace {

// The keys of minisign's public key files, as an installer file carries
// them.
std::vector<AgentKey> keys_of(const std::vector<const MinisignKeyFiles*>& files) {
    std::string text;
    for (const MinisignKeyFiles* f : files)
        text += read_file(f->public_file);
    std::vector<AgentKey> keys;
    std::string why;
    if (!parse_agent_keys(text, keys, why))
        throw std::runtime_error("the key files minisign wrote are refused: " + why);
    return keys;
}

class KeyedDownload : public Download {
protected:
    TempDir key_dir;
    MinisignKeyFiles a = make_minisign_key(key_dir.path(), "a");
    MinisignKeyFiles b = make_minisign_key(key_dir.path(), "b");
    std::string signature = agent_zip + ".minisig";

    std::string key_record() const { return cache_root() + KEY_RECORD_FILE_NAME; }
    std::string recorded_key() const {
        return file_exists(key_record()) ? read_file(key_record()) : "(no key record)";
    }
};

}  // namespace

TEST_F(KeyedDownload, IsKeptWithItsKeyOnlyOnceItsSignatureVerified) {
    const struct {
        const char* what;
        const MinisignKeyFiles* by;
        std::vector<AgentKey> keys;
        bool kept;
        std::string recorded;
        size_t requests;
    } cases[] = {
        {"signed with the file's key", &a, keys_of({&a}), true, a.id, 3},
        {"signed with another key", &b, keys_of({&a}), false, "(no key record)", 3},
        {"a file without keys asks for no signature", &b, {}, true, "(no key record)", 2},
    };
    for (const auto& c : cases) {
        // An older agent, its line and the key that vouched for it: all go
        // before the GET, whatever comes of it.
        ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
        install_cached_agent("ETag: \"old\"\r");
        store_key_record(cache_root(), keys_of({&a})[0].id);
        minisign_sign(*c.by, agent_zip, signature);
        reported.clear();
        server.clear_requests();
        EXPECT_EQ(download_install_agent(dest, server.url("agent.zip"), record, c.keys), c.kept) << c.what;
        EXPECT_EQ(server.requests().size(), c.requests) << c.what;
        EXPECT_EQ(recorded_key(), c.recorded) << c.what;
        EXPECT_FALSE(file_exists(cache_dir())) << c.what;
        EXPECT_EQ(stored_line(), c.kept ? etag_line_of(agent_zip) : "(no validation file)") << c.what;
        EXPECT_EQ(file_exists(dest), c.kept) << c.what;
        EXPECT_EQ(reported, c.kept ? std::vector<std::string>{}
                                   : std::vector<std::string>{"Error: The install agent is signed with an unknown key "
                                                              "(key ID " + b.id + "), not one of this installer's keys."})
            << c.what;
        unlink(dest.c_str());
    }
}

TEST_F(KeyedDownload, TakesTheCacheOnlyWhenOneOfItsKeysVouchedForIt) {
    minisign_sign(a, agent_zip, signature);
    const std::string a_id = keys_of({&a})[0].id;
    const std::string b_id = keys_of({&b})[0].id;
    const struct {
        const char* what;
        std::string plant;  // run in the cache root after the record is written
        std::string recorded_id;  // "" for no record
        std::vector<AgentKey> keys;
        bool current;
    } cases[] = {
        {"the record names the file's key", "", a_id, keys_of({&a}), true},
        {"the record names one of the file's keys", "", a_id, keys_of({&b, &a}), true},
        {"the record names another key", "", b_id, keys_of({&a}), false},
        {"no record", "", "", keys_of({&a}), false},
        {"a link to a record of the file's key", "mv .agentkey elsewhere && ln -s elsewhere .agentkey", a_id,
         keys_of({&a}), false},
        {"a file without keys, a record of another key", "", b_id, {}, true},
        {"a file without keys, no record", "", "", {}, true},
    };
    for (const auto& c : cases) {
        sh("rm -rf '" + cache_root() + "' && mkdir -p '" + cache_dir() + "'");
        install_cached_agent(etag_line_of(agent_zip));
        if (!c.recorded_id.empty())
            store_key_record(cache_root(), c.recorded_id);
        if (!c.plant.empty())
            sh("cd '" + cache_root() + "' && " + c.plant);
        reported.clear();
        server.clear_requests();
        ASSERT_TRUE(download_install_agent(dest, server.url("agent.zip"), record, c.keys))
            << c.what << ": " << first_report();
        EXPECT_EQ(server.requests().size(), c.current ? 1u : 3u) << c.what;
        EXPECT_EQ(file_exists(cache_dir() + "/install"), c.current) << c.what;
        if (!c.current) {
            EXPECT_EQ(recorded_key(), a.id) << c.what;
        }
        unlink(dest.c_str());
    }
}

TEST_F(KeyedDownload, NoKeyRecordGoesIntoACacheNoCheckFindsPrivate) {
    // As for the validation line: a cache no check can name is left as it
    // was, its old record included; the verified zip is still handed on.
    minisign_sign(a, agent_zip, signature);
    ScopedCwd cwd(home.path());
    descend_beyond_path_max();
    home_env.set(".");
    ASSERT_EQ(make_dirs(cache_dir(), 0700), 0);
    install_cached_agent("ETag: \"old\"\r");
    write_file(key_record(), "7");
    ASSERT_TRUE(download_install_agent(dest, server.url("agent.zip"), record, keys_of({&a})))
        << first_report();
    EXPECT_EQ(read_file(dest), read_file(agent_zip));
    EXPECT_EQ(read_file(key_record()), "7");
    EXPECT_EQ(read_file(validation()), "ETag: \"old\"\r");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(KeyedDownload, TheSignaturesResponseIsNotReadForTheZipsHeaders) {
    // The signature is asked for on the GET's handle: the header callback
    // and its capture must be off by then. With the callback on, a
    // signature's ETag line too long to keep breaks the silence of a run
    // that succeeds; with the capture on alone, libcurl hands the headers to
    // the signature's body callback with the capture for its sink.
    minisign_sign(a, agent_zip, signature);
    const std::string told = "Internal Error: HTTP header data longer than expected\n";
    const struct {
        const char* what;
        std::string path;
        std::string stderr_text;
        std::string stored;
    } cases[] = {
        {"the signature's ETag line too long", "long-signature/agent.zip", "", etag_line_of(agent_zip)},
        {"every ETag line too long, told once for the zip's", "long/agent.zip", told, "(no validation file)"},
    };
    for (const auto& c : cases) {
        sh("rm -rf '" + cache_root() + "' && mkdir -p '" + cache_dir() + "'");
        reported.clear();
        server.clear_requests();
        testing::internal::CaptureStderr();
        const bool downloaded = download_install_agent(dest, server.url(c.path), record, keys_of({&a}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.what;
        ASSERT_TRUE(downloaded) << c.what << ": " << first_report();
        EXPECT_EQ(reported, std::vector<std::string>{}) << c.what;
        EXPECT_EQ(recorded_key(), a.id) << c.what;
        EXPECT_EQ(stored_line(), c.stored) << c.what;
        EXPECT_EQ(server.requests(), (std::vector<std::string>{"HEAD /" + c.path + " 200", "GET /" + c.path + " 200",
                                                               "GET /" + c.path + ".minisig 200"}))
            << c.what;
        unlink(dest.c_str());
    }
}
