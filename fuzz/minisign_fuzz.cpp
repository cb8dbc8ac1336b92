// Any bytes, as a signature file, as a key list and as base64: the readers
// never read outside what they were given, what they take has the sizes
// they promise, and base64 is taken in its one canonical form only (what is
// decoded encodes back to the same text).
#include <cstdint>
#include <cstdlib>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "agent/download/agent_signature.h"
#include "format/agent_keys.h"
#include "format/minisign_text.h"

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string why;
    AgentSignature signature;
    if (parse_signature_file(bytes, signature, why))
        check(signature.key_id.size() == KEY_ID_SIZE && signature.signature.size() == 64 &&
              signature.global_signature.size() == 64 && bytes.size() <= MAX_SIGNATURE_FILE_SIZE);
    std::vector<AgentKey> keys;
    if (parse_agent_keys(bytes, keys, why)) {
        check(!keys.empty() && keys.size() <= MAX_AGENT_KEYS);
        for (const AgentKey& key : keys) {
            check(key.id.size() == KEY_ID_SIZE && key.public_key.size() == PUBLIC_KEY_SIZE);
            std::string id;
            check(parse_key_id_text(key_id_text(key.id), id) && id == key.id);
        }
    }
    const std::string first_line = bytes.substr(0, bytes.find('\n'));
    for (size_t n : {size_t(42), size_t(64), size_t(74), first_line.size() * 3 / 4}) {
        std::string out;
        if (decode_base64(first_line, n, out))
            check(out.size() == n && base64(out) == first_line);
    }
    std::string id;
    if (parse_key_id_text(first_line, id))
        check(key_id_text(id) == first_line);
    return 0;
}
