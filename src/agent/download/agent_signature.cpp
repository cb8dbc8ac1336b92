/*
 * Checks a minisign-format Ed25519 signature over the agent zip. An AgentZipVerifier is fed the
 * zip's bytes in order and keeps a running BLAKE2b-512 hash and a byte count; finish then parses
 * the four-line signature text, picks the key by its id, and checks first the signature of the
 * zip, then the global signature over the trusted comment. A prehashed signature is checked
 * against the running hash, a legacy one against the file itself, mapped through the descriptor
 * given to finish. All add calls must come before finish, which works once per verifier. Failures
 * travel as a SignatureResult, which signature_failure_message turns into the user's line.
 */
#include "agent/download/agent_signature.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "format/minisign_text.h"

// The trailing space belongs to the prefix: what follows it goes byte for byte into the data the
// global signature covers.
const std::string TRUSTED_COMMENT_PREFIX = "trusted comment: ";

namespace {

// The signature line's bytes: the algorithm, the key id, the signature.
const std::string PREHASHED_ALGORITHM = "ED";
const std::string LEGACY_ALGORITHM = "Ed";
// With minisign's 8-byte key id and 64-byte signature this is 2 + 8 + 64 = 74 bytes.
constexpr size_t SIGNATURE_LINE_BYTES = 2 + KEY_ID_SIZE + SIGNATURE_SIZE;
constexpr size_t BLAKE2B_512_SIZE = 64;

// Fills signature only once both checks have passed; on false only why is set.
bool parse_signature_line(const MinisignLine& line, AgentSignature& signature, std::string& why) {
    std::string bytes;
    // The exact length is what lets the slices below be cut without further checks.
    if (!decode_base64(line.text, SIGNATURE_LINE_BYTES, bytes)) {
        why = "its signature line is not the base64 of " + std::to_string(SIGNATURE_LINE_BYTES) +
              " bytes";
        return false;
    }
    const std::string algorithm = bytes.substr(0, 2);
    // The two names differ only in the case of their second letter, so the comparison must stay
    // case-sensitive.
    if (algorithm != PREHASHED_ALGORITHM && algorithm != LEGACY_ALGORITHM) {
        why = "its algorithm is neither ED (prehashed) nor Ed (legacy)";
        return false;
    }
    signature.prehashed = algorithm == PREHASHED_ALGORITHM;
    signature.key_id = bytes.substr(2, KEY_ID_SIZE);
    signature.signature = bytes.substr(2 + KEY_ID_SIZE);
    return true;
}

bool parse_trusted_comment_line(const MinisignLine& line, AgentSignature& signature,
                                std::string& why) {
    if (line.text.compare(0, TRUSTED_COMMENT_PREFIX.size(), TRUSTED_COMMENT_PREFIX) != 0) {
        why = "its third line does not start with \"" + TRUSTED_COMMENT_PREFIX + "\"";
        return false;
    }
    if (line.length > MAX_TRUSTED_COMMENT_LINE) {
        why = "its trusted comment line is longer than " +
              std::to_string(MAX_TRUSTED_COMMENT_LINE) + " bytes";
        return false;
    }
    signature.trusted_comment = line.text.substr(TRUSTED_COMMENT_PREFIX.size());
    return true;
}

}  // namespace

// On false, signature may be partly filled (a good second line followed by a bad third), so a
// caller must discard it. The checks stop at the first bad line, and why describes that one.
bool parse_signature_file(const std::string& text, AgentSignature& signature, std::string& why) {
    std::vector<MinisignLine> lines;
    if (!split_minisign_lines(text, MAX_SIGNATURE_FILE_SIZE, lines, why))
        return false;
    if (lines.size() != 4) {
        why = "it has " + std::to_string(lines.size()) + " lines, not 4";
        return false;
    }
    if (!is_untrusted_comment_line(lines[0], "its first line", why) ||
        !parse_signature_line(lines[1], signature, why) ||
        !parse_trusted_comment_line(lines[2], signature, why))
        return false;
    if (!decode_base64(lines[3].text, SIGNATURE_SIZE, signature.global_signature)) {
        why = "its global signature line is not the base64 of " + std::to_string(SIGNATURE_SIZE) +
              " bytes";
        return false;
    }
    return true;
}

