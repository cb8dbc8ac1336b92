// Installer files that carry minisign public keys, built by make-installer,
// run against a real HTTPS server on 127.0.0.1 with keys and signatures made
// by minisign at test time: the downloaded agent runs only once its
// signature verified, the cache remembers which key vouched for it, and a
// file without keys behaves as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/e2e.h"
#include "support/https_server.h"
#include "support/minisign.h"

namespace {

const std::string ZIP = "InstallAgent_V2044k_Update_2_tux64.zip";

// The zip also under status/, whose signature is answered with the status
// 404 and the good signature's bytes as the body, under closed/, whose
// signature's request is answered by closing the connection, and under
// no-content/, whose signature is answered 204 (success, no body).
const std::string LOCATIONS = R"(
    location = /status/InstallAgent_V2044k_Update_2_tux64.zip {
        alias @DOCROOT@/InstallAgent_V2044k_Update_2_tux64.zip;
    }
    location = /status/InstallAgent_V2044k_Update_2_tux64.zip.minisig {
        error_page 404 /the-good-signature;
        return 404;
    }
    location = /closed/InstallAgent_V2044k_Update_2_tux64.zip {
        alias @DOCROOT@/InstallAgent_V2044k_Update_2_tux64.zip;
    }
    location = /closed/InstallAgent_V2044k_Update_2_tux64.zip.minisig { return 444; }
    location = /no-content/InstallAgent_V2044k_Update_2_tux64.zip {
        alias @DOCROOT@/InstallAgent_V2044k_Update_2_tux64.zip;
    }
    location = /no-content/InstallAgent_V2044k_Update_2_tux64.zip.minisig { return 204; }
    location = /the-good-signature {
        internal;
        alias @DOCROOT@/InstallAgent_V2044k_Update_2_tux64.zip.minisig;
    }
)";

const std::string INSTALLATION_FAILED = "Installation failed.";

std::string head(const std::string& path = ZIP) { return "HEAD /" + path + " 200"; }
std::string get(const std::string& path = ZIP) { return "GET /" + path + " 200"; }
std::string get_signature(const std::string& status = "200", const std::string& path = ZIP) {
    return "GET /" + path + ".minisig " + status;
}

std::string missing_message(const std::string& status) {
    return "Error: The install agent's signature is missing - the server answered HTTP " + status +
           " for the agent URL with .minisig appended.";
}
std::string unfetched_message(const std::string& why) {
    return "Error: The install agent's signature is missing - the agent URL with .minisig appended could not "
           "be fetched (" + why + ").";
}
std::string unknown_key_message(const MinisignKeyFiles& by) {
    return "Error: The install agent is signed with an unknown key (key ID " + by.id +
           "), not one of this installer's keys.";
}
std::string bad_zip_message(const MinisignKeyFiles& by) {
    return "Error: The install agent's signature is bad (key ID " + by.id +
           ") - the agent zip is not the one the key signed.";
}
std::string bad_comment_message(const MinisignKeyFiles& by) {
    return "Error: The install agent's signature is bad (key ID " + by.id +
           ") - the trusted comment is not the one the key signed.";
}
std::string malformed_message(const std::string& why) {
    return "Error: The install agent's signature is malformed - " + why + ".";
}

class KeyedRun : public ::testing::Test {
protected:
    HttpsServer server{LOCATIONS};
    Installation inst;
    TempDir keys;
    MinisignKeyFiles a = make_minisign_key(keys.path(), "a");
    MinisignKeyFiles b = make_minisign_key(keys.path(), "b");
    std::string zip = server.docroot() + "/" + ZIP;
    std::string signature = zip + ".minisig";

    // Publishes an agent leaving marker, its modification time (and so its
    // ETag) mtime, signed by `by` with the extra arguments of minisign -S;
    // unsigned (no signature file) when by is null.
    void publish(const std::string& marker, long mtime, const MinisignKeyFiles* by,
                 const std::vector<std::string>& extra = {}) {
        make_test_agent_zip(zip, marker);
        sh("touch -d @" + std::to_string(mtime) + " '" + zip + "' && rm -f '" + signature + "'");
        if (by)
            minisign_sign(*by, zip, signature, extra);
    }

    void build(const std::vector<const MinisignKeyFiles*>& with, const std::string& path = ZIP) {
        std::vector<std::string> files;
        for (const MinisignKeyFiles* k : with)
            files.push_back(k->public_file);
        inst.build(server.url(path), "", files);
    }

    std::string key_record() const { return inst.cache_root() + ".agentkey"; }
    std::string validation() const { return inst.cache_root() + ".validatestring"; }
    std::string recorded_key() const {
        return file_exists(key_record()) ? read_file(key_record()) : "(no key record)";
    }

