// The keys an installer file carries and the minisign signature of its
// install agent, with real keys and signatures made by minisign in the
// test's own /tmp: every form `minisign -S` writes verifies, prehashed and
// legacy, streamed or read from a file; each fault of a key list, a
// signature file, a zip or a key is refused with its rule named; nothing
// minisign -V refuses verifies.
#include "agent/download/agent_signature.h"
#include "format/agent_keys.h"
#include "format/minisign_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/closers.h"
#include "support/minisign.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// A key pair made by `minisign -G -W` (no password).
struct MinisignKey {
    // Path that is passed to minisign: minisign_verifies and the key id test hand it to `minisign
    // -V -p`, and sign passes it along with the secret file. The parsed form in key is what this
    // project's own verifier gets, so each test can put both readers to the same key.
    std::string public_file;
    std::string secret_file;
    std::string public_text;  // the public key file as minisign wrote it
    AgentKey key;             // as parse_agent_keys reads it
};

// Makes the pair with minisign, then reads the public file back through parse_agent_keys, so the
// AgentKey in every test has passed the same parser as a real key list. Failure is thrown because
// gtest's ASSERT macros work only in functions that return void.
MinisignKey make_key(const TempDir& dir, const std::string& name) {
    const MinisignKeyFiles files = make_minisign_key(dir.path(), name);
    MinisignKey k{files.public_file, files.secret_file, read_file(files.public_file), {}};
    std::vector<AgentKey> keys;
    std::string why;
    // One key file must give exactly one key. The count is checked as well as the result, since
    // keys[0] is taken below.
    if (!parse_agent_keys(k.public_text, keys, why) || keys.size() != 1)
        throw std::runtime_error("the key file minisign wrote is refused: " + why);
    k.key = keys[0];
    return k;
}

// The signature file `minisign -S` writes for file with key, the extra
// arguments (-l, -t, -c) given; left at signature_path.
std::string sign(const MinisignKey& key, const std::string& file,
                 const std::string& signature_path, const std::vector<std::string>& extra = {}) {
    // The signature stays on disk for tests that hand its path to minisign, and the text is
    // returned for tests that change it in memory. A path used again is signed again, as the case
    // loops do with case.minisig.
    minisign_sign({key.public_file, key.secret_file, ""}, file, signature_path, extra);
    return read_file(signature_path);
}

// What `minisign -V` says of the signature text for file with key.
bool minisign_verifies(const TempDir& dir, const MinisignKey& key, const std::string& file,
                       const std::string& signature) {
    // Each call writes over the same check.minisig, so a test can try hundreds of altered texts
    // without filling its directory, but two calls must not run at the same time in one TempDir.
    // The verdict is the exit code alone; -q keeps minisign's normal output down.
    write_file(dir / "check.minisig", signature);
    return run_process({"minisign", "-V", "-q", "-p", key.public_file, "-m", file, "-x",
                        dir / "check.minisig"})
               .exit_code() == 0;
}

// The whole check in one call, with no bytes added beforehand: verify_agent_zip reads the zip
// itself through the descriptor. Compare verify_streamed, which hands the bytes over in pieces
// first.
SignatureResult verify_file(const std::string& zip, const std::string& signature,
                            const std::vector<AgentKey>& keys) {
    FileDescriptor fd(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    return verify_agent_zip(fd.fd, signature, keys);
}

// The zip fed to an AgentZipVerifier in pieces of chunk bytes.
SignatureResult verify_streamed(const std::string& zip, const std::string& signature,
                                const std::vector<AgentKey>& keys, size_t chunk) {
    // chunk must not be 0, or the loop would not advance. The last piece is cut to what is left:
    // 300000 bytes in pieces of 4096 make 73 full pieces and one of 992. An empty zip skips the
    // loop, so finish is then called on a verifier to which nothing was added.
    const std::string bytes = read_file(zip);
    AgentZipVerifier verifier;
    for (size_t i = 0; i < bytes.size(); i += chunk)
        verifier.add(bytes.data() + i, std::min(chunk, bytes.size() - i));
    EXPECT_EQ(verifier.size(), bytes.size());
    // finish takes the file as well as the bytes added, because a legacy signature covers the zip
    // itself and not a hash of it. The descriptor must refer to the same content that was added,
    // or a legacy check ends in internal_error.
    FileDescriptor fd(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    return verifier.finish(signature, keys, fd.fd);
}

// Every line gets a line feed, the last one included. A test that needs the final line feed
// missing therefore cuts the text with substr instead of going through here.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// text with its line number index (from 0) replaced.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
    // at() throws std::out_of_range when the text has no such line, so a wrong index in a test
    // case shows up at once. The new line may hold NUL bytes or carriage returns; a line feed in
    // it would add a line.
    std::vector<std::string> lines = lines_of(text);
    lines.at(index) = line;
    return joined(lines);
}

// XOR with 1 changes the byte whatever its value and keeps the file's length, so a refusal
// afterwards can only come from the content. An offset past the end throws.
void flip_file_byte(const std::string& path, size_t at) {
    std::string bytes = read_file(path);
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
    write_file(path, bytes);
}

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on every run. Each byte takes one draw and keeps its low eight bits.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xff);
    return bytes;
}

