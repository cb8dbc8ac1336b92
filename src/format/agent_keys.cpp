/*
 * Reads a list of two-line minisign public keys and converts key ids between their raw bytes and
 * hexadecimal text. parse_agent_keys splits the text into lines, gives each pair to parse_key and
 * looks the new id up with find_agent_key before keeping the key.
 */
#include "format/agent_keys.h"

#include <cstdint>

#include "format/minisign_text.h"

namespace {

// The key line's bytes: the algorithm, the key id, the public key.
const std::string KEY_ALGORITHM = "Ed";
// 2 + 8 + 32 = 42 bytes: parse_key takes the id from offset 2 and the public key from offset 10.
constexpr size_t KEY_LINE_BYTES = 2 + KEY_ID_SIZE + PUBLIC_KEY_SIZE;

// Reads the key of a file's two lines; number names it in why.
bool parse_key(const MinisignLine& comment, const MinisignLine& key_line, size_t number,
               AgentKey& key, std::string& why) {
    const std::string name = "key " + std::to_string(number) + ": ";
    if (!is_untrusted_comment_line(comment, name + "its comment line", why))
        return false;
    std::string bytes;
    if (!decode_base64(key_line.text, KEY_LINE_BYTES, bytes)) {
        why = name + "its key line is not the base64 of " + std::to_string(KEY_LINE_BYTES) +
              " bytes";
        return false;
    }
    if (bytes.compare(0, KEY_ALGORITHM.size(), KEY_ALGORITHM) != 0) {
        why = name + "its algorithm is not Ed (Ed25519)";
        return false;
    }
    key.id = bytes.substr(2, KEY_ID_SIZE);
    key.public_key = bytes.substr(2 + KEY_ID_SIZE);
    return true;
}

}  // namespace

bool parse_agent_keys(const std::string& text, std::vector<AgentKey>& keys, std::string& why) {
    keys.clear();
    if (text.empty()) {
        why = "it holds no key";
        return false;
    }
    std::vector<MinisignLine> lines;
    if (!split_minisign_lines(text, MAX_KEY_LIST_SIZE, lines, why))
        return false;
    // An even count guarantees that lines[i + 1] exists in the loop below.
    if (lines.size() % 2 != 0) {
        why = "its last comment line has no key line after it";
        return false;
    }
    if (lines.size() / 2 > MAX_AGENT_KEYS) {
        why = "it holds more than " + std::to_string(MAX_AGENT_KEYS) + " keys";
        return false;
    }
    for (size_t i = 0; i < lines.size(); i += 2) {
        AgentKey key;
        if (!parse_key(lines[i], lines[i + 1], i / 2 + 1, key, why))
            return false;
        // keys holds only the keys before this one. Ids must differ because find_agent_key returns
        // the first match.
        if (find_agent_key(keys, key.id)) {
            why = "key ID " + key_id_text(key.id) + " appears twice";
            return false;
        }
        keys.push_back(std::move(key));
    }
    return true;
}

// Goes from the last byte to the first, so the last is the most significant: e0 4b a1 eb 80 41 16
// 07 gives 7164180EBA14BE0. The do loop runs at least once, so an id of zero bytes gives "0".
std::string key_id_text(const std::string& id) {
    uint64_t n = 0;
    for (size_t i = id.size(); i-- > 0;)
        n = (n << 8) | static_cast<unsigned char>(id[i]);
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[n & 0xf]);
        n >>= 4;
    } while (n != 0);
    return text;
}

bool parse_key_id_text(const std::string& text, std::string& id) {
    // Sixteen digits fill the 64 bits of n exactly, and refusing leading zeros leaves each id a
    // single spelling.
    if (text.empty() || text.size() > 2 * KEY_ID_SIZE || (text[0] == '0' && text.size() > 1))
        return false;
    uint64_t n = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        n = (n << 4) | static_cast<uint64_t>(v);
    }
    // Changed only once every digit is accepted, so a refused text leaves id as it was. The lowest
    // byte goes first, undoing key_id_text.
    id.clear();
    for (size_t i = 0; i < KEY_ID_SIZE; ++i, n >>= 8)
        id += static_cast<char>(n & 0xff);
    return true;
}

// The result points into keys, so it must not be used after that vector changes.
const AgentKey* find_agent_key(const std::vector<AgentKey>& keys, const std::string& id) {
    for (const AgentKey& key : keys)
        if (key.id == id)
            return &key;
    return nullptr;
}