    // One run from a clean record of requests and agent marker.
    ProcessResult run(ProcessOptions opts = {}) {
        server.clear_requests();
        sh("rm -f '" + inst.record + "' '" + inst.record + ".marker'");
        return inst.run({}, opts);
    }

    void forget_cache() const { sh("rm -rf '" + inst.home / ".corvid" + "'"); }

    // A refused run: its one line, then the last; no agent ran, and nothing
    // of it is left: no agent, no validation line, no key record, no
    // workspace, no download.
    void expect_refused(const ProcessResult& r, const std::string& message, const std::string& what,
                        const std::set<std::string>& workspaces_before) const {
        EXPECT_EQ(r.exit_code(), 255) << what << ": " << r.err;
        EXPECT_EQ(r.err, message + "\n" + INSTALLATION_FAILED + "\n") << what;
        EXPECT_EQ(inst.agent_marker(), "") << what << ": an agent ran";
        EXPECT_FALSE(file_exists(inst.cache_root() + "installagent")) << what;
        EXPECT_FALSE(file_exists(validation())) << what;
        EXPECT_FALSE(file_exists(key_record())) << what;
        EXPECT_EQ(agent_leftovers(inst.cache_root()), std::vector<std::string>{}) << what;
        EXPECT_EQ(new_workspaces(workspaces_before), std::set<std::string>{}) << what;
    }

    // A run that took the agent leaving marker.
    void expect_ran(const ProcessResult& r, const std::string& marker, const std::string& what) const {
        EXPECT_EQ(r.exit_code(), 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(inst.agent_marker(), marker) << what;
    }
};

}  // namespace

TEST_F(KeyedRun, FirstRunVerifiesThenACacheHitAsksForNoSignature) {
    build({&a});
    const struct {
        const char* what;
        std::vector<std::string> extra;
    } cases[] = {
        {"prehashed (as minisign -S signs)", {}},
        {"legacy (minisign -S -l)", {"-l"}},
    };
    long mtime = 1700000000;
    for (const auto& c : cases) {
        forget_cache();
        publish(c.what, mtime += 100, &a, c.extra);
        ProcessResult first = run();
        expect_ran(first, c.what, c.what);
        EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()})) << c.what;
        EXPECT_EQ(recorded_key(), a.id) << c.what;
        EXPECT_TRUE(file_exists(validation())) << c.what;
        ProcessResult second = run();
        expect_ran(second, c.what, c.what);
        EXPECT_EQ(server.requests(), std::vector<std::string>{head()}) << c.what << ": one request, as key-less";
        EXPECT_EQ(recorded_key(), a.id) << c.what;
    }
}