// A key file of the given id and the public key of like, made up: the
// reader of key lists checks their form, not their keys.
std::string made_up_key_file(const AgentKey& like, uint64_t id, const std::string& comment) {
    // The decoded key line is 42 bytes: the algorithm \"Ed\", the id in 8 bytes with the lowest
    // first, and the 32-byte public key. Id 16 becomes 10 00 00 00 00 00 00 00 and prints as
    // \"10\". As 42 divides by 3, the base64 is 56 characters with no padding.
    std::string bytes = "Ed";
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((id >> (8 * i)) & 0xff);
    return "untrusted comment: " + comment + "\n" + base64(bytes + like.public_key) + "\n";
}

// gtest makes a new fixture for each test, so each has its own directory, its own two keys and
// fresh signatures. Only a signs in SetUp; b serves as the other key. Both signatures cover the
// zip as written there, so a test that needs a damaged zip must write a copy and leave this file
// alone.
class SignedAgent : public ::testing::Test {
protected:
    void SetUp() override {
        a = make_key(dir, "a");
        b = make_key(dir, "b");
        // The zip has to be on disk before the two sign calls below. At 300000 bytes it takes four
        // full reads of 65536 and a last one of 37856, so both a full and a partial block are
        // covered.
        zip = dir / "InstallAgent_1.zip";
        // Past the 64 KiB verify_agent_zip reads at a time.
        write_file(zip, random_bytes(300000, 1));
        prehashed = sign(a, zip, dir / "prehashed.minisig");
        legacy = sign(a, zip, dir / "legacy.minisig", {"-l"});
    }

    TempDir dir;
    MinisignKey a, b;
    std::string zip;
    std::string prehashed;  // by a, the form minisign -S makes
    std::string legacy;     // by a, minisign -S -l
};

}  // namespace

