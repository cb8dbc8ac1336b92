// The pieces of a keyed download that need no server: where the signature
// lies beside the zip, the bound on what its request keeps, and the record
// of the key that vouched for the cached agent.
#include "agent/key_record.h"
#include "agent/signature_fetch.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// A key of that id (the public key does not matter to the record).
AgentKey key_of(const std::string& id_text) {
    AgentKey key;
    if (!parse_key_id_text(id_text, key.id))
        throw std::runtime_error("not a key id: " + id_text);
    key.public_key = std::string(PUBLIC_KEY_SIZE, 'k');
    return key;
}

}  // namespace

TEST(SignatureUrl, MinisigIsAppendedToThePathBeforeAnyQuery) {
    const struct {
        std::string url;
        std::string signature;
    } cases[] = {
        {"https://dl.example.com/V2044k/InstallAgent_2.zip", "https://dl.example.com/V2044k/InstallAgent_2.zip.minisig"},
        {"https://dl.example.com/a.zip?release=2&x=y", "https://dl.example.com/a.zip.minisig?release=2&x=y"},
        {"https://dl.example.com/a.zip#part", "https://dl.example.com/a.zip.minisig#part"},
        {"https://dl.example.com/a.zip?q=1#part", "https://dl.example.com/a.zip.minisig?q=1#part"},
        {"https://dl.example.com/a.zip?next=/b.zip", "https://dl.example.com/a.zip.minisig?next=/b.zip"},
        {"https://user:pw@dl.example.com:8443/a.zip", "https://user:pw@dl.example.com:8443/a.zip.minisig"},
        {"https://dl.example.com/dir/", "https://dl.example.com/dir/.minisig"},
        // Nothing after the host: the request is for "/".
        {"https://dl.example.com", "https://dl.example.com/.minisig"},
        {"https://dl.example.com?q=1", "https://dl.example.com/.minisig?q=1"},
        {"https://dl.example.com/", "https://dl.example.com/.minisig"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signature_url(c.url), c.signature) << c.url;
}

TEST(SignatureBodyCallback, KeepsOneByteMoreThanASignatureFileMayHoldAndNoMore) {
    SignatureSink sink;
    std::string piece(MAX_SIGNATURE_FILE_SIZE - 1, 's');
    EXPECT_EQ(signature_body_callback(piece.data(), 1, piece.size(), &sink), piece.size());
    char three[] = "abc";
    // The byte past what a signature file may hold is kept, for the reader
    // to refuse the file for its size; the next ends the transfer.
    EXPECT_EQ(signature_body_callback(three, 1, 2, &sink), 2u);
    EXPECT_FALSE(sink.too_large);
    EXPECT_EQ(signature_body_callback(three + 2, 1, 1, &sink), 0u);
    EXPECT_TRUE(sink.too_large);
    EXPECT_EQ(sink.text.size(), MAX_SIGNATURE_FILE_SIZE + 1);
    EXPECT_EQ(sink.text.substr(sink.text.size() - 3), "sab");
    // A large first piece is cut at the same place.
    SignatureSink big;
    std::string body(1 << 20, 'b');
    EXPECT_EQ(signature_body_callback(body.data(), 1, body.size(), &big), 0u);
    EXPECT_TRUE(big.too_large);
    EXPECT_EQ(big.text.size(), MAX_SIGNATURE_FILE_SIZE + 1);
}

TEST(KeyRecord, VouchesOnlyWithTheIdOfOneOfTheKeysAsMinisignPrintsIt) {
    TempDir t;
    const std::vector<AgentKey> keys = {key_of("64C201B6B738FE37"), key_of("7164180EBA14BE0")};
    EXPECT_FALSE(key_record_vouches(t.path(), keys)) << "no record";
    store_key_record(t.path(), keys[1].id);
    EXPECT_EQ(read_file(t / ".agentkey"), "7164180EBA14BE0");
    EXPECT_TRUE(key_record_vouches(t.path(), keys));
    EXPECT_TRUE(key_record_vouches(t.path(), {keys[1]}));
    EXPECT_FALSE(key_record_vouches(t.path(), {keys[0]})) << "another key";
    EXPECT_FALSE(key_record_vouches(t.path(), {})) << "no keys";
    EXPECT_FALSE(key_record_vouches("", keys)) << "no cache";
    // Only exactly what store_key_record writes.
    const std::vector<std::string> others = {"7164180EBA14BE0\n", "07164180EBA14BE0", "7164180eba14be0",
                                             " 7164180EBA14BE0", "", std::string("7164180EBA14BE0\0", 16),
                                             "17164180EBA14BE00"};
    for (const std::string& text : others) {
        write_file(t / ".agentkey", text);
        EXPECT_FALSE(key_record_vouches(t.path(), keys)) << text;
    }
    store_key_record(t.path(), keys[0].id);
    EXPECT_EQ(read_file(t / ".agentkey"), "64C201B6B738FE37") << "a shorter old content leaves no tail";
    EXPECT_TRUE(key_record_vouches(t.path(), keys));
    forget_key_record(t.path());
    EXPECT_FALSE(file_exists(t / ".agentkey"));
    EXPECT_FALSE(key_record_vouches(t.path(), keys));
    forget_key_record(t.path());  // nothing there: nothing happens
}

TEST(KeyRecord, NeitherWrittenNorReadThroughALink) {
    TempDir t;
    const std::vector<AgentKey> keys = {key_of("64C201B6B738FE37")};
    write_file(t / "elsewhere", "64C201B6B738FE37");
    sh("ln -s elsewhere '" + t / ".agentkey" + "'");
    EXPECT_FALSE(key_record_vouches(t.path(), keys)) << "read through the link";
    store_key_record(t.path(), key_of("1").id);
    EXPECT_EQ(read_file(t / "elsewhere"), "64C201B6B738FE37") << "written through the link";
    // Forgetting removes the link itself, not what it points to.
    forget_key_record(t.path());
    EXPECT_FALSE(file_exists(t / ".agentkey"));
    EXPECT_EQ(read_file(t / "elsewhere"), "64C201B6B738FE37");
    // Nor a FIFO (an open would wait for a writer), nor a directory.
    sh("mkfifo '" + t / ".agentkey" + "'");
    EXPECT_FALSE(key_record_vouches(t.path(), keys));
    sh("rm '" + t / ".agentkey" + "' && mkdir '" + t / ".agentkey" + "'");
    EXPECT_FALSE(key_record_vouches(t.path(), keys));
}