TEST_F(KeyedRun, EachRefusalLeavesNoAgentNoLineNoKeyRecordAndNoWorkspace) {
    enum Fault {
        no_signature,
        status_404_with_good_body,
        no_content,
        closed,
        another_key,
        zip_byte,
        zip_byte_legacy,
        signature_byte,
        trusted_comment_byte,
        cut_inside_last_line,
        cut_after_third_line,
        oversized,
    };
    const struct {
        const char* what;
        Fault fault;
        std::string message;
        std::string path;           // of the agent URL
        std::vector<std::string> signature_got;  // the signature's requests as logged
    } cases[] = {
        {"no .minisig (404)", no_signature, missing_message("404"), ZIP, {get_signature("404")}},
        {"a .minisig answered 404 with a good signature as its body", status_404_with_good_body,
         missing_message("404"), "status/" + ZIP, {"GET /the-good-signature 404"}},
        // libcurl sends a request that a reused connection dropped once
        // more, on a new one.
        {"the connection closed without an answer to the .minisig's request", closed,
         unfetched_message("Server returned nothing (no headers, no data)"), "closed/" + ZIP,
         {get_signature("444", "closed/" + ZIP), get_signature("444", "closed/" + ZIP)}},
        // A success other than 200 is not the signature file either.
        {"a .minisig answered 204 (no content)", no_content, missing_message("204"), "no-content/" + ZIP,
         {get_signature("204", "no-content/" + ZIP)}},
        {"signed with another key", another_key, unknown_key_message(b), ZIP, {get_signature()}},
        {"a byte of the zip flipped", zip_byte, bad_zip_message(a), ZIP, {get_signature()}},
        {"a byte of the zip flipped, legacy signature", zip_byte_legacy, bad_zip_message(a), ZIP,
         {get_signature()}},
        {"a byte of the signature flipped", signature_byte, bad_zip_message(a), ZIP, {get_signature()}},
        {"a byte of the trusted comment flipped", trusted_comment_byte, bad_comment_message(a), ZIP,
         {get_signature()}},
        {"the signature file cut inside its last line", cut_inside_last_line,
         malformed_message("it does not end with a line feed"), ZIP, {get_signature()}},
        {"the signature file cut after its third line", cut_after_third_line,
         malformed_message("it has 3 lines, not 4"), ZIP, {get_signature()}},
        {"a signature file past 16 KiB", oversized, malformed_message("it is larger than 16384 bytes"), ZIP,
         {get_signature()}},
    };
    long mtime = 1700000000;
    for (const auto& c : cases) {
        forget_cache();
        build({&a}, c.path);
        publish("refused", mtime += 100, c.fault == another_key ? &b : &a,
                c.fault == zip_byte_legacy ? std::vector<std::string>{"-l"} : std::vector<std::string>{});
        const std::string good = read_file(signature);
        std::string zip_bytes = read_file(zip);
        switch (c.fault) {
        case no_signature: unlink(signature.c_str()); break;
        case zip_byte:
        case zip_byte_legacy:
            zip_bytes[zip_bytes.size() / 2] ^= 0x01;
            write_file(zip, zip_bytes);
            break;
        case signature_byte: write_file(signature, with_decoded_byte_flipped(good, 1, 40)); break;
        case trusted_comment_byte: {
            std::string s = good;
            // (The first line, "untrusted comment: ...", is signed by nothing.)
            s[s.find("\ntrusted comment: ") + 20] ^= 0x01;
            write_file(signature, s);
            break;
        }
        case cut_inside_last_line: write_file(signature, good.substr(0, good.size() - 30)); break;
        case cut_after_third_line:
            write_file(signature, good.substr(0, good.rfind('\n', good.size() - 2) + 1));
            break;
        case oversized: write_file(signature, good + std::string(16384, '\n')); break;
        default: break;
        }
        const std::set<std::string> before = workspaces();
        ProcessResult r = run();
        expect_refused(r, c.message, c.what, before);
        std::vector<std::string> requests = {head(c.path), get(c.path)};
        requests.insert(requests.end(), c.signature_got.begin(), c.signature_got.end());
        EXPECT_EQ(server.requests(), requests) << c.what;
    }
}

TEST_F(KeyedRun, ARefusedZipBesideTheExecutableIsRemovedAndNeverTakenLater) {
    // Unpacked beside the executable, the download lands there too: a zip
    // left behind would be taken as the payload's own on the next run.
    build({&a});
    publish("refused", 1700000000, &b);
    ProcessOptions beside;
    beside.env["__KZ_BOOTSTRAP_INSTALLER_UNITTEST__"] = "1";
    for (int i = 0; i < 2; ++i) {
        // What the run before unpacked there goes (unzip would ask about
        // it), all but a zip it might have left.
        sh("cd '" + inst.bin + "' && rm -f bundle.zip installAgentURL.txt installAgentKey.pub");
        const std::set<std::string> before = workspaces();
        ProcessResult r = run(beside);
        expect_refused(r, unknown_key_message(b), "run " + std::to_string(i), before);
        EXPECT_FALSE(file_exists(inst.bin + "/InstallAgent.zip"));
        EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
    }
}

TEST_F(KeyedRun, AVerifiedAgentIsNotKeptWhenItsReplacementIsRefused) {
    build({&a});
    publish("first", 1700000000, &a);
    expect_ran(run(), "first", "the verified first agent");
    // A new zip whose signature is another key's: the old agent went before
    // the GET, and the new one is not taken.
    publish("second", 1700000100, &b);
    const std::set<std::string> before = workspaces();
    expect_refused(run(), unknown_key_message(b), "a refused replacement", before);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
    // Signed right, it is taken.
    minisign_sign(a, zip, signature);
    expect_ran(run(), "second", "the replacement signed right");
    EXPECT_EQ(recorded_key(), a.id);
}

TEST_F(KeyedRun, AKeyedFileAfterAKeyLessOneDownloadsAndVerifiesAgain) {
    publish("downloaded", 1700000000, &a);
    build({});
    expect_ran(run(), "downloaded", "key-less");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get()}));
    EXPECT_EQ(recorded_key(), "(no key record)");
    build({&a});
    expect_ran(run(), "downloaded", "keyed, the same zip cached");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
    EXPECT_EQ(recorded_key(), a.id);
    expect_ran(run(), "downloaded", "keyed again");
    EXPECT_EQ(server.requests(), std::vector<std::string>{head()});
}