// Key ids are compared with two texts minisign itself prints, then fixed ids are taken from bytes
// to text and back. The fixed ones are needed because the ids of freshly made keys would seldom
// show a leading zero, and never reliably.
TEST_F(SignedAgent, KeyIdsReadAsMinisignPrintsThem) {
    // minisign names the id in the comment of the key file it writes, and
    // in its complaint about a signature by another key.
    for (const MinisignKey* k : {&a, &b}) {
        const std::string comment = lines_of(k->public_text).at(0);
        EXPECT_EQ(comment, "untrusted comment: minisign public key " + key_id_text(k->key.id));
    }
    // The signature is by a but is checked with b's key, so minisign must fail and name both ids
    // in its complaint.
    const ProcessResult r = run_process({"minisign", "-V", "-p", b.public_file, "-m", zip, "-x",
                                         dir / "prehashed.minisig"});
    EXPECT_NE(r.exit_code(), 0);
    const std::string said = r.out + r.err;
    // The output of both streams is searched, so it does not matter which one minisign writes to.
    // The \" is \" before the id and the line feed after it pin the whole number: a missing or
    // extra digit at either end would not match.
    EXPECT_NE(said.find(" is " + key_id_text(a.key.id) + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find(" is " + key_id_text(b.key.id) + "\n"), std::string::npos) << said;

    // A little-endian number, no leading zeros (minisign prints "%llX").
    const struct {
        // The id as it lies in the file, lowest byte first. Bytes e0 4b a1 eb 80 41 16 07 read
        // backwards give 07164180EBA14BE0, and without the leading zero 7164180EBA14BE0. The
        // lengths are passed explicitly because a plain literal would end at the first NUL byte.
        std::string id;
        std::string text;
    } cases[] = {
        {std::string("\x37\xfe\x38\xb7\xb6\x01\xc2\x64", 8), "64C201B6B738FE37"},
        {std::string("\xe0\x4b\xa1\xeb\x80\x41\x16\x07", 8), "7164180EBA14BE0"},
        {std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8), "1"},
        {std::string(8, '\0'), "0"},
        {std::string(8, '\xff'), "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_id_text(c.id), c.text);
        std::string id;
        EXPECT_TRUE(parse_key_id_text(c.text, id)) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
    }
    // Each id has one accepted spelling, so these are all refused: no digits, leading zeros
    // (\"00\" too, though \"0\" is good), lower case, seventeen digits that overflow 64 bits, a
    // letter beyond F, and white space before or after.
    for (const char* text : {"", "07164180EBA14BE0", "00", "7164180eba14be0",
                                    "10000000000000000", "7164180EBA14BEG", " 1", "1\n"}) {
        std::string id;
        EXPECT_FALSE(parse_key_id_text(text, id)) << text;
    }
}

TEST_F(SignedAgent, ReadsKeyListsOfMinisignPublicKeyFiles) {
    // The sixteen entries share a's public key and differ only in id, which is enough for the list
    // to be accepted. Ids print in hex, so the tenth is expected as \"A\" and the sixteenth as
    // \"10\".
    std::string sixteen;
    for (uint64_t i = 1; i <= MAX_AGENT_KEYS; ++i)
        sixteen += made_up_key_file(a.key, i, "key " + std::to_string(i));
    // The 20 is the 19 bytes of \"untrusted comment: \" and one for the line feed, which counts
    // towards the limit. With 1023 that leaves 1003 characters; the refusal test below uses one
    // more.
    const std::string longest_comment(MAX_UNTRUSTED_COMMENT_LINE - 20, 'c');
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> ids;  // key_id_text of each key read, in order
    } cases[] = {
        {"one key file as minisign -G writes it", a.public_text, {key_id_text(a.key.id)}},
        {"two key files one after the other", a.public_text + b.public_text,
         {key_id_text(a.key.id), key_id_text(b.key.id)}},
        {"carriage returns before the line feeds",
         "untrusted comment: x\r\n" + lines_of(a.public_text)[1] + "\r\n",
         {key_id_text(a.key.id)}},
        {"an empty comment", "untrusted comment: \n" + lines_of(a.public_text)[1] + "\n",
         {key_id_text(a.key.id)}},
        {"the longest comment minisign -V reads",
         with_line(a.public_text, 0, "untrusted comment: " + longest_comment),
         {key_id_text(a.key.id)}},
        {"sixteen keys", sixteen, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C",
                                   "D", "E", "F", "10"}},
    };
    // The ids are collected in the order the parser returns them and compared as a whole, so a key
    // that is lost, repeated or out of place fails the case.
    for (const auto& c : cases) {
        std::vector<AgentKey> keys;
        std::string why;
        ASSERT_TRUE(parse_agent_keys(c.text, keys, why)) << c.what << ": " << why;
        std::vector<std::string> ids;
        for (const AgentKey& k : keys)
            ids.push_back(key_id_text(k.id));
        EXPECT_EQ(ids, c.ids) << c.what;
    }
    std::vector<AgentKey> keys;
    std::string why;
    ASSERT_TRUE(parse_agent_keys(a.public_text, keys, why));
    // Skips the 2 algorithm bytes and 8 id bytes of the decoded line; the 32 left must be exactly
    // the public key the parser stored.
    EXPECT_EQ(keys[0].public_key, unbase64(lines_of(a.public_text)[1]).substr(10));
}

