// The public keys an installer file may carry to vouch for its install
// agent: minisign public key files, as `minisign -G` writes them, one after
// the other (more than one while keys are rotated).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t KEY_ID_SIZE = 8;
constexpr size_t PUBLIC_KEY_SIZE = 32;

// At most this many keys, in at most this many bytes (each key file is an
// untrusted comment line and a key line).
constexpr size_t MAX_AGENT_KEYS = 16;
constexpr size_t MAX_KEY_LIST_SIZE = 32768;

struct AgentKey {
    std::string id;          // KEY_ID_SIZE bytes, as stored
    std::string public_key;  // PUBLIC_KEY_SIZE bytes, an Ed25519 public key
};

// Reads text, the lines of one or more minisign public key files, into keys.
// Each file is two lines: an untrusted comment line (any comment: minisign
// does not read it), then the base64 of "Ed", the key id and the Ed25519
// public key; each line ends with a line feed (or a carriage return and a
// line feed). Nothing else may stand between or after them. False, with the
// first rule broken in why (in a release engineer's words, e.g. "key 2: its
// key line is not the base64 of 42 bytes") and keys in no particular state,
// when text is empty or larger than MAX_KEY_LIST_SIZE, breaks that form,
// holds more than MAX_AGENT_KEYS keys or a key id twice.
bool parse_agent_keys(const std::string& text, std::vector<AgentKey>& keys, std::string& why);

// The key id as `minisign` prints it: its eight bytes read as a
// little-endian number, in upper-case hexadecimal without leading zeros
// ("64C201B6B738FE37", "7164180EBA14BE0"). id holds KEY_ID_SIZE bytes.
std::string key_id_text(const std::string& id);

// Reads key_id_text's form back into the eight bytes of id: one to sixteen
// upper-case hexadecimal digits, no leading zero unless the number is 0.
// False for anything else.
bool parse_key_id_text(const std::string& text, std::string& id);

// The key of keys whose id is id, or null when there is none.
const AgentKey* find_agent_key(const std::vector<AgentKey>& keys, const std::string& id);