TEST_F(KeyedRun, AKeyedFileAfterAnotherKeyDownloadsAndVerifiesAgain) {
    publish("downloaded", 1700000000, &a);
    build({&a});
    expect_ran(run(), "downloaded", "keyed with a");
    EXPECT_EQ(recorded_key(), a.id);
    // The same zip, signed now with b: a file that carries b alone does not
    // take what a vouched for.
    minisign_sign(b, zip, signature);
    build({&b});
    expect_ran(run(), "downloaded", "keyed with b");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
    EXPECT_EQ(recorded_key(), b.id);
    expect_ran(run(), "downloaded", "keyed with b again");
    EXPECT_EQ(server.requests(), std::vector<std::string>{head()});
}

TEST_F(KeyedRun, AnAgentAKeyLessFileDownloadedIsNotTakenByAKeyedOne) {
    publish("signed", 1700000000, &a);
    build({&a});
    expect_ran(run(), "signed", "keyed");
    // The server gets a new agent without a signature of its own (the old
    // one's stays beside it); a key-less file takes it, and its line.
    const std::string old_signature = read_file(signature);
    publish("unsigned", 1700000100, nullptr);
    write_file(signature, old_signature);
    build({});
    expect_ran(run(), "unsigned", "key-less, new agent");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get()}));
    EXPECT_EQ(recorded_key(), "(no key record)") << "the record went with the agent it vouched for";
    // The keyed file finds its line current but no key vouching for it:
    // it downloads and checks the zip again, and refuses it.
    build({&a});
    const std::set<std::string> before = workspaces();
    expect_refused(run(), bad_zip_message(a), "keyed again", before);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
}

TEST_F(KeyedRun, EitherKeyOfARotationVerifies) {
    build({&a, &b});
    long mtime = 1700000000;
    for (const MinisignKeyFiles* by : {&a, &b}) {
        forget_cache();
        publish("by " + by->id, mtime += 100, by);
        expect_ran(run(), "by " + by->id, "signed by " + by->id);
        EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
        EXPECT_EQ(recorded_key(), by->id);
        expect_ran(run(), "by " + by->id, "cached, signed by " + by->id);
        EXPECT_EQ(server.requests(), std::vector<std::string>{head()});
    }
    // The key order in the file does not matter.
    inst.build(server.url(ZIP), "", {b.public_file, a.public_file});
    forget_cache();
    expect_ran(run(), "by " + b.id, "keys in the other order");
}

TEST_F(KeyedRun, AFileWithoutKeysSendsTheSameRequestsAsBefore) {
    // A signature on the server changes nothing for a file without keys.
    publish("downloaded", 1700000000, &a);
    build({});
    expect_ran(run(), "downloaded", "first");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get()}));
    expect_ran(run(), "downloaded", "cached");
    EXPECT_EQ(server.requests(), std::vector<std::string>{head()});
    // Nor does a key record left from a keyed file: the agent is current.
    write_file(key_record(), b.id);
    expect_ran(run(), "downloaded", "a record of another key");
    EXPECT_EQ(server.requests(), std::vector<std::string>{head()});
    // A new agent replaces the old with its record.
    publish("new", 1700000100, nullptr);
    expect_ran(run(), "new", "a new agent");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get()}));
    EXPECT_EQ(recorded_key(), "(no key record)");
}

TEST_F(KeyedRun, AnAgentInThePayloadNeedsNoSignature) {
    make_test_agent_zip(inst.work / "InstallAgent.zip", "local");
    inst.build(server.url(ZIP), inst.work / "InstallAgent.zip", {a.public_file});
    expect_ran(run(), "local", "carried in the payload");
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(inst.home / ".corvid"));
}

TEST_F(KeyedRun, TheSignatureOfAUrlWithAQueryIsBesideItsPath) {
    publish("downloaded", 1700000000, &a);
    build({&a}, ZIP + "?release=2");
    expect_ran(run(), "downloaded", "a URL with a query");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
}

TEST_F(KeyedRun, AnOrdinaryUsersFirstRunVerifiesAndTheNextTakesTheirCache) {
    publish("downloaded", 1700000000, &a);
    build({&a});
    sh("chown 65534 '" + inst.home.path() + "' && chmod 777 '" + inst.work.path() + "'");
    ProcessOptions nobody;
    nobody.user = "65534";
    expect_ran(run(nobody), "downloaded", "first run");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{head(), get(), get_signature()}));
    EXPECT_EQ(recorded_key(), a.id);
    struct stat st;
    ASSERT_EQ(lstat(key_record().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the record is the user's";
    expect_ran(run(nobody), "downloaded", "second run");
    EXPECT_EQ(server.requests(), std::vector<std::string>{head()});
}