TEST_F(SignedAgent, RefusesEveryKeyListButMinisignPublicKeyFiles) {
    const std::string key_line = lines_of(a.public_text)[1];
    std::string seventeen;
    for (uint64_t i = 1; i <= MAX_AGENT_KEYS + 1; ++i)
        seventeen += made_up_key_file(a.key, i, "");
    // Turns \"Ed\" into \"ED\", the mark of a prehashed signature, which is no algorithm for a
    // key. The length stays at 42 bytes, so the case gets past the length rule and reaches the
    // algorithm rule.
    std::string other_algorithm = unbase64(key_line);
    other_algorithm[1] = 'D';
    // Still 56 characters, but the last is now padding, so the line decodes to 41 bytes. It must
    // fail for its decoded length even though its text length is right.
    std::string padded = key_line;
    padded.back() = '=';
    const struct {
        const char* what;
        std::string text;
        // The full reason expected, which also fixes the order of the rules where a text breaks
        // several. A blank line between two key files makes five lines: the odd count is reported,
        // not the empty comment line of the second key. A text of line feeds alone is refused for
        // its size first.
        std::string why;
    } cases[] = {
        {"empty", "", "it holds no key"},
        {"larger than the limit", std::string(MAX_KEY_LIST_SIZE + 1, '\n'),
         "it is larger than 32768 bytes"},
        {"no line feed at the end", a.public_text.substr(0, a.public_text.size() - 1),
         "it does not end with a line feed"},
        {"a comment line alone", lines_of(a.public_text)[0] + "\n",
         "its last comment line has no key line after it"},
        {"the key line before the comment", key_line + "\n" + lines_of(a.public_text)[0] + "\n",
         "key 1: its comment line does not start with \"untrusted comment: \""},
        {"a blank line between two keys", a.public_text + "\n" + b.public_text,
         "its last comment line has no key line after it"},
        {"a comment longer than minisign -V reads",
         with_line(a.public_text, 0, "untrusted comment: " + std::string(MAX_UNTRUSTED_COMMENT_LINE - 19, 'c')),
         "key 1: its comment line is longer than 1023 bytes"},
        {"a NUL in the comment", with_line(a.public_text, 0, std::string("untrusted comment: a\0b", 22)),
         "line 1 holds a NUL byte"},
        {"a carriage return inside the comment",
         with_line(a.public_text, 0, "untrusted comment: a\rb"),
         "line 1 holds a carriage return before its end"},
        {"a key line one character short", with_line(a.public_text, 1, key_line.substr(1)),
         "key 1: its key line is not the base64 of 42 bytes"},
        {"a key line padded", with_line(a.public_text, 1, padded),
         "key 1: its key line is not the base64 of 42 bytes"},
        {"a key line in URL-safe base64", with_line(a.public_text, 1, "-" + key_line.substr(1)),
         "key 1: its key line is not the base64 of 42 bytes"},
        {"another algorithm", with_line(a.public_text, 1, base64(other_algorithm)),
         "key 1: its algorithm is not Ed (Ed25519)"},
        {"the secret key file", read_file(a.secret_file),
         "key 1: its key line is not the base64 of 42 bytes"},
        {"a signature file", prehashed, "key 1: its key line is not the base64 of 42 bytes"},
        {"the second key broken", a.public_text + with_line(b.public_text, 1, key_line.substr(4)),
         "key 2: its key line is not the base64 of 42 bytes"},
        {"more keys than the limit", seventeen, "it holds more than 16 keys"},
        {"one key twice", a.public_text + a.public_text,
         "key ID " + key_id_text(a.key.id) + " appears twice"},
        {"two keys of one id", made_up_key_file(a.key, 7, "") + made_up_key_file(b.key, 7, ""),
         "key ID 7 appears twice"},
    };
    for (const auto& c : cases) {
        std::vector<AgentKey> keys;
        std::string why;
        EXPECT_FALSE(parse_agent_keys(c.text, keys, why)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

// Each signature is first shown to minisign -V, then verified from the file, streamed in four
// piece sizes, and once more by a verifier that is asked twice. All must agree on status, key id
// and trusted comment.
TEST_F(SignedAgent, EverySignatureMinisignWritesVerifiesStreamedAndFromTheFile) {
    const std::string empty = dir / "empty.zip";
    // With no content, verify_streamed adds nothing at all, while the verifier that is asked twice
    // gets one add of zero bytes. Both must verify, for a prehashed and for a legacy signature.
    write_file(empty, "");
    const std::string longest_trusted(4077, 't');  // minisign -S takes no longer one
    const std::string longest_untrusted(1003, 'u');
    const auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const struct {
        const char* what;
        std::string zip;
        std::vector<std::string> args;
        bool prehashed;
        bool as_crlf;
    } cases[] = {
        {"prehashed", zip, {}, true, false},
        {"legacy", zip, {"-l"}, false, false},
        {"prehashed, own comments", zip, {"-t", "release 7\tx86-64", "-c", "from the team"}, true, false},
        {"legacy, own comments", zip, {"-l", "-t", "release 7", "-c", "x"}, false, false},
        {"the longest comments minisign writes", zip,
         {"-t", longest_trusted, "-c", longest_untrusted}, true, false},
        {"prehashed, an empty zip", empty, {}, true, false},
        {"legacy, an empty zip", empty, {"-l"}, false, false},
        {"prehashed, carriage returns before the line feeds", zip, {}, true, true},
        {"legacy, carriage returns before the line feeds", zip, {"-l"}, false, true},
    };
    for (const auto& c : cases) {
        std::string signature = sign(a, c.zip, dir / "case.minisig", c.args);
        if (c.as_crlf)
            signature = crlf(signature);
        // Confirms that the case itself is valid, above all after the line ends were changed. If
        // this holds and a later check fails, the fault lies with the reader under test.
        ASSERT_TRUE(minisign_verifies(dir, a, c.zip, signature)) << c.what;
        AgentSignature parsed;
        std::string why;
        ASSERT_TRUE(parse_signature_file(signature, parsed, why)) << c.what << ": " << why;
        EXPECT_EQ(parsed.prehashed, c.prehashed) << c.what;
        // Drops the 17 bytes of \"trusted comment: \". In the cases with carriage returns the text
        // still ends in one, which the comparison below takes off, because the reported comment
        // must not contain it.
        const std::string trusted = lines_of(signature)[2].substr(17);
        std::vector<SignatureResult> results = {verify_file(c.zip, signature, {a.key})};
        // One byte at a time, a size that fits no block boundary, an ordinary buffer, and a size
        // larger than the zip, which makes a single add. The signing key stands second in the
        // list, so taking the first key instead of looking up the id would fail.
        for (size_t chunk : {1, 7, 4096, 1 << 20})
            results.push_back(verify_streamed(c.zip, signature, {b.key, a.key}, chunk));
        // Verified once: a second verdict from the same check is no verdict.
        AgentZipVerifier once;
        FileDescriptor fd(open(c.zip.c_str(), O_RDONLY | O_CLOEXEC));
        const std::string bytes = read_file(c.zip);
        once.add(bytes.data(), bytes.size());
        EXPECT_EQ(once.finish(signature, {a.key}, fd.fd).status, SignatureStatus::verified);
        EXPECT_EQ(once.finish(signature, {a.key}, fd.fd).status, SignatureStatus::internal_error);
        for (const SignatureResult& r : results) {
            EXPECT_EQ(r.status, SignatureStatus::verified) << c.what << ": " << r.detail;
            EXPECT_EQ(r.key_id, a.key.id) << c.what;
            EXPECT_EQ(r.trusted_comment, c.as_crlf ? trusted.substr(0, trusted.size() - 1) : trusted)
                << c.what;
            // An empty message goes with a verified result; the refusal test checks that every
            // failure has one.
            EXPECT_EQ(signature_failure_message(r), "") << c.what;
        }
    }
}

TEST_F(SignedAgent, EitherKeyOfARotationVerifies) {
    std::vector<AgentKey> both;
    std::string why;
    ASSERT_TRUE(parse_agent_keys(a.public_text + b.public_text, both, why)) << why;
    const std::string by_b = sign(b, zip, dir / "b.minisig");
    const std::string legacy_by_b = sign(b, zip, dir / "b-legacy.minisig", {"-l"});
    const struct {
        std::string signature;
        const MinisignKey* by;
    } cases[] = {{prehashed, &a}, {legacy, &a}, {by_b, &b}, {legacy_by_b, &b}};
    for (const auto& c : cases) {
        // Both orders of the list are tried, since the verifier has to pick the key by the id in
        // the signature and not by its place.
        for (const std::vector<AgentKey>& keys : {both, {both[1], both[0]}}) {
            const SignatureResult r = verify_file(zip, c.signature, keys);
            EXPECT_EQ(r.status, SignatureStatus::verified) << r.detail;
            EXPECT_EQ(r.key_id, c.by->key.id);
        }
        // The other key alone does not.
        const MinisignKey* other = c.by == &a ? &b : &a;
        // The id in the signature matches no key in the list, so the result is unknown_key and not
        // bad_signature: there is no key to check the signature with.
        EXPECT_EQ(verify_file(zip, c.signature, {other->key}).status, SignatureStatus::unknown_key);
    }
}

namespace {

// The base64 text with its last digit before the padding changed in its
// lowest bit: the same bytes, but bits past them no longer zero.
std::string with_unused_bit_set(const std::string& line) {
    // Works only on a line that ends in padding. 74 bytes make 100 characters with one '=',
    // leaving 2 unused bits in the digit at index 98; 64 bytes make 88 with two '=', leaving 4
    // unused bits in the digit at 85. XOR 1 touches the lowest of these, turning 'A' into 'B' for
    // example. On a 56-character key line it would change a real byte.
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = line;
    const size_t at = out.find_last_not_of('=');
    out[at] = digits[digits.find(out[at]) ^ 1];
    return out;
}

// ftruncate sets the length without writing data, so a file of a gibibyte takes next to no room
// where the file system supports holes, and it reads as zeros.
void make_sparse_file(const std::string& path, uint64_t size) {
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.fd < 0 || ftruncate(fd.fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot make " + path);
}

}  // namespace

// Each case carries one fault and names the status and the exact detail it must give. The detail
// shows which rule refused it, so a case that fails for another reason than the intended one is
// noticed.
TEST_F(SignedAgent, RefusesEachFaultWithItsRuleNamed) {
    const std::string flipped = dir / "flipped.zip";
    write_file(flipped, read_file(zip));
    // The length stays the same, and offset 150000 lies in the third block of 64 KiB (131072 to
    // 196607), away from the start and the end of the file.
    flip_file_byte(flipped, 150000);
    const std::string short_zip = dir / "short.zip";
    write_file(short_zip, read_file(zip).substr(1));
    const std::string other_zip = dir / "other.zip";
    write_file(other_zip, random_bytes(1000, 2));
    const std::string huge = dir / "huge.zip";
    // One byte over the limit and exactly at it: 1073741825 and 1073741824 bytes. The first must
    // be refused for its size. The second must get past that rule and stop at the next, which
    // compares the file's length with the 0 bytes added.
    make_sparse_file(huge, MAX_LEGACY_SIGNED_SIZE + 1);
    const std::string at_limit = dir / "at-limit.zip";
    make_sparse_file(at_limit, MAX_LEGACY_SIGNED_SIZE);

    const std::string by_b = sign(b, zip, dir / "b.minisig");
    const std::string of_other_zip = sign(a, other_zip, dir / "other.minisig");
    // Same key and same zip as prehashed, but another trusted comment. Its third line is genuine
    // text that a signed, yet it does not belong to prehashed's global signature, so moving it
    // there must be refused.
    const std::string other_comment = sign(a, zip, dir / "t.minisig", {"-t", "release 8"});
    const std::string comment = lines_of(prehashed)[2];
    const std::string legacy_comment = lines_of(legacy)[2];
    const std::string a_id = key_id_text(a.key.id);
    // Takes the string by value, so the shared comment lines stay unchanged. Offset 20 in the
    // cases below is the fourth character after the 17-byte \"trusted comment: \", so the prefix
    // rule still passes.
    const auto set_byte = [](std::string s, size_t at, char c) { s.at(at) = c; return s; };
    const std::string zip_mismatch = "the agent zip is not the one the key signed";
    const std::string comment_mismatch = "the trusted comment is not the one the key signed";
    using S = SignatureStatus;
    const struct {
        const char* what;
        // Decoded, the second line holds the algorithm in bytes 0 and 1, the key id in 2 to 9 and
        // the signature in 10 to 73. So a flip at 1, 2 or 40 hits one of the three. 'D' ^ 'd' is
        // 0x20 and swaps \"ED\" and \"Ed\"; 'D' ^ 'E' is 1 and gives \"EE\", which is neither.
        std::string signature;
        S status;
        std::string detail;
        std::vector<AgentKey> keys;  // {a} when empty and not no_keys
        // Kept apart from the bytes added, so that a case can make the file on disk and the
        // streamed content disagree.
        std::string zip_file;        // the file finish reads; the zip when empty
        std::string fed;             // the bytes added; the zip's when empty, "-" for none
        bool no_keys;
    } cases[] = {
        // The key.
        {"signed by another key", by_b, S::unknown_key, "", {}, "", "", false},
        {"no keys at all", prehashed, S::unknown_key, "", {}, "", "", true},
        {"its key id changed", with_decoded_byte_flipped(prehashed, 1, 2, 0x01), S::unknown_key, "", {},
         "", "", false},
        // The signature over the zip.
        {"a byte of the zip flipped, prehashed", prehashed, S::bad_signature, zip_mismatch, {},
         flipped, flipped, false},
        {"a byte of the zip flipped, legacy", legacy, S::bad_signature, zip_mismatch, {},
         flipped, flipped, false},
        {"the zip one byte short, prehashed", prehashed, S::bad_signature, zip_mismatch, {},
         short_zip, short_zip, false},
        {"a byte of the signature flipped, prehashed", with_decoded_byte_flipped(prehashed, 1, 40, 0x01),
         S::bad_signature, zip_mismatch, {}, "", "", false},
        {"a byte of the signature flipped, legacy", with_decoded_byte_flipped(legacy, 1, 40, 0x01),
         S::bad_signature, zip_mismatch, {}, "", "", false},
        {"a prehashed signature marked legacy", with_decoded_byte_flipped(prehashed, 1, 1, 'D' ^ 'd'),
         S::bad_signature, zip_mismatch, {}, "", "", false},
        {"a legacy signature marked prehashed", with_decoded_byte_flipped(legacy, 1, 1, 'D' ^ 'd'),
         S::bad_signature, zip_mismatch, {}, "", "", false},
        {"the signature of another zip", of_other_zip, S::bad_signature, zip_mismatch, {}, "",
         "", false},
        // The global signature over the signature and the trusted comment.
        {"a byte of the trusted comment flipped, prehashed",
         with_line(prehashed, 2, set_byte(comment, 20, comment[20] ^ 0x01)), S::bad_signature,
         comment_mismatch, {}, "", "", false},
        {"a byte of the trusted comment flipped, legacy",
         with_line(legacy, 2, set_byte(legacy_comment, 20, legacy_comment[20] ^ 0x01)),
         S::bad_signature, comment_mismatch, {}, "", "", false},
        {"the trusted comment of another signature",
         with_line(prehashed, 2, lines_of(other_comment)[2]), S::bad_signature, comment_mismatch,
         {}, "", "", false},
        {"the trusted comment and global signature of another zip's signature",
         with_line(with_line(prehashed, 2, lines_of(of_other_zip)[2]), 3,
                   lines_of(of_other_zip)[3]),
         S::bad_signature, comment_mismatch, {}, "", "", false},
        {"a byte of the global signature flipped", with_decoded_byte_flipped(prehashed, 3, 10, 0x80),
         S::bad_signature, comment_mismatch, {}, "", "", false},
        // The signature file's form.
        {"empty", "", S::malformed, "it has 0 lines, not 4", {}, "", "", false},
        {"larger than the limit",
         prehashed + std::string(MAX_SIGNATURE_FILE_SIZE + 1 - prehashed.size(), '\n'),
         S::malformed, "it is larger than 16384 bytes", {}, "", "", false},
        {"cut after its third line", joined({lines_of(prehashed)[0], lines_of(prehashed)[1],
                                             lines_of(prehashed)[2]}),
         S::malformed, "it has 3 lines, not 4", {}, "", "", false},
        {"cut inside its global signature", prehashed.substr(0, prehashed.size() - 30),
         S::malformed, "it does not end with a line feed", {}, "", "", false},
        {"its last line feed missing", prehashed.substr(0, prehashed.size() - 1), S::malformed,
         "it does not end with a line feed", {}, "", "", false},
        {"a fifth line", prehashed + "x\n", S::malformed, "it has 5 lines, not 4", {}, "", "",
         false},
        {"the public key file", a.public_text, S::malformed, "it has 2 lines, not 4", {}, "", "",
         false},
        {"a first line that is no untrusted comment",
         with_line(prehashed, 0, "untrusted comment:x"), S::malformed,
         "its first line does not start with \"untrusted comment: \"", {}, "", "", false},
        {"an untrusted comment longer than minisign -V reads",
         with_line(prehashed, 0, "untrusted comment: " + std::string(1004, 'u')), S::malformed,
         "its first line is longer than 1023 bytes", {}, "", "", false},
        {"a signature line one character short",
         with_line(prehashed, 1, lines_of(prehashed)[1].substr(1)), S::malformed,
         "its signature line is not the base64 of 74 bytes", {}, "", "", false},
        {"a signature line with bits set past its bytes",
         with_line(prehashed, 1, with_unused_bit_set(lines_of(prehashed)[1])), S::malformed,
         "its signature line is not the base64 of 74 bytes", {}, "", "", false},
        {"another algorithm", with_decoded_byte_flipped(prehashed, 1, 1, 'D' ^ 'E'), S::malformed,
         "its algorithm is neither ED (prehashed) nor Ed (legacy)", {}, "", "", false},
        {"a third line that is no trusted comment",
         with_line(prehashed, 2, "untrusted comment: " + comment.substr(17)), S::malformed,
         "its third line does not start with \"trusted comment: \"", {}, "", "", false},
        {"a trusted comment longer than minisign -V reads",
         with_line(prehashed, 2, "trusted comment: " + std::string(8174, 't')), S::malformed,
         "its trusted comment line is longer than 8191 bytes", {}, "", "", false},
        {"a NUL in the trusted comment",
         with_line(prehashed, 2, set_byte(comment, 20, '\0')), S::malformed,
         "line 3 holds a NUL byte", {}, "", "", false},
        {"a carriage return inside the trusted comment",
         with_line(prehashed, 2, set_byte(comment, 20, '\r')), S::malformed,
         "line 3 holds a carriage return before its end", {}, "", "", false},
        {"a global signature line one character short",
         with_line(prehashed, 3, lines_of(prehashed)[3].substr(1)), S::malformed,
         "its global signature line is not the base64 of 64 bytes", {}, "", "", false},
        {"a global signature line with bits set past its bytes",
         with_line(prehashed, 3, with_unused_bit_set(lines_of(prehashed)[3])), S::malformed,
         "its global signature line is not the base64 of 64 bytes", {}, "", "", false},
        {"a global signature line without its padding",
         with_line(prehashed, 3, lines_of(prehashed)[3].substr(0, 86) + "AA"), S::malformed,
         "its global signature line is not the base64 of 64 bytes", {}, "", "", false},
        // The zip a legacy signature is checked over.
        {"a legacy signature on a zip above the limit", legacy, S::legacy_too_large,
         "the agent zip holds 1073741825 bytes, more than the 1073741824 a legacy signature is "
         "checked for",
         {}, huge, "-", false},
        {"a legacy signature on a zip at the limit (not refused for its size)", legacy,
         S::internal_error, "the agent zip holds 1073741824 bytes, not the 0 bytes written", {},
         at_limit, "-", false},
        {"a legacy zip whose file is not what was added", legacy, S::internal_error,
         "the agent zip holds 299999 bytes, not the 300000 bytes written", {}, short_zip, "",
         false},
        {"a legacy zip that is a directory", legacy, S::internal_error,
         "the agent zip is not a regular file that can be read", {}, dir.path(), "", false},
    };
    for (const auto& c : cases) {
        const std::vector<AgentKey> keys =
            c.no_keys ? std::vector<AgentKey>{} : c.keys.empty() ? std::vector<AgentKey>{a.key} : c.keys;
        const std::string zip_file = c.zip_file.empty() ? zip : c.zip_file;
        AgentZipVerifier verifier;
        if (c.fed != "-") {
            const std::string bytes = read_file(c.fed.empty() ? zip : c.fed);
            verifier.add(bytes.data(), bytes.size());
        }
        // Opening a directory read-only succeeds, so in that case finish gets a valid descriptor
        // and has to notice for itself that it is no regular file.
        FileDescriptor fd(open(zip_file.c_str(), O_RDONLY | O_CLOEXEC));
        const SignatureResult r = verifier.finish(c.signature, keys, fd.fd);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.detail;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        // No failure hands out the trusted comment, not even when the text was read without
        // trouble, so a caller cannot show a comment that was not verified.
        EXPECT_EQ(r.trusted_comment, "") << c.what;
        // One line, naming the key where one was read.
        const std::string message = signature_failure_message(r);
        EXPECT_NE(message, "") << c.what;
        EXPECT_EQ(message.find('\n'), std::string::npos) << c.what;
        // For unknown_key the detail is empty and this holds for any message; the full text for
        // that status is compared after the loop.
        EXPECT_NE(message.find(c.detail), std::string::npos) << c.what;
        // With these two statuses the key was found in the list, so the message must name it.
        if (c.status == S::bad_signature || c.status == S::legacy_too_large) {
            EXPECT_NE(message.find("(key ID " + a_id + ")"), std::string::npos) << message;
        }
    }
    // The id in the message is b's, read from the signature, although only a is in the list. That
    // tells the user which key is missing.
    const SignatureResult unknown = verify_file(zip, by_b, {a.key});
    EXPECT_EQ(signature_failure_message(unknown),
              "Error: The install agent is signed with an unknown key (key ID " +
                  key_id_text(b.key.id) + "), not one of this installer's keys.");
}

TEST_F(SignedAgent, NothingMinisignRefusesVerifies) {
    // Bytes changed, dropped and added at random in real signature files:
    // whatever this reader takes, minisign -V takes too.
    std::mt19937 gen(30);
    // Characters with a meaning in the format: line ends, a space, padding, base64 digits and NUL.
    // The length of 8 is given so that the closing NUL is part of the string.
    const std::string inserted("\n\r =+/A\0", 8);
    // Counts of both verdicts. Without them the loop would also pass for a reader that refused
    // everything.
    int verified = 0;
    int refused = 0;
    for (const std::string* base : {&prehashed, &legacy}) {
        for (int i = 0; i < 120; ++i) {
            std::string s = *base;
            const size_t at = gen() % s.size();
            // The first kind may draw the byte already there and leave the text as it was; the
            // second changes exactly one bit. Erasing near the end removes only what is left, and
            // an insertion goes in front of an existing byte, so nothing is appended after the
            // last. The seed is fixed, but keys are new on each run, so the bytes hit differ.
            switch (gen() % 4) {
            case 0: s[at] = static_cast<char>(gen() & 0xff); break;
            case 1: s[at] = static_cast<char>(s[at] ^ (1 << (gen() % 8))); break;
            case 2: s.erase(at, 1 + gen() % 3); break;
            default: s.insert(at, 1, inserted[gen() % inserted.size()]); break;
            }
            const bool ours = verify_file(zip, s, {a.key}).status == SignatureStatus::verified;
            // The rule runs one way: this reader may refuse what minisign takes, but not the
            // reverse. Because of the &&, minisign is started only for texts that verified here.
            EXPECT_FALSE(ours && !minisign_verifies(dir, a, zip, s)) << s;
            ++(ours ? verified : refused);
        }
    }
    // Both kinds of verdict were reached (changes to the untrusted comment
    // keep a signature good).
    EXPECT_GT(verified, 0);
    EXPECT_GT(refused, 0);
}