void DigestContextFree::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Whether signature is public_key's Ed25519 signature of the message. Any
// failure of OpenSSL counts as no; its error queue is left empty, so that
// nothing of it is taken for a later TLS error.
bool ed25519_verifies(const std::string& public_key, const std::string& signature,
                      const unsigned char* message, size_t size) {
    // An empty zip has no mapping and so a null message; OpenSSL is given this valid address with
    // size 0 instead.
    static const unsigned char nothing = 0;
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 hashes internally and OpenSSL refuses a separate
    // digest for it. EVP_DigestVerify can return a negative value on errors, hence the comparison
    // with 1 rather than a test for nonzero.
    const bool verified =
        key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                         size ? message : &nothing, size) == 1;
    ERR_clear_error();
    return verified;
}

// A read-only mapping of a whole file, unmapped with the object.
struct FileMapping {
    // MAP_FAILED, not null, marks "nothing mapped", since that is what mmap returns on failure;
    // the destructor then has nothing to unmap.
    void* address = MAP_FAILED;
    size_t size = 0;
    ~FileMapping() {
        if (address != MAP_FAILED)
            munmap(address, size);
    }
    const unsigned char* bytes() const {
        return address == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(address);
    }
};

SignatureResult failure(SignatureStatus status, const std::string& key_id,
                        const std::string& detail) {
    SignatureResult result;
    result.status = status;
    result.key_id = key_id;
    result.detail = detail;
    return result;
}

