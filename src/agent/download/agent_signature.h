// The minisign signature of an install agent zip, and its check against the
// keys an installer file carries, as `minisign -V` checks it: the signature's
// key id is one of the keys, its Ed25519 signature covers the zip, and its
// global signature covers that signature and the trusted comment. Nothing
// counts as verified before all three hold.
//
// Pure: bytes and keys in, a result out; no network, no cache, no state of
// the run. The zip's bytes are fed as they arrive, so that a prehashed
// signature (the form `minisign -S` makes) is checked without reading the
// zip again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/agent_keys.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

// A signature file is at most this long. `minisign -S` writes at most about
// 5 KiB, and `minisign -V` reads no more than about 9 KiB of one.
constexpr size_t MAX_SIGNATURE_FILE_SIZE = 16384;

// The longest trusted comment line, its line end included, that
// `minisign -V` reads whole.
constexpr size_t MAX_TRUSTED_COMMENT_LINE = 8191;

// A legacy signature covers the zip itself, which is then mapped whole to be
// checked: one on a larger zip is refused. The prehashed form has no limit.
constexpr uint64_t MAX_LEGACY_SIGNED_SIZE = uint64_t(1) << 30;

constexpr size_t SIGNATURE_SIZE = 64;

extern const std::string TRUSTED_COMMENT_PREFIX;  // "trusted comment: "

// A signature file as read, nothing of it checked against a key yet.
struct AgentSignature {
    bool prehashed = true;         // "ED": over BLAKE2b-512 of the zip; "Ed": over the zip
    std::string key_id;            // KEY_ID_SIZE bytes
    std::string signature;         // SIGNATURE_SIZE bytes
    std::string trusted_comment;   // the text after TRUSTED_COMMENT_PREFIX
    std::string global_signature;  // SIGNATURE_SIZE bytes, over signature + trusted_comment
};

// Reads text, a signature file as `minisign -S` writes it, into signature:
// exactly four lines, each ended by a line feed (or a carriage return and a
// line feed):
//   an untrusted comment line (at most MAX_UNTRUSTED_COMMENT_LINE bytes);
//   the base64 of the algorithm ("ED" or "Ed"), the key id and the
//   signature;
//   TRUSTED_COMMENT_PREFIX and the trusted comment (the line at most
//   MAX_TRUSTED_COMMENT_LINE bytes);
//   the base64 of the global signature.
// False, with the first rule broken in why (in a release engineer's words,
// e.g. "its signature line is not the base64 of 74 bytes") and signature in
// no particular state, for a text larger than MAX_SIGNATURE_FILE_SIZE or
// anything else.
bool parse_signature_file(const std::string& text, AgentSignature& signature, std::string& why);

enum class SignatureStatus {
    verified,
    missing,           // no signature file came (set by the caller that fetches it)
    malformed,         // not a signature file parse_signature_file reads
    unknown_key,       // its key id is none of the keys
    bad_signature,     // the zip or the trusted comment is not what the key signed
    legacy_too_large,  // a legacy signature on a zip above MAX_LEGACY_SIGNED_SIZE
    internal_error,    // the check itself could not be made (the zip unreadable, ...)
};

struct SignatureResult {
    SignatureStatus status = SignatureStatus::malformed;
    // The signature's key id (KEY_ID_SIZE bytes) once its file was read,
    // whatever the status; with verified, the id of the key that verified.
    std::string key_id;
    std::string trusted_comment;  // set with verified only
    // What failed, in a release engineer's words: the rule broken for
    // malformed, which signature for bad_signature, the sizes for
    // legacy_too_large, the error for internal_error; the caller's for
    // missing (the HTTP status, say).
    std::string detail;
};

struct DigestContextFree {
    void operator()(evp_md_ctx_st* ctx) const;
};

// The check of one agent zip, fed its bytes in order as they are written,
// then finished once with the signature file and the keys.
class AgentZipVerifier {
public:
    AgentZipVerifier();
    AgentZipVerifier(const AgentZipVerifier&) = delete;
    AgentZipVerifier& operator=(const AgentZipVerifier&) = delete;

    // Takes the next size bytes of the zip.
    void add(const void* data, size_t size);
    // How many bytes were added.
    uint64_t size() const { return size_; }

    // The verdict on the bytes added, checked as `minisign -V` does: the
    // signature file is read (malformed), its key id looked up in keys
    // (unknown_key), its signature checked over BLAKE2b-512 of the bytes
    // (prehashed) or over the zip itself (legacy), then the global signature
    // over the signature and the trusted comment (bad_signature). zip_fd is
    // read only for a legacy signature: a regular file of no more than
    // MAX_LEGACY_SIGNED_SIZE bytes (legacy_too_large) holding exactly the
    // bytes added (else internal_error), mapped whole. One verdict per
    // object: a second call gives internal_error.
    SignatureResult finish(const std::string& signature_file, const std::vector<AgentKey>& keys,
                           int zip_fd);

private:
    // Whether signature covers the zip, for a key whose id it names; the
    // failure set in result otherwise.
    bool signature_covers_zip(const AgentSignature& signature, const AgentKey& key, int zip_fd,
                              SignatureResult& result);

    std::unique_ptr<evp_md_ctx_st, DigestContextFree> hash_;  // BLAKE2b-512 of the bytes added
    bool hash_failed_ = false;
    bool finished_ = false;
    uint64_t size_ = 0;
};

// The verdict on the zip open as zip_fd, read from its start to its end
// through an AgentZipVerifier: for a zip already on disk.
SignatureResult verify_agent_zip(int zip_fd, const std::string& signature_file,
                                 const std::vector<AgentKey>& keys);

// The one line that tells the user why the agent was refused, with no line
// end: it names the failure (signature missing, malformed, unknown key, bad
// signature, ...), the key id where one was read and the detail. Empty for
// verified.
std::string signature_failure_message(const SignatureResult& result);