// Maps the zip a legacy signature covers, after checking it is a regular
// file within MAX_LEGACY_SIGNED_SIZE that holds as many bytes as were added.
// The failure in result otherwise.
bool map_legacy_zip(int zip_fd, uint64_t added, FileMapping& mapping, SignatureResult& result) {
    struct stat st;
    // A descriptor of -1 from a failed open also ends here, as fstat fails on it.
    if (fstat(zip_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // failure copies the key id out of result before the assignment replaces it, so the id set
        // by finish survives.
        result = failure(SignatureStatus::internal_error, result.key_id,
                         "the agent zip is not a regular file that can be read");
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > MAX_LEGACY_SIGNED_SIZE) {
        result = failure(SignatureStatus::legacy_too_large, result.key_id,
                         "the agent zip holds " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(MAX_LEGACY_SIGNED_SIZE) +
                             " a legacy signature is checked for");
        return false;
    }
    // A different size means the file on disk is not what add was given.
    if (size != added) {
        result = failure(SignatureStatus::internal_error, result.key_id,
                         "the agent zip holds " + std::to_string(size) + " bytes, not the " +
                             std::to_string(added) + " bytes written");
        return false;
    }
    // mmap refuses a length of 0, so an empty zip succeeds with no mapping: bytes() is null and
    // size 0.
    if (size == 0)
        return true;
    mapping.size = static_cast<size_t>(size);
    mapping.address = mmap(nullptr, mapping.size, PROT_READ, MAP_PRIVATE, zip_fd, 0);
    if (mapping.address == MAP_FAILED) {
        result = failure(SignatureStatus::internal_error, result.key_id,
                         "the agent zip cannot be mapped: " + std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

}  // namespace

// The hash is started before the signature's kind is known. A failure here is only remembered: a
// legacy signature needs no hash and can still be verified.
AgentZipVerifier::AgentZipVerifier() : hash_(EVP_MD_CTX_new()) {
    hash_failed_ = !hash_ || EVP_DigestInit_ex(hash_.get(), EVP_blake2b512(), nullptr) != 1;
    ERR_clear_error();
}

void AgentZipVerifier::add(const void* data, size_t size) {
    // Counted even when the hash has failed, because the legacy check compares this total with the
    // file's size.
    size_ += size;
    if (hash_failed_ || size == 0)
        return;
    hash_failed_ = EVP_DigestUpdate(hash_.get(), data, size) != 1;
    ERR_clear_error();
}

// On false, result holds the failure; on true it is left as it was.
bool AgentZipVerifier::signature_covers_zip(const AgentSignature& signature, const AgentKey& key,
                                            int zip_fd, SignatureResult& result) {
    const std::string mismatch = "the agent zip is not the one the key signed";
    if (!signature.prehashed) {
        FileMapping mapping;
        if (!map_legacy_zip(zip_fd, size_, mapping, result))
            return false;
        if (ed25519_verifies(key.public_key, signature.signature, mapping.bytes(), mapping.size))
            return true;
        result = failure(SignatureStatus::bad_signature, key.id, mismatch);
        return false;
    }
    unsigned char digest[BLAKE2B_512_SIZE];
    unsigned int digest_size = 0;
    // hash_failed_ is tested first, as it also covers a null context. Finalizing ends the hash, so
    // nothing can be added afterwards.
    if (hash_failed_ || EVP_DigestFinal_ex(hash_.get(), digest, &digest_size) != 1 ||
        digest_size != sizeof digest) {
        ERR_clear_error();
        result = failure(SignatureStatus::internal_error, key.id,
                         "the BLAKE2b-512 hash of the agent zip cannot be computed");
        return false;
    }
    if (ed25519_verifies(key.public_key, signature.signature, digest, sizeof digest))
        return true;
    result = failure(SignatureStatus::bad_signature, key.id, mismatch);
    return false;
}

SignatureResult AgentZipVerifier::finish(const std::string& signature_file,
                                         const std::vector<AgentKey>& keys, int zip_fd) {
    if (finished_)
        return failure(SignatureStatus::internal_error, "", "the agent zip was checked twice");
    // Set before parsing, so even a malformed signature file uses up the verifier.
    finished_ = true;
    AgentSignature signature;
    std::string why;
    if (!parse_signature_file(signature_file, signature, why))
        return failure(SignatureStatus::malformed, "", why);
    // The id is only the file's claim: it selects a key, and verification with that key decides.
    const AgentKey* key = find_agent_key(keys, signature.key_id);
    if (!key)
        return failure(SignatureStatus::unknown_key, signature.key_id, "");
    // Starts as a failure, so result reads as verified only after both signatures have passed; it
    // also carries the key id into the checks.
    SignatureResult result = failure(SignatureStatus::bad_signature, key->id, "");
    if (!signature_covers_zip(signature, *key, zip_fd, result))
        return result;
    // The global signature covers the raw signature bytes followed by the comment without its
    // prefix: 64 bytes and the comment "v2" make 66. This ties the comment to this signature, so
    // one copied from another signature file fails.
    const std::string signed_comment = signature.signature + signature.trusted_comment;
    if (!ed25519_verifies(key->public_key, signature.global_signature, bytes_of(signed_comment),
                          signed_comment.size()))
        return failure(SignatureStatus::bad_signature, key->id,
                       "the trusted comment is not the one the key signed");
    result.status = SignatureStatus::verified;
    result.trusted_comment = signature.trusted_comment;
    return result;
}

// Feeds a zip already on disk through the same verifier. pread keeps its own offset, so the
// descriptor's position neither matters nor moves. A 150000-byte file typically arrives as 65536,
// 65536 and 18928 bytes, then 0 ends the loop.
SignatureResult verify_agent_zip(int zip_fd, const std::string& signature_file,
                                 const std::vector<AgentKey>& keys) {
    AgentZipVerifier verifier;
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t n = pread(zip_fd, buffer, sizeof buffer, offset);
        // Interrupted before anything was read: the same offset is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure(SignatureStatus::internal_error, "",
                           "the agent zip cannot be read: " + std::string(std::strerror(errno)));
        if (n == 0)
            break;
        verifier.add(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return verifier.finish(signature_file, keys, zip_fd);
}

std::string signature_failure_message(const SignatureResult& result) {
    // Left empty when no key id is known, as for a malformed file, so the message has no empty
    // parentheses.
    const std::string key = result.key_id.empty() ? "" : " (key ID " + key_id_text(result.key_id) + ")";
    switch (result.status) {
    case SignatureStatus::verified:
        return "";
    case SignatureStatus::missing:
        return "Error: The install agent's signature is missing - " + result.detail + ".";
    case SignatureStatus::malformed:
        return "Error: The install agent's signature is malformed - " + result.detail + ".";
    case SignatureStatus::unknown_key:
        return "Error: The install agent is signed with an unknown key" + key +
               ", not one of this installer's keys.";
    case SignatureStatus::bad_signature:
        return "Error: The install agent's signature is bad" + key + " - " + result.detail + ".";
    case SignatureStatus::legacy_too_large:
        return "Error: The install agent's legacy signature cannot be checked" + key + " - " +
               result.detail + ".";
    // Leaves the switch for the return below, which also catches a value outside the listed ones.
    case SignatureStatus::internal_error:
        break;
    }
    return "Internal Error: The install agent's signature could not be checked - " +
           result.detail + ".";
}
